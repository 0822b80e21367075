/*
 * Lets the engine work on a file system that a host supplies as a C table of functions.
 * open_root() or find_path() gives the first folder, folders give files and further folders, and
 * each of these objects wraps one host handle and closes it when destroyed. Calls that report
 * errors, apart from the streaming one, go through call(), which adds a sink for the error text
 * and makes a Status of the number and the text. Folders and files refer to the table kept in the
 * file system object, which must therefore outlive them. A table should pass usable_table() before
 * a file system is made from it.
 */
#include "lib/host_file_system.h"

#include <exception>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tessiver {

namespace {

// Bytes the host puts, kept in a string; a put the library has no memory
// for is remembered and thrown once the host's call has returned, so that
// no exception crosses the host's frames.
struct Collected {
  std::string bytes;
  std::vector<std::string>* list = nullptr;  // one entry per put, when set
  bool out_of_memory = false;
  // Points back at this object, which is how the static put() finds it. The host gets the sink by
  // address, so the object must live until the host's call returns.
  tsv_fs_sink sink{this, &put};

  // Has to be declared, because the deleted copy constructor would otherwise take the default one
  // away.
  Collected() = default;
  Collected(const Collected&) = delete;  // `sink` points at this one
  Collected& operator=(const Collected&) = delete;

  // The host may call this many times. Pieces join into one string, "ab" and "c" giving "abc", or
  // become separate entries when `list` is set. Returns 0 when the bytes were kept and 1 when they
  // were not.
  static int put(void* context, const void* data, size_t length) {
    auto* self = static_cast<Collected*>(context);
    try {
      const char* begin = static_cast<const char*>(data);
      if (self->list != nullptr)
        self->list->emplace_back(begin, length);
      else
        self->bytes.append(begin, length);
      return 0;
    } catch (...) {
      // Later puts that succeed do not clear this, so one piece lost in the middle is enough for
      // check() to throw.
      self->out_of_memory = true;
      return 1;
    }
  }
  void check() const {
    // To be called before the bytes are used, or a string with a piece missing could pass for a
    // whole one.
    if (out_of_memory) throw std::bad_alloc();
  }
};

// The host's codes as the engine's, with words for a failure the host gave
// none for.
struct CodeMeaning {
  int result;
  StatusCode code;
  const char* words;
};
// Searched by number, so the order is free except for the last row: status_of() starts from it for
// numbers that have no row.
constexpr CodeMeaning kMeanings[] = {
    {TSV_FS_NOT_FOUND, StatusCode::not_found, "it is not there"},
    {TSV_FS_NOT_REGULAR, StatusCode::not_regular, "it is not a regular file"},
    {TSV_FS_OUTSIDE, StatusCode::outside, "it leads outside the folder"},
    {TSV_FS_CHANGED, StatusCode::changed, "it changed while it was being patched"},
    {TSV_FS_NOT_SUPPORTED, StatusCode::not_supported, "not supported here"},
    {TSV_FS_FAILED, StatusCode::failed, "the file system failed"},
};

// The Status of a host's result, with the message it gave.
Status status_of(int result, const Collected& message) {
  // Comes before the result is looked at, so a message that could not be kept throws even beside
  // TSV_FS_OK.
  message.check();
  if (result == TSV_FS_OK) return {};
  CodeMeaning meaning = kMeanings[std::size(kMeanings) - 1];  // any other number: failed
  for (const CodeMeaning& known : kMeanings)
    if (known.result == result) meaning = known;
  // The host's own words win. TSV_FS_NOT_FOUND with nothing put reads "it is not there"; with "no
  // such disc" put, it reads that.
  return Status::error(meaning.code, message.bytes.empty() ? meaning.words : message.bytes);
}

tsv_fs_identity to_host(const FileIdentity& identity) {
  // Filled by position, so this must follow the order of the fields in tsv_fs_identity.
  return {identity.device,      identity.file_id,    identity.size,
          identity.modified_ns, identity.changed_ns, identity.links};
}

FileIdentity from_host(const tsv_fs_identity& identity) {
  FileIdentity out;
  out.device = identity.device;
  out.file_id = identity.file_id;
  out.size = identity.size;
  out.modified_ns = identity.modified_ns;
  out.changed_ns = identity.changed_ns;
  out.links = identity.links;
  return out;
}

// Calls the host's `function` with the message sink last, as a Status.
template <typename Function, typename... Arguments>
Status call(Function function, Arguments&&... arguments) {
  // A fresh sink for each call, on this stack frame: the host may use it only until its function
  // returns.
  Collected message;
  // Works only for table functions that take the message sink as their last argument. `function`
  // is not tested for null here, so callers test first where a table may leave it out.
  const int result = function(std::forward<Arguments>(arguments)..., &message.sink);
  return status_of(result, message);
}

// One open file of the host. It owns the handle from construction to destruction and borrows the
// table.
class HostFile final : public File {
 public:
  HostFile(const tsv_file_system& table, tsv_fs_file* handle) : table_(table), handle_(handle) {}
  ~HostFile() override { table_.close_file(table_.user, handle_); }
  // A copy would close the same handle a second time.
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // Lends the handle to calls that take a second file; ownership stays here.
  tsv_fs_file* handle() const { return handle_; }

  Status lock() override { return call(table_.lock, table_.user, handle_); }
  Status identity(FileIdentity* out) override {
    tsv_fs_identity got{};
    Status status = call(table_.identity, table_.user, handle_, &got);
    // The caller's identity changes only on success, so a half-filled answer beside an error is
    // not seen.
    if (status.ok()) *out = from_host(got);
    return status;
  }
  Status read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) override {
    *got = 0;
    // `got` is already 0 here, so a host that does not set it reports no bytes read.
    Status status = call(table_.read_at, table_.user, handle_, offset, buffer, size, got);
    // `buffer` has room for `size` bytes, so a larger count cannot be right. With a size of 4096,
    // a count of 10 passes as a short read, while 5000 turns success into a failure before a
    // caller goes by it.
    if (status.ok() && *got > size) return Status::failed("the file system read more than was asked");
    return status;
  }
  StreamResult stream(const ByteVisitor& visit, File* copy) override;
  Status write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
    return call(table_.write_at, table_.user, handle_, offset, data, size);
  }
  Status copy_metadata_from(File& source, bool drop_privileges) override;
  Status use_default_permissions() override {
    // A table may leave this out; then nothing is done and the call succeeds.
    if (table_.use_default_permissions == nullptr) return {};
    return call(table_.use_default_permissions, table_.user, handle_);
  }
  Status sync() override { return call(table_.sync, table_.user, handle_); }
  Status permissions(std::uint32_t* mode) override {
    // The host writes to `mode` directly, so unlike the result of identity() it may change even
    // when the call fails.
    return call(table_.permissions, table_.user, handle_, mode);
  }
  Status set_permissions(std::uint32_t mode) override {
    return call(table_.set_permissions, table_.user, handle_, mode);
  }
  Status privileges(std::string* record) override {
    // Cleared first, so the record is empty both when the table lacks the function, which counts
    // as success, and when the call fails.
    record->clear();
    if (table_.privileges == nullptr) return {};
    Collected got;
    Status status = call(table_.privileges, table_.user, handle_, &got.sink);
    // call() checks the message's sink only; this second one has to be checked on its own.
    got.check();
    if (status.ok()) *record = std::move(got.bytes);
    return status;
  }
  Status set_privileges(const std::string& record) override {
    if (table_.set_privileges == nullptr) return {};
    return call(table_.set_privileges, table_.user, handle_, record.data(), record.size());
  }

 private:
  // Refers to the copy inside HostFileSystem, which the destructor above still needs.
  const tsv_file_system& table_;
  tsv_fs_file* handle_;
};

// The host handle of a file this adapter opened; NULL for any other.
tsv_fs_file* handle_of(File* file) {
  // The cast gives null for a null `file` as well as for a File of another class, so callers that
  // allow a missing file have to tell the two apart themselves.
  auto* host = dynamic_cast<HostFile*>(file);
  return host != nullptr ? host->handle() : nullptr;
}

const Status kForeign = Status::failed("the file is not of this file system");

// The bytes a stream hands over, passed on to the engine's visitor; what the
// visitor throws waits until the host's call has returned.
struct Visiting {
  const ByteVisitor* visit;
  std::exception_ptr thrown;
  static int put(void* context, const void* data, size_t length) {
    auto* self = static_cast<Visiting*>(context);
    // Once the visitor has thrown it is not called again. If the host ignores the 1 and goes on,
    // its further blocks are dropped and the first exception is kept.
    if (self->thrown) return 1;
    try {
      // An empty visitor is skipped, so a stream can be run for its copy or its size alone.
      if (*self->visit) (*self->visit)(static_cast<const std::uint8_t*>(data), length);
      return 0;
    } catch (...) {
      self->thrown = std::current_exception();
      return 1;
    }
  }
};

// Calls the table directly instead of through call(), because one run brings two results, the
// read's and the copy's, each with its own message.
StreamResult HostFile::stream(const ByteVisitor& visit, File* copy) {
  StreamResult result;
  tsv_fs_file* copy_handle = nullptr;
  // The handle is fetched inside the test. With no copy asked for it stays null and the stream
  // goes on; a copy of another class ends it here, before anything is read, with both results
  // failed.
  if (copy != nullptr && (copy_handle = handle_of(copy)) == nullptr) {
    result.read = result.copy = kForeign;
    return result;
  }
  Visiting visiting{&visit, nullptr};
  const tsv_fs_sink visit_sink{&visiting, &Visiting::put};
  Collected message, copy_message;
  // Starts as success, which stands if the host does not set it.
  int copy_result = TSV_FS_OK;
  const int read = table_.stream(table_.user, handle_, &visit_sink, copy_handle, &copy_result,
                                 &copy_message.sink, &result.size, &message.sink);
  // Must come before the results are turned into Statuses, so that the caller gets the visitor's
  // own exception and not the read error a host may report after being told to stop.
  if (visiting.thrown) std::rethrow_exception(visiting.thrown);
  result.read = status_of(read, message);
  if (copy != nullptr) result.copy = status_of(copy_result, copy_message);
  return result;
}

Status HostFile::copy_metadata_from(File& source, bool drop_privileges) {
  tsv_fs_file* from = handle_of(&source);
  // A source of another class has no handle to give the host, so it is refused before the host is
  // called.
  if (from == nullptr) return kForeign;
  return call(table_.copy_metadata_from, table_.user, handle_, from, drop_privileges ? 1 : 0);
}

// One folder of the host, owning its handle as HostFile does. Names go out as a pointer and a
// length. Where a table may leave a function out, the method tests for null and falls back on
// Folder's own version or on plain success.
class HostFolder final : public Folder {
 public:
  HostFolder(const tsv_file_system& table, tsv_fs_folder* handle) : table_(table), handle_(handle) {}
  ~HostFolder() override { table_.close_folder(table_.user, handle_); }
  HostFolder(const HostFolder&) = delete;
  HostFolder& operator=(const HostFolder&) = delete;

  Status open(const std::string& leaf, std::unique_ptr<File>* file) override {
    tsv_fs_file* got = nullptr;
    Status status = call(table_.open, table_.user, handle_, leaf.data(), leaf.size(), &got);
    // adopt() gets the status and the handle together, because a host may give a handle even
    // beside an error.
    return adopt(status, got, file);
  }
  Status identity_of(const std::string& leaf, FileIdentity* out) override {
    tsv_fs_identity got{};
    Status status = call(table_.identity_of, table_.user, handle_, leaf.data(), leaf.size(), &got);
    if (status.ok()) *out = from_host(got);
    return status;
  }
  Status may_write(const std::string& leaf) override {
    return call(table_.may_write, table_.user, handle_, leaf.data(), leaf.size());
  }
  Status create_temp(std::unique_ptr<File>* file) override {
    tsv_fs_file* got = nullptr;
    Status status = call(table_.create_temp, table_.user, handle_, &got);
    return adopt(status, got, file);
  }
  Status replace(File& fresh, File& old, const FileIdentity& checked, const std::string& leaf,
                 const std::string& backup_leaf, File* backup_copy) override {
    tsv_fs_file* fresh_handle = handle_of(&fresh);
    tsv_fs_file* old_handle = handle_of(&old);
    // Null here may mean that no copy was asked for or that the copy is of another class; the test
    // below refuses only the second.
    tsv_fs_file* copy_handle = backup_copy != nullptr ? handle_of(backup_copy) : nullptr;
    if (fresh_handle == nullptr || old_handle == nullptr ||
        (backup_copy != nullptr && copy_handle == nullptr))
      return kForeign;
    // Lives on this stack frame, so the host may read it only during the call.
    const tsv_fs_identity host = to_host(checked);
    return call(table_.replace, table_.user, handle_, fresh_handle, old_handle, &host, leaf.data(),
                leaf.size(), backup_leaf.data(), backup_leaf.size(), copy_handle);
  }
  Status install(File& fresh, const std::string& leaf) override {
    tsv_fs_file* fresh_handle = handle_of(&fresh);
    if (fresh_handle == nullptr) return kForeign;
    return call(table_.install, table_.user, handle_, fresh_handle, leaf.data(), leaf.size());
  }
  Status move(File& file, const FileIdentity& checked, const std::string& from,
              const std::string& to) override {
    // Falls back before the handle is looked up, so Folder's version gets the file whatever its
    // class.
    if (table_.move == nullptr) return Folder::move(file, checked, from, to);
    tsv_fs_file* handle = handle_of(&file);
    if (handle == nullptr) return kForeign;
    const tsv_fs_identity host = to_host(checked);
    return call(table_.move, table_.user, handle_, handle, &host, from.data(), from.size(), to.data(),
                to.size());
  }
  Status sync() override { return call(table_.sync_folder, table_.user, handle_); }
  Status find_target(const std::string& name, std::unique_ptr<Folder>* folder, std::string* leaf) override {
    tsv_fs_folder* got = nullptr;
    Collected found_leaf;
    Status status =
        call(table_.find_target, table_.user, handle_, name.data(), name.size(), &got, &found_leaf.sink);
    // A leaf with a piece missing would name something else, so lost bytes throw before the folder
    // or the leaf is handed out.
    found_leaf.check();
    // The folder and the leaf belong together: on a failed status, or a success without a folder,
    // both stay as they were.
    if (Status adopted = adopt(status, got, folder); !adopted.ok()) return adopted;
    *leaf = std::move(found_leaf.bytes);
    return {};
  }
  Status may_name(const std::string& leaf) override {
    return call(table_.may_name, table_.user, handle_, leaf.data(), leaf.size());
  }
  Status kind_of(const std::string& leaf, NameKind* kind) override {
    // A host that reports success without setting this gives NameKind::other, as does a number the
    // switch below does not know. On failure `kind` is left alone.
    int got = TSV_FS_KIND_OTHER;
    Status status = call(table_.kind_of, table_.user, handle_, leaf.data(), leaf.size(), &got);
    if (!status.ok()) return status;
    switch (got) {
      case TSV_FS_KIND_FILE:
        *kind = NameKind::file;
        break;
      case TSV_FS_KIND_FOLDER:
        *kind = NameKind::folder;
        break;
      case TSV_FS_KIND_LINK:
        *kind = NameKind::link;
        break;
      default:
        *kind = NameKind::other;
    }
    return {};
  }
  Status install_new(File& fresh, const std::string& leaf) override {
    tsv_fs_file* fresh_handle = handle_of(&fresh);
    if (fresh_handle == nullptr) return kForeign;
    return call(table_.install_new, table_.user, handle_, fresh_handle, leaf.data(), leaf.size());
  }
  Status make_folder(const std::string& leaf) override {
    return call(table_.make_folder, table_.user, handle_, leaf.data(), leaf.size());
  }
  Status folder_permissions(const std::string& leaf, std::uint32_t* mode) override {
    // Only a missing function falls back; when the host's function fails, its error is returned
    // and Folder's version is not tried.
    if (table_.folder_permissions == nullptr) return Folder::folder_permissions(leaf, mode);
    return call(table_.folder_permissions, table_.user, handle_, leaf.data(), leaf.size(), mode);
  }
  Status set_folder_permissions(const std::string& leaf, std::uint32_t mode) override {
    if (table_.set_folder_permissions == nullptr) return Folder::set_folder_permissions(leaf, mode);
    return call(table_.set_folder_permissions, table_.user, handle_, leaf.data(), leaf.size(), mode);
  }
  Status remove_folder(const std::string& leaf, const FileIdentity& checked) override {
    const tsv_fs_identity host = to_host(checked);
    return call(table_.remove_folder, table_.user, handle_, leaf.data(), leaf.size(), &host);
  }
  Status names(std::vector<std::string>* out) override {
    std::vector<std::string> got;
    Collected names;
    // Makes each put an entry of its own, so the host must put a name whole: one sent in two
    // pieces would come out as two names.
    names.list = &got;
    Status status = call(table_.names, table_.user, handle_, &names.sink);
    names.check();
    // A listing that broke off is not handed out, since it would look like a folder with fewer
    // names.
    if (status.ok()) *out = std::move(got);
    return status;
  }
  Status rename_folder(const std::string& from, const FileIdentity& checked, const std::string& to) override {
    const tsv_fs_identity host = to_host(checked);
    return call(table_.rename_folder, table_.user, handle_, from.data(), from.size(), &host, to.data(),
                to.size());
  }
  Status make_link(const std::string& leaf, const std::string& text) override {
    return call(table_.make_link, table_.user, handle_, leaf.data(), leaf.size(), text.data(), text.size());
  }
  Status read_link(const std::string& leaf, std::string* text) override {
    Collected got;
    Status status = call(table_.read_link, table_.user, handle_, leaf.data(), leaf.size(), &got.sink);
    got.check();
    if (status.ok()) *text = std::move(got.bytes);
    return status;
  }
  Status rename_checked(const std::string& from, const FileIdentity& checked,
                        const std::string& to) override {
    const tsv_fs_identity host = to_host(checked);
    return call(table_.rename_checked, table_.user, handle_, from.data(), from.size(), &host, to.data(),
                to.size());
  }
  Status remove_name(const std::string& leaf, const FileIdentity& checked) override {
    const tsv_fs_identity host = to_host(checked);
    return call(table_.remove_name, table_.user, handle_, leaf.data(), leaf.size(), &host);
  }
  Status find_folder(const std::string& name, std::unique_ptr<Folder>* folder) override {
    tsv_fs_folder* got = nullptr;
    Status status = call(table_.find_folder, table_.user, handle_, name.data(), name.size(), &got);
    return adopt(status, got, folder);
  }
  Status may_change_name(const std::string& leaf) override {
    // A table without this check is taken to allow the change.
    if (table_.may_change_name == nullptr) return {};
    return call(table_.may_change_name, table_.user, handle_, leaf.data(), leaf.size());
  }
  Status rename_checked_new(const std::string& from, const FileIdentity& checked,
                            const std::string& to) override {
    const tsv_fs_identity host = to_host(checked);
    return call(table_.rename_checked_new, table_.user, handle_, from.data(), from.size(), &host, to.data(),
                to.size());
  }
  Status open_folder(const std::string& leaf, std::unique_ptr<Folder>* folder) override {
    if (table_.open_folder == nullptr) return Folder::open_folder(leaf, folder);
    tsv_fs_folder* got = nullptr;
    Status status = call(table_.open_folder, table_.user, handle_, leaf.data(), leaf.size(), &got);
    return adopt(status, got, folder);
  }

 private:
  // A handle the host gave with `status`, owned from now on; a success
  // without one is the host's fault.
  Status adopt(const Status& status, tsv_fs_file* handle, std::unique_ptr<File>* file) const {
    if (status.ok() && handle == nullptr) return Status::failed("the file system gave no file");
    if (handle != nullptr) {
      // Wrapped before the status is looked at, so a handle given beside an error is closed when
      // `made` goes out of scope, and `file` stays as it was.
      auto made = std::make_unique<HostFile>(table_, handle);
      if (status.ok()) *file = std::move(made);
    }
    return status;
  }
  Status adopt(const Status& status, tsv_fs_folder* handle, std::unique_ptr<Folder>* folder) const {
    // The work is in a static function because open_root() needs it too, at a time when there is
    // no folder to call it on.
    return adopt_folder(table_, status, handle, folder);
  }

 public:
  static Status adopt_folder(const tsv_file_system& table, const Status& status, tsv_fs_folder* handle,
                             std::unique_ptr<Folder>* folder) {
    if (status.ok() && handle == nullptr) return Status::failed("the file system gave no folder");
    if (handle != nullptr) {
      auto made = std::make_unique<HostFolder>(table, handle);
      if (status.ok()) *folder = std::move(made);
    }
    return status;
  }

 private:
  const tsv_file_system& table_;
  tsv_fs_folder* handle_;
};

// Holds the table that the folders and files opened from it refer to. Destroying it before them
// would leave their destructors calling through a dead reference.
class HostFileSystem final : public FileSystem {
 public:
  explicit HostFileSystem(const tsv_file_system& table) : table_(table) {}

  Status open_root(const std::string& path, std::unique_ptr<Folder>* root) override {
    tsv_fs_folder* got = nullptr;
    Status status = call(table_.open_root, table_.user, path.data(), path.size(), &got);
    return HostFolder::adopt_folder(table_, status, got, root);
  }
  // A patch's path: the folder before its last "/" as a root ("." when
  // there is none, "/" for one at the top), and its leaf there.
  Status find_path(const std::string& path, std::unique_ptr<Folder>* folder, std::string* leaf) override {
    const std::size_t slash = path.rfind('/');
    // "in/up/x" gives "in/up" with the leaf "x". A slash at 0 needs its own case, because cutting
    // before it would leave an empty parent.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // Reached by a path ending in a slash, such as "in/", and by an empty path. No folder has been
    // opened yet, so `folder` is untouched.
    if (leaf->empty()) return Status::not_regular(path + " names a folder");
    return open_root(parent, folder);
  }

 private:
  tsv_file_system table_;  // a copy: the host's is read during the call only
};

}  // namespace

bool usable_table(const tsv_file_system& table) {
  // Tested before any function is read, since a table of another version may be laid out
  // differently. The match is exact: newer and older are both refused.
  if (table.version != TSV_FILE_SYSTEM_VERSION) return false;
  // These are the functions called without a null test. Others, such as move, privileges and
  // open_folder, are tested where HostFile and HostFolder call them, so a change to this list
  // needs a matching change there.
  const bool given[] = {
      table.open_root != nullptr,
      table.close_folder != nullptr,
      table.close_file != nullptr,
      table.lock != nullptr,
      table.identity != nullptr,
      table.read_at != nullptr,
      table.stream != nullptr,
      table.write_at != nullptr,
      table.copy_metadata_from != nullptr,
      table.sync != nullptr,
      table.permissions != nullptr,
      table.set_permissions != nullptr,
      table.open != nullptr,
      table.identity_of != nullptr,
      table.may_write != nullptr,
      table.create_temp != nullptr,
      table.replace != nullptr,
      table.install != nullptr,
      table.sync_folder != nullptr,
      table.find_target != nullptr,
      table.may_name != nullptr,
      table.kind_of != nullptr,
      table.install_new != nullptr,
      table.make_folder != nullptr,
      table.remove_folder != nullptr,
      table.names != nullptr,
      table.rename_folder != nullptr,
      table.make_link != nullptr,
      table.read_link != nullptr,
      table.rename_checked != nullptr,
      table.rename_checked_new != nullptr,
      table.remove_name != nullptr,
      table.find_folder != nullptr,
  };
  for (const bool is : given)
    if (!is) return false;
  return true;
}

// Copies the table but not what its `user` points to, which must live as long as the file system
// and everything opened from it. Nothing is tested here.
std::unique_ptr<FileSystem> make_host_file_system(const tsv_file_system& table) {
  return std::make_unique<HostFileSystem>(table);
}

}  // namespace tessiver
