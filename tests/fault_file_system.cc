/*
 * Simulates a file system in memory that can fail, change or crash at a chosen step. File and
 * folder calls first go through enter, which numbers the step, runs a hook planned for it and says
 * whether a fault or the crash applies. Changes made through them take effect in memory at once
 * and also join pending_, in order, while the synced fields of an Inode hold what is on disk. A
 * sync settles the pending items of one file or folder. A crash goes back to the synced state and
 * replays each pending item by its fate, and crash_patterns lists combinations of fates to try.
 */
#include "fault_file_system.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace tessiver::test {

// A file, folder or symbolic link: what is in memory, and what the last
// sync put on disk.
struct Inode {
  enum class Kind { file, folder, link };
  Kind kind = Kind::file;
  // Given once by new_inode and kept through renames, so it tells a replaced file from a renamed
  // one.
  std::uint64_t id = 0;
  std::string bytes;  // of a file; of a link, the text it holds
  std::uint32_t mode = 0600;
  std::string synced_bytes;
  std::uint32_t synced_mode = 0600;
  // Ticks of the file system's own clock_, not real time. A change of content moves both times; a
  // new name or mode moves only changed_ns.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // Of a folder.
  std::map<std::string, std::shared_ptr<Inode>> names;
  // A rename changes `names` alone, and synced_folder brings the change over here. Because inodes
  // are shared, one can stand under several names, and an open file keeps its inode after its name
  // is gone.
  std::map<std::string, std::shared_ptr<Inode>> synced_names;
};

// One rename or write not yet on disk.
struct FaultFileSystem::Pending {
  // Text for people reading a failed test, handed out by unsynced().
  std::string what;
  // A rename: the folder and the names it set (to nothing: removed).
  std::shared_ptr<Inode> folder;
  // The entries of one item are kept or lost together in a crash. That is what makes a swap or a
  // move one step: the disk shows the old names or the new ones, not a mix.
  std::vector<std::pair<std::string, std::shared_ptr<Inode>>> names;
  std::shared_ptr<Inode> dropped;  // loses set-user-ID and set-group-ID bits with the rename
  // A write: the file and its bytes at `offset`, or its new permission bits.
  std::shared_ptr<Inode> file;
  std::uint64_t offset = 0;
  std::string bytes;
  // When this is set, the item is a change of mode, and `offset` and `bytes` are not used.
  std::optional<std::uint32_t> mode;
};

namespace {

// Streams hand over this many bytes at a time, so that readers see pieces.
constexpr std::size_t kPiece = 4;

// Turns a planned fault into the status a caller sees. `failed` and `read_failed` give the same
// one, so a caller cannot tell them apart.
Status fault_status(Fault fault) {
  switch (fault) {
    case Fault::not_found:
      return Status::error(StatusCode::not_found, "No such file or directory");
    case Fault::not_regular:
      return Status::error(StatusCode::not_regular, "Not a regular file");
    case Fault::outside:
      return Status::error(StatusCode::outside, "It leads out of the folder");
    case Fault::changed:
      return Status::error(StatusCode::changed, "The file changed");
    case Fault::not_supported:
      return Status::error(StatusCode::not_supported, "Operation not supported");
    case Fault::failed:
    case Fault::read_failed:
      return Status::error(StatusCode::failed, "Input/output error");
    case Fault::copy_failed:
      return Status::error(StatusCode::failed, "No space left on device");
  }
  return Status::error(StatusCode::failed, "Unknown fault");
}

// "." is a leaf: find_target gives it for a name that ends at a folder.
bool is_leaf(const std::string& leaf) {
  return !leaf.empty() && leaf != ".." && leaf.find('/') == std::string::npos;
}

// Splits at slashes and drops empty parts: "/a//b/" gives "a" and "b", and "" gives nothing. "."
// and ".." are kept for the caller to deal with.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The root's path is empty, so names in it get no leading slash.
std::string joined(const std::string& folder, const std::string& leaf) {
  return folder.empty() ? leaf : folder + "/" + leaf;
}

// More links than this on the way to one target are taken as a loop.
constexpr int kMaxLinks = 40;

}  // namespace

std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::not_found:
      return "not_found";
    case Fault::not_regular:
      return "not_regular";
    case Fault::outside:
      return "outside";
    case Fault::changed:
      return "changed";
    case Fault::not_supported:
      return "not_supported";
    case Fault::failed:
      return "failed";
    case Fault::read_failed:
      return "read_failed";
    case Fault::copy_failed:
      return "copy_failed";
  }
  return "unknown";
}

// A file opened by Folder::open (`fresh` false) or made by create_temp.
class FaultFile final : public File {
 public:
  // The label is what the log of operations and the misuse notes call this file. It stays as it
  // was at opening, whatever the file is renamed to later.
  FaultFile(FaultFileSystem& fs, std::shared_ptr<Inode> inode, std::string label, bool fresh)
      : fs_(fs), inode_(std::move(inode)), label_(std::move(label)), fresh_(fresh) {}

  // No lock is recorded, so a second lock of the same file succeeds too. The call counts as a
  // step, where a fault can be planned.
  Status lock() override {
    const auto turn = fs_.enter("File::lock", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    return {};
  }

  Status identity(FileIdentity* out) override {
    const auto turn = fs_.enter("File::identity", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    *out = fs_.identity(*inode_);
    return {};
  }

  // Reading at or past the end succeeds with *got at 0, and a read across the end is cut short: 10
  // bytes read from offset 8 with size 4 give 2. A failed call also leaves *got at 0.
  Status read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) override {
    const auto turn = fs_.enter("File::read_at", label_, {Fault::failed});
    *got = 0;
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    const std::string& bytes = inode_->bytes;
    if (offset < bytes.size()) {
      *got = std::min<std::size_t>(size, bytes.size() - offset);
      std::memcpy(buffer, bytes.data() + offset, *got);
    }
    return {};
  }

  // Hands the bytes to the visitor in pieces and, if asked, fills a new file with them. A read
  // fault stops both halfway; a copy fault cuts only the copy. With 10 bytes, a read fault gives
  // pieces of 4 and 1 and a copy of 5, while a copy fault gives pieces of 4, 4 and 2 and a copy of
  // 5.
  StreamResult stream(const ByteVisitor& visit, File* copy) override {
    FaultFile* duplicate = copy ? dynamic_cast<FaultFile*>(copy) : nullptr;
    std::vector<Fault> faults{Fault::read_failed};
    if (copy) faults.push_back(Fault::copy_failed);
    const auto turn = fs_.enter("File::stream", label_, faults);
    StreamResult result;
    if (turn.down) {
      result.read = fs_.down_status();
      return result;
    }
    // A copy that breaks the rules is noted as misuse, and the stream goes on as if none had been
    // asked for.
    if (copy &&
        (!duplicate || duplicate == this || !duplicate->fresh_ || !duplicate->inode_->bytes.empty())) {
      fs_.misuse("File::stream of " + label_ + ": the copy is not a new, empty file of this file system");
      duplicate = nullptr;
    }
    const bool copy_fails = duplicate && turn.fault == Fault::copy_failed;
    // A planned copy_failed with no usable copy to hit counts as a read failure, so the fault is
    // not lost.
    const bool read_fails = turn.fault && !copy_fails;
    // Taken by value, so that a visitor that changes the file neither moves the bytes under the
    // pointers it is given nor alters what the copy receives.
    const std::string bytes = inode_->bytes;
    const std::size_t readable = read_fails ? bytes.size() / 2 : bytes.size();
    const std::size_t copied = copy_fails ? bytes.size() / 2 : readable;
    for (std::size_t at = 0; at < readable && visit; at += kPiece) {
      visit(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, std::min(kPiece, readable - at));
    }
    if (duplicate) {
      // Memory is changed here first, since wrote() only sets the times and queues the change.
      duplicate->inode_->bytes.assign(bytes, 0, copied);
      fs_.wrote(duplicate->inode_, duplicate->label_, 0, duplicate->inode_->bytes);
    }
    result.size = readable;
    if (read_fails) result.read = fault_status(Fault::read_failed);
    if (copy_fails) result.copy = fault_status(Fault::copy_failed);
    return result;
  }

  // Only a new file may be written. With a planned fault half of the bytes go in before the error
  // is returned: 4 of 9, which are then pending like those of any other write.
  Status write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
    const auto turn = fs_.enter("File::write_at", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (!fresh_) {
      fs_.misuse("File::write_at on " + label_ + ", which is not a new file");
      return Status::error(StatusCode::failed, "Bad file descriptor");
    }
    // A failed write, as on a full disk, still puts down what fitted.
    const std::size_t written = turn.fault ? size / 2 : size;
    std::string& bytes = inode_->bytes;
    // A write past the end fills the gap with zero bytes.
    if (bytes.size() < offset + written) bytes.resize(offset + written, '\0');
    if (written > 0) std::memcpy(bytes.data() + offset, data, written);
    // The pending item needs its own copy of the bytes, as a crash may replay this write after a
    // later one has changed the same range in memory.
    fs_.wrote(inode_, label_, offset, std::string(reinterpret_cast<const char*>(data), written));
    if (turn.fault) return fault_status(*turn.fault);
    return {};
  }

  // Changes nothing and settles nothing: the writes stay pending until sync(), so code that relies
  // on write_back alone loses them in a crash that drops them.
  Status write_back(std::uint64_t offset, std::uint64_t size) override {
    const auto turn = fs_.enter("File::write_back", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (!fresh_) {
      fs_.misuse("File::write_back on " + label_ + ", which is not a new file");
      return Status::error(StatusCode::failed, "Bad file descriptor");
    }
    if (offset + size > inode_->bytes.size())
      fs_.misuse("File::write_back on " + label_ + " past what was written");
    if (turn.fault) return fault_status(*turn.fault);
    return {};
  }

  // The mode is the only metadata copied. drop_privileges clears the set-user-ID and set-group-ID
  // bits, so 04755 arrives as 0755.
  Status copy_metadata_from(File& source, bool drop_privileges) override {
    const auto turn = fs_.enter("File::copy_metadata_from", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    auto* from = dynamic_cast<FaultFile*>(&source);
    if (!from) {
      fs_.misuse("File::copy_metadata_from onto " + label_ + " from a file of another file system");
      return Status::error(StatusCode::failed, "Bad file descriptor");
    }
    fs_.wrote_mode(inode_, label_, from->inode_->mode & (drop_privileges ? ~06000u : ~0u));
    return {};
  }

  // Settles the bytes and mode of this file, not its name; that takes a sync of the folder.
  Status sync() override {
    const auto turn = fs_.enter("File::sync", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    fs_.synced_file(*inode_);
    return {};
  }

  Status permissions(std::uint32_t* mode) override {
    const auto turn = fs_.enter("File::permissions", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    *mode = inode_->mode & 07777;
    return {};
  }

  // The whole mode is replaced, so set-ID bits the file had are cleared as well. Higher bits in
  // the argument are noted as misuse and dropped: 04755 sets 0755.
  Status set_permissions(std::uint32_t mode) override {
    const auto turn = fs_.enter("File::set_permissions", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    if ((mode & ~0777u) != 0) fs_.misuse("File::set_permissions of " + label_ + " given bits above 0777");
    fs_.wrote_mode(inode_, label_, mode & 0777);
    return {};
  }

  // The record is the set-ID bits in octal.
  Status privileges(std::string* record) override {
    const auto turn = fs_.enter("File::privileges", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    // Shifting by 9 leaves one octal digit: 04000 gives "4", 02000 gives "2", both give "6". With
    // neither bit the record is empty.
    const std::uint32_t bits = inode_->mode & 06000;
    *record = bits == 0 ? "" : std::to_string(bits >> 9);
    return {};
  }

  Status set_privileges(const std::string& record) override {
    const auto turn = fs_.enter("File::set_privileges", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    // The reverse of privileges(): "4" becomes 04000 and an empty record clears both bits.
    // std::stoul throws on text that does not start with a number.
    const std::uint32_t bits = record.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(record)) << 9;
    // The sticky and permission bits stay and both set-ID bits are replaced: 02755 with the record
    // "4" becomes 04755.
    fs_.wrote_mode(inode_, label_, (inode_->mode & 01777) | (bits & 06000));
    return {};
  }

 private:
  friend class FaultFolder;

  // A plain reference, so the file system must outlive the files and folders it hands out.
  FaultFileSystem& fs_;
  std::shared_ptr<Inode> inode_;
  std::string label_;
  // Set at creation and never changed: a file from create_temp still counts as new, and may be
  // written, after it has been given a name.
  bool fresh_;
};

// A view of one folder of the tree, reached by the path `path` from the root.
class FaultFolder final : public Folder {
 public:
  FaultFolder(FaultFileSystem& fs, std::shared_ptr<Inode> folder, std::string path)
      : fs_(fs), folder_(std::move(folder)), path_(std::move(path)) {}

  Status open(const std::string& leaf, std::unique_ptr<File>* file) override {
    std::vector<Fault> faults{Fault::not_regular, Fault::failed};
    // not_found is listed as a possible fault only for a name that exists, since a missing name
    // gives that answer without any fault. The other calls that build such a list do the same.
    if (named(leaf)) faults.insert(faults.begin(), Fault::not_found);
    const auto turn = fs_.enter("Folder::open", label(leaf), faults);
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::open", leaf);
    // Looked up again after enter, because a hook run there may have added, replaced or removed
    // the name.
    std::shared_ptr<Inode> inode = named(leaf);
    if (!inode) return fault_status(Fault::not_found);
    // A link is not followed here; it fails as not_regular like a folder. Callers resolve links
    // with find_target first.
    if (inode->kind != Inode::Kind::file) return fault_status(Fault::not_regular);
    *file = std::make_unique<FaultFile>(fs_, std::move(inode), label(leaf), false);
    return {};
  }

  // Does not follow links: for one it gives the identity of the link itself, and "." gives that of
  // this folder.
  Status identity_of(const std::string& leaf, FileIdentity* out) override {
    std::vector<Fault> faults{Fault::failed};
    if (named(leaf)) faults.insert(faults.begin(), Fault::not_found);
    const auto turn = fs_.enter("Folder::identity_of", label(leaf), faults);
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::identity_of", leaf);
    std::shared_ptr<Inode> inode = named(leaf);
    if (!inode) return fault_status(Fault::not_found);
    *out = fs_.identity(*inode);
    return {};
  }

  // The mode bits are not consulted. A planned fault is the way to get a refusal, and it reads
  // "Permission denied" rather than the usual text.
  Status may_write(const std::string& leaf) override {
    const auto turn = fs_.enter("Folder::may_write", label(leaf), {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return Status::error(StatusCode::failed, "Permission denied");
    check_leaf("Folder::may_write", leaf);
    if (!named(leaf)) return fault_status(Fault::not_found);
    return {};
  }

  Status find_target(const std::string& name, std::unique_ptr<Folder>* folder, std::string* leaf) override;

  // The new inode has no name until install, install_new or replace gives it one, so after a crash
  // before that no name leads to it. The files are labelled by a running number, "new file 1" and
  // so on.
  Status create_temp(std::unique_ptr<File>* file) override {
    const auto turn = fs_.enter("Folder::create_temp", path_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    std::shared_ptr<Inode> inode = fs_.new_inode();
    *file = std::make_unique<FaultFile>(fs_, std::move(inode),
                                        "new file " + std::to_string(++fs_.temps_made_), true);
    return {};
  }

  // Puts `fresh` at `leaf` and keeps the old file at `backup_leaf`, by one of two ways. Without a
  // backup copy the two names are set in one step, which needs can_swap_. With a copy, the copy
  // becomes the backup and is synced, then the new file takes the target's name. Either way the
  // last rename stays pending until the folder is synced.
  Status replace(File& fresh, File& old, const FileIdentity& checked, const std::string& leaf,
                 const std::string& backup_leaf, File* backup_copy) override {
    std::vector<Fault> faults{Fault::changed, Fault::failed};
    if (fs_.can_swap_ && backup_copy == nullptr) faults.insert(faults.begin(), Fault::not_supported);
    const auto turn = fs_.enter("Folder::replace", label(leaf), faults);
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::replace", leaf);
    check_leaf("Folder::replace", backup_leaf);
    auto* put = dynamic_cast<FaultFile*>(&fresh);
    auto* kept = dynamic_cast<FaultFile*>(&old);
    auto* copy = dynamic_cast<FaultFile*>(backup_copy);
    // The old file must come from open() and the others from create_temp(), and the two names must
    // differ, or one rename would undo the other.
    if (!put || !kept || !put->fresh_ || kept->fresh_ || leaf == backup_leaf ||
        (backup_copy != nullptr && (!copy || !copy->fresh_))) {
      fs_.misuse("Folder::replace at " + leaf + ": wants a new file, the opened target and two names");
      return Status::error(StatusCode::failed, "Invalid argument");
    }
    if (!fs_.can_swap_ && copy == nullptr) return fault_status(Fault::not_supported);
    const std::shared_ptr<Inode> standing = named(leaf);
    // Covers a missing name too: named() then gives null, which is not the opened file's inode, so
    // the line below can dereference `standing`.
    if (standing != kept->inode_) return fault_status(Fault::changed);
    const FileIdentity now = fs_.identity(*standing);
    // changed_ns is left out, so a change of mode or of link count since the check does not count
    // as a change of the file.
    if (now.size != checked.size || now.modified_ns != checked.modified_ns)
      return fault_status(Fault::changed);
    if (copy != nullptr) {
      // The copy is the backup, on disk before the new file takes the
      // target's name; the target keeps any other names it has.
      fs_.renamed(folder_, path_, {{backup_leaf, copy->inode_}});
      // Settles the pending renames of this folder, but not the bytes of the copy; those are on
      // disk only if the caller synced the copy before.
      fs_.synced_folder(*folder_);
      fs_.renamed(folder_, path_, {{leaf, put->inode_}});
      return {};
    }
    // One step: the kept file's loss of privileges goes with the names.
    fs_.renamed(folder_, path_, {{leaf, put->inode_}, {backup_leaf, kept->inode_}}, kept->inode_);
    return {};
  }

  // Takes the name whatever stands there, without a check. install_new is the one that refuses a
  // name in use.
  Status install(File& fresh, const std::string& leaf) override {
    const auto turn = fs_.enter("Folder::install", label(leaf), {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::install", leaf);
    auto* put = dynamic_cast<FaultFile*>(&fresh);
    if (!put || !put->fresh_) {
      fs_.misuse("Folder::install at " + leaf + " of a file that is not a new file");
      return Status::error(StatusCode::failed, "Invalid argument");
    }
    fs_.renamed(folder_, path_, {{leaf, put->inode_}});
    return {};
  }

  // Renames the opened file, and only while `from` still leads to that very inode with the
  // identity checked earlier. What stands at `to` is replaced.
  Status move(File& file, const FileIdentity& checked, const std::string& from,
              const std::string& to) override {
    const auto turn = fs_.enter("Folder::move", label(from), {Fault::changed, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::move", from);
    check_leaf("Folder::move", to);
    auto* moved = dynamic_cast<FaultFile*>(&file);
    if (!moved) {
      fs_.misuse("Folder::move of " + from + ", a file of another file system");
      return Status::error(StatusCode::failed, "Invalid argument");
    }
    if (named(from) != moved->inode_ || fs_.identity(*moved->inode_) != checked) {
      return fault_status(Fault::changed);
    }
    // Without this, the rename below would set the name and then remove it, and the file would be
    // gone.
    if (from == to) return {};
    fs_.renamed(folder_, path_, {{to, moved->inode_}, {from, nullptr}});
    return {};
  }

  // Puts the renames made in this folder on disk. Folders below it and the contents of its files
  // need their own sync.
  Status sync() override {
    const auto turn = fs_.enter("Folder::sync", path_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    fs_.synced_folder(*folder_);
    return {};
  }

 private:
  // "." stands for the folder itself, as find_target uses it; a missing name gives null.
  std::shared_ptr<Inode> named(const std::string& leaf) const {
    if (leaf == ".") return folder_;
    const auto found = folder_->names.find(leaf);
    return found == folder_->names.end() ? nullptr : found->second;
  }

  std::string label(const std::string& leaf) const { return joined(path_, leaf); }

  // Only notes the misuse; the call goes on and meets the odd name as a lookup would.
  void check_leaf(const char* call, const std::string& leaf) {
    if (!is_leaf(leaf)) fs_.misuse(std::string(call) + " given \"" + leaf + "\", which is not a single name");
  }

  FaultFileSystem& fs_;
  std::shared_ptr<Inode> folder_;
  std::string path_;

 public:
  // Counts as a step, but neither a planned fault nor the crash changes the answer. The length is
  // in bytes, and a name of exactly longest_name_ is accepted.
  Status may_name(const std::string& leaf) override {
    // A question about names, asked of no disk: it cannot fail otherwise.
    (void)fs_.enter("Folder::may_name", label(leaf), {});
    check_leaf("Folder::may_name", leaf);
    if (leaf.size() > fs_.longest_name_) return Status::error(StatusCode::failed, "File name too long");
    return {};
  }

  Status kind_of(const std::string& leaf, NameKind* kind) override {
    std::vector<Fault> faults{Fault::failed};
    if (named(leaf)) faults.insert(faults.begin(), Fault::not_found);
    const auto turn = fs_.enter("Folder::kind_of", label(leaf), faults);
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::kind_of", leaf);
    const std::shared_ptr<Inode> inode = named(leaf);
    if (!inode) return fault_status(Fault::not_found);
    *kind = inode->kind == Inode::Kind::file     ? NameKind::file
            : inode->kind == Inode::Kind::folder ? NameKind::folder
                                                 : NameKind::link;
    return {};
  }

  Status install_new(File& fresh, const std::string& leaf) override {
    const auto turn = fs_.enter("Folder::install_new", label(leaf), {Fault::changed, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::install_new", leaf);
    auto* put = dynamic_cast<FaultFile*>(&fresh);
    if (!put || !put->fresh_) {
      fs_.misuse("Folder::install_new at " + leaf + " of a file that is not a new file");
      return Status::error(StatusCode::failed, "Invalid argument");
    }
    // A name in use is refused whatever it stands for, a file, folder or link, and that is
    // reported as a change since the caller last looked.
    if (named(leaf)) return Status::error(StatusCode::changed, "File exists");
    fs_.renamed(folder_, path_, {{leaf, put->inode_}});
    return {};
  }

  Status make_folder(const std::string& leaf) override {
    const auto turn = fs_.enter("Folder::make_folder", label(leaf), {Fault::changed, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::make_folder", leaf);
    if (named(leaf)) return Status::error(StatusCode::changed, "File exists");
    std::shared_ptr<Inode> made = fs_.new_inode();
    made->kind = Inode::Kind::folder;
    // Set in both states, so a crash can lose the folder's name but cannot bring it back with
    // another mode.
    made->mode = made->synced_mode = 0755;
    fs_.renamed(folder_, path_, {{leaf, std::move(made)}});
    return {};
  }

  Status folder_permissions(const std::string& leaf, std::uint32_t* mode) override {
    const auto turn = fs_.enter("Folder::folder_permissions", label(leaf), {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    const std::shared_ptr<Inode> inode = named(leaf);
    if (!inode) return fault_status(Fault::not_found);
    if (inode->kind != Inode::Kind::folder)
      return Status::error(StatusCode::not_regular, "it is not a folder");
    *mode = inode->mode;
    return {};
  }

  // Bits above 0777 are noted as misuse and dropped, as for a file.
  Status set_folder_permissions(const std::string& leaf, std::uint32_t mode) override {
    const auto turn = fs_.enter("Folder::set_folder_permissions", label(leaf), {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    const std::shared_ptr<Inode> inode = named(leaf);
    if (!inode) return fault_status(Fault::not_found);
    if (inode->kind != Inode::Kind::folder)
      return Status::error(StatusCode::not_regular, "it is not a folder");
    if ((mode & ~0777u) != 0)
      fs_.misuse("Folder::set_folder_permissions of " + label(leaf) + " given bits above 0777");
    fs_.wrote_mode(inode, label(leaf), mode & 0777);
    return {};
  }

  Status remove_folder(const std::string& leaf, const FileIdentity& checked) override {
    const auto turn = fs_.enter("Folder::remove_folder", label(leaf), {Fault::changed, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::remove_folder", leaf);
    const std::shared_ptr<Inode> inode = named(leaf);
    if (!inode) return fault_status(Fault::not_found);
    // same_file alone is asked for: the size and times are not compared for a folder, and
    // rename_folder does likewise.
    if (inode->kind != Inode::Kind::folder || !fs_.identity(*inode).same_file(checked))
      return fault_status(Fault::changed);
    if (!inode->names.empty()) return Status::error(StatusCode::changed, "Directory not empty");
    fs_.renamed(folder_, path_, {{leaf, nullptr}});
    return {};
  }

  // Gives bare names, folders and links included, in the sorted order of the map.
  Status names(std::vector<std::string>* out) override {
    const auto turn = fs_.enter("Folder::names", path_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    out->clear();
    for (const auto& [leaf, inode] : folder_->names) out->push_back(leaf);
    return {};
  }

  // Sets the new name and removes the old one in one pending item, so a crash leaves the folder
  // under one of them.
  Status rename_folder(const std::string& from, const FileIdentity& checked, const std::string& to) override {
    const auto turn = fs_.enter("Folder::rename_folder", label(from), {Fault::changed, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::rename_folder", from);
    check_leaf("Folder::rename_folder", to);
    const std::shared_ptr<Inode> inode = named(from);
    if (!inode || inode->kind != Inode::Kind::folder || !fs_.identity(*inode).same_file(checked))
      return fault_status(Fault::changed);
    // Renaming a folder to its own name ends here too, as the name is in use.
    if (named(to)) return Status::error(StatusCode::changed, "File exists");
    fs_.renamed(folder_, path_, {{to, inode}, {from, nullptr}});
    return {};
  }

  Status make_link(const std::string& leaf, const std::string& text) override {
    const auto turn = fs_.enter("Folder::make_link", label(leaf), {Fault::changed, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::make_link", leaf);
    // The second argument is how many folders down this one lies: 2 for "a/b" and 0 for the root.
    if (Status inside = check_link_text(text, components(path_).size()); !inside.ok()) return inside;
    if (named(leaf)) return Status::error(StatusCode::changed, "File exists");
    std::shared_ptr<Inode> made = fs_.new_inode();
    made->kind = Inode::Kind::link;
    // The text is on disk from the start, so what a crash can lose is the link's name, never part
    // of its text.
    made->bytes = made->synced_bytes = text;
    made->mode = made->synced_mode = 0777;
    fs_.renamed(folder_, path_, {{leaf, std::move(made)}});
    return {};
  }

  Status read_link(const std::string& leaf, std::string* text) override {
    std::vector<Fault> faults{Fault::failed};
    if (named(leaf)) faults.insert(faults.begin(), Fault::not_found);
    const auto turn = fs_.enter("Folder::read_link", label(leaf), faults);
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::read_link", leaf);
    const std::shared_ptr<Inode> inode = named(leaf);
    if (!inode) return fault_status(Fault::not_found);
    if (inode->kind != Inode::Kind::link) return Status::error(StatusCode::not_regular, "Invalid argument");
    *text = inode->bytes;
    return {};
  }

  // Works by name, without an open file, and so for a link or a folder as well. Whatever stands at
  // `to` is replaced.
  Status rename_checked(const std::string& from, const FileIdentity& checked,
                        const std::string& to) override {
    const auto turn = fs_.enter("Folder::rename_checked", label(from), {Fault::changed, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::rename_checked", from);
    check_leaf("Folder::rename_checked", to);
    const std::shared_ptr<Inode> inode = named(from);
    if (!inode) return fault_status(Fault::changed);
    const FileIdentity now = fs_.identity(*inode);
    // changed_ns is not compared because renamed() moves it: an identity taken before an earlier
    // rename of the same file still matches.
    if (!now.same_file(checked) || now.size != checked.size || now.modified_ns != checked.modified_ns)
      return fault_status(Fault::changed);
    if (from == to) return {};
    fs_.renamed(folder_, path_, {{to, inode}, {from, nullptr}});
    return {};
  }

  Status remove_name(const std::string& leaf, const FileIdentity& checked) override {
    const auto turn = fs_.enter("Folder::remove_name", label(leaf), {Fault::changed, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::remove_name", leaf);
    const std::shared_ptr<Inode> inode = named(leaf);
    // Folders are refused; they go through remove_folder, which checks that they are empty.
    if (!inode || inode->kind == Inode::Kind::folder) return fault_status(Fault::changed);
    const FileIdentity now = fs_.identity(*inode);
    if (!now.same_file(checked) || now.size != checked.size || now.modified_ns != checked.modified_ns)
      return fault_status(Fault::changed);
    fs_.renamed(folder_, path_, {{leaf, nullptr}});
    return {};
  }

  Status rename_checked_new(const std::string& from, const FileIdentity& checked,
                            const std::string& to) override {
    const auto turn = fs_.enter("Folder::rename_checked_new", label(from), {Fault::changed, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::rename_checked_new", from);
    check_leaf("Folder::rename_checked_new", to);
    const std::shared_ptr<Inode> inode = named(from);
    if (!inode) return fault_status(Fault::changed);
    const FileIdentity now = fs_.identity(*inode);
    if (!now.same_file(checked) || now.size != checked.size || now.modified_ns != checked.modified_ns)
      return fault_status(Fault::changed);
    // Unlike rename_checked, this never replaces anything, so the same name given twice also
    // fails.
    if (named(to)) return fault_status(Fault::changed);
    fs_.renamed(folder_, path_, {{to, inode}, {from, nullptr}});
    return {};
  }

  // Walks as find_target does, links included, and accepts only a walk that ended at a folder. It
  // makes no step of its own: the one counted is find_target's.
  Status find_folder(const std::string& name, std::unique_ptr<Folder>* folder) override {
    std::string leaf;
    if (Status status = find_target(name, folder, &leaf); !status.ok()) return status;
    if (leaf == ".") return {};
    const bool missing = !static_cast<FaultFolder&>(**folder).named(leaf);
    // On failure the caller must not be left holding the folder in which the name was looked for.
    folder->reset();
    return missing ? fault_status(Fault::not_found) : fault_status(Fault::not_regular);
  }

  // Goes down one level and does not follow a link, which fails as not_regular.
  Status open_folder(const std::string& leaf, std::unique_ptr<Folder>* folder) override {
    std::vector<Fault> faults{Fault::not_regular, Fault::failed};
    if (named(leaf)) faults.insert(faults.begin(), Fault::not_found);
    const auto turn = fs_.enter("Folder::open_folder", label(leaf), faults);
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::open_folder", leaf);
    std::shared_ptr<Inode> inode = named(leaf);
    if (!inode) return fault_status(Fault::not_found);
    if (inode->kind != Inode::Kind::folder) return fault_status(Fault::not_regular);
    *folder = std::make_unique<FaultFolder>(fs_, std::move(inode), joined(path_, leaf));
    return {};
  }
};

// Walks `name` from this folder as the Linux layer does: ".." is the folder
// walked through, never above this one; a link's text is walked in its place.
Status FaultFolder::find_target(const std::string& name, std::unique_ptr<Folder>* folder, std::string* leaf) {
  const auto turn =
      fs_.enter("Folder::find_target", label(name), {Fault::outside, Fault::not_found, Fault::failed});
  if (turn.down) return fs_.down_status();
  if (turn.fault) return fault_status(*turn.fault);
  if (name.empty() || name.front() == '/') return fault_status(Fault::outside);
  struct Step {
    std::shared_ptr<Inode> folder;
    std::string path;
  };
  // The folders entered so far, this one at the bottom. ".." pops one, and at the bottom there is
  // nothing left to pop, so the walk would leave the tree it was given.
  std::vector<Step> stack{{folder_, path_}};
  std::vector<std::string> pending = components(name);
  std::reverse(pending.begin(), pending.end());  // the next one last
  int links = 0;
  std::string last;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (stack.size() == 1) return fault_status(Fault::outside);
      stack.pop_back();
      continue;
    }
    const auto& names = stack.back().folder->names;
    const auto found = names.find(part);
    if (found == names.end()) {
      // A missing last part is fine, since the caller may be about to create it. A missing part
      // with more to come is not_found.
      if (!pending.empty()) return fault_status(Fault::not_found);
      last = part;
      break;
    }
    const Inode& inode = *found->second;
    if (inode.kind == Inode::Kind::link) {
      if (++links > kMaxLinks) return Status::error(StatusCode::failed, "Too many levels of symbolic links");
      if (inode.bytes.empty() || inode.bytes.front() == '/') return fault_status(Fault::outside);
      const std::vector<std::string> inner = components(inode.bytes);
      // The link's parts go to the end, so they are walked next: for "l/x" with l holding "a/b",
      // pending goes from x, l to x, b, a. The stack is untouched, so the text starts from the
      // folder the link is in.
      pending.insert(pending.end(), inner.rbegin(), inner.rend());
      continue;
    }
    if (inode.kind == Inode::Kind::file) {
      // A file cannot be walked through: "f/x", "f/." and "f/" all fail here, the last because of
      // the slash that ends `name`.
      if (!pending.empty() || name.back() == '/')
        return Status::error(StatusCode::not_found, "Not a directory");
      last = part;
      break;
    }
    // The path gathers the folders really entered, not the links that led there, so labels show
    // where a file is.
    stack.push_back({found->second, joined(stack.back().path, part)});
  }
  // A name that ends at a folder is the leaf "." of itself.
  *folder = std::make_unique<FaultFolder>(fs_, stack.back().folder, stack.back().path);
  *leaf = last.empty() ? "." : last;
  return {};
}

// can_swap says whether Folder::replace can exchange two names in one step; without it the caller
// has to bring a backup copy.
FaultFileSystem::FaultFileSystem(bool can_swap) : can_swap_(can_swap) {
  root_ = new_inode();
  root_->kind = Inode::Kind::folder;
}

// Defined here, where Pending is a complete type, as destroying the pending list needs it.
FaultFileSystem::~FaultFileSystem() = default;

// Finds the folder that holds the last part of `path`, and that part in `leaf`. Links and ".." are
// not followed but looked up as plain names. The result is null for an empty path, for a missing
// folder unless `make` is set, and when something other than a folder is in the way.
std::shared_ptr<Inode> FaultFileSystem::folder_of(const std::string& path, bool make,
                                                  std::string* leaf) const {
  std::vector<std::string> parts = components(path);
  if (parts.empty()) return nullptr;
  *leaf = parts.back();
  parts.pop_back();
  std::shared_ptr<Inode> folder = root_;
  for (const std::string& part : parts) {
    auto& names = folder->names;
    auto found = names.find(part);
    if (found == names.end()) {
      if (!make) return nullptr;
      // The cast takes effect only with `make` set, which is done by set_up_name alone, and that
      // is not const.
      auto made = const_cast<FaultFileSystem*>(this)->new_inode();
      made->kind = Inode::Kind::folder;
      made->mode = made->synced_mode = 0755;
      found = names.emplace(part, made).first;
      // Also put on disk, so that folders made while setting up a test survive a crash without a
      // sync.
      folder->synced_names[part] = made;
    }
    if (found->second->kind != Inode::Kind::folder) return nullptr;
    folder = found->second;
  }
  return folder;
}

// Null for a folder or a link as well as for a missing name.
std::shared_ptr<Inode> FaultFileSystem::file_at(const std::string& path) const {
  std::string leaf;
  const std::shared_ptr<Inode> folder = folder_of(path, false, &leaf);
  if (!folder) return nullptr;
  const auto found = folder->names.find(leaf);
  if (found == folder->names.end() || found->second->kind != Inode::Kind::file) return nullptr;
  return found->second;
}

// Names an inode in memory and on disk together. No step is counted and nothing becomes pending,
// so tests can use it before the run or from a hook. If the path runs through something that is
// not a folder, nothing happens.
void FaultFileSystem::set_up_name(const std::string& path, std::shared_ptr<Inode> inode) {
  std::string leaf;
  const std::shared_ptr<Inode> folder = folder_of(path, true, &leaf);
  if (!folder) return;
  folder->names[leaf] = folder->synced_names[leaf] = std::move(inode);
}

// An existing file keeps its inode, id and mode, and its other names show the new bytes too. It
// stands for a program writing in place, which an identity check sees by the modified time.
void FaultFileSystem::write_file(const std::string& name, const std::string& bytes) {
  std::shared_ptr<Inode> inode = file_at(name);
  if (!inode) {
    inode = new_inode();
    inode->mode = inode->synced_mode = 0644;
    set_up_name(name, inode);
  }
  inode->bytes = inode->synced_bytes = bytes;
  touch(*inode, true);
}

// Makes a new inode even when the name exists, as a program does that replaces a file by renaming:
// the id changes, and files already open keep the old one.
void FaultFileSystem::put_file(const std::string& name, const std::string& bytes, std::uint32_t mode) {
  std::shared_ptr<Inode> inode = new_inode();
  inode->bytes = inode->synced_bytes = bytes;
  inode->mode = inode->synced_mode = mode;
  set_up_name(name, std::move(inode));
}

void FaultFileSystem::link(const std::string& existing, const std::string& name) {
  std::shared_ptr<Inode> inode = file_at(existing);
  if (!inode) return;
  set_up_name(name, inode);
  // Another name changes the link count, not the content, so only changed_ns moves.
  touch(*inode, false);
}

// The text is not checked, unlike in make_link, so a test can set up links that lead outside or in
// a loop.
void FaultFileSystem::symlink(const std::string& name, const std::string& text) {
  std::shared_ptr<Inode> inode = new_inode();
  inode->kind = Inode::Kind::link;
  inode->bytes = inode->synced_bytes = text;
  inode->mode = inode->synced_mode = 0777;
  set_up_name(name, std::move(inode));
}

// Reads memory, not what is on disk; after crash() the two agree for what was pending.
std::optional<std::string> FaultFileSystem::read(const std::string& name) const {
  std::shared_ptr<Inode> inode = file_at(name);
  if (!inode) return std::nullopt;
  return inode->bytes;
}

std::optional<std::uint32_t> FaultFileSystem::mode(const std::string& name) const {
  std::shared_ptr<Inode> inode = file_at(name);
  if (!inode) return std::nullopt;
  return inode->mode;
}

std::optional<std::string> FaultFileSystem::link_text(const std::string& name) const {
  std::string leaf;
  const std::shared_ptr<Inode> folder = folder_of(name, false, &leaf);
  if (!folder) return std::nullopt;
  const auto found = folder->names.find(leaf);
  if (found == folder->names.end() || found->second->kind != Inode::Kind::link) return std::nullopt;
  return found->second->bytes;
}

// Lists the whole tree by path, with a slash after each folder, so that an empty folder shows too.
std::vector<std::string> FaultFileSystem::names() const {
  std::vector<std::string> all;
  const std::function<void(const Inode&, const std::string&)> walk = [&](const Inode& folder,
                                                                         const std::string& path) {
    for (const auto& [leaf, inode] : folder.names) {
      const std::string name = joined(path, leaf);
      if (inode->kind != Inode::Kind::folder) {
        all.push_back(name);
        continue;
      }
      all.push_back(name + "/");
      walk(*inode, name);
    }
  };
  walk(*root_, "");
  // The walk alone gives another order: it puts "a/" and "a/x" before "a-b", while as text "a-b"
  // comes first.
  std::sort(all.begin(), all.end());
  return all;
}

// Steps count from 1, in the order of the calls. A second fault for the same step replaces the
// first.
void FaultFileSystem::fail_at(std::size_t step, Fault fault) { faults_[step] = fault; }

void FaultFileSystem::on_operation(std::size_t step, std::function<void()> callback) {
  hooks_[step] = std::move(callback);
}

// The given step still works and the next one is the first to fail; 0 fails them all.
void FaultFileSystem::crash_after(std::size_t step) { crash_after_ = step; }

// Applies the names to memory in the order given, then queues them as one item. An inode given a
// name has its changed_ns moved; a null one removes the name. `dropped` loses its set-ID bits now
// in memory, and on disk only when this item gets there.
void FaultFileSystem::renamed(const std::shared_ptr<Inode>& folder, const std::string& path,
                              std::vector<std::pair<std::string, std::shared_ptr<Inode>>> names,
                              std::shared_ptr<Inode> dropped) {
  Pending rename;
  rename.what = "rename in " + (path.empty() ? std::string(".") : path) + ":";
  for (const auto& [leaf, inode] : names) {
    rename.what += " " + leaf + (inode ? "" : " removed");
    if (inode) {
      folder->names[leaf] = inode;
      touch(*inode, false);
    } else {
      folder->names.erase(leaf);
    }
  }
  if (dropped) dropped->mode &= ~06000u;
  rename.folder = folder;
  rename.names = std::move(names);
  rename.dropped = std::move(dropped);
  pending_.push_back(std::move(rename));
}

// The caller has already changed the bytes in memory; this sets the times and queues the change.
void FaultFileSystem::wrote(const std::shared_ptr<Inode>& file, const std::string& label,
                            std::uint64_t offset, std::string bytes) {
  touch(*file, true);
  Pending write;
  write.what =
      "write to " + label + ": " + std::to_string(bytes.size()) + " bytes at " + std::to_string(offset);
  write.file = file;
  write.offset = offset;
  write.bytes = std::move(bytes);
  pending_.push_back(std::move(write));
}

// Sets the mode itself, unlike wrote(), and moves only changed_ns.
void FaultFileSystem::wrote_mode(const std::shared_ptr<Inode>& file, const std::string& label,
                                 std::uint32_t mode) {
  file->mode = mode;
  touch(*file, false);
  Pending write;
  write.what = "write to " + label + ": its permission bits";
  write.file = file;
  write.mode = mode;
  pending_.push_back(std::move(write));
}

// Applies this folder's pending renames to its synced names, oldest first, so the last one for a
// name wins. Items of other folders and of files stay pending in their order, which crash() relies
// on.
void FaultFileSystem::synced_folder(const Inode& folder) {
  std::vector<Pending> rest;
  for (Pending& item : pending_) {
    if (item.folder.get() != &folder) {
      rest.push_back(std::move(item));
      continue;
    }
    for (const auto& [leaf, inode] : item.names) {
      if (inode) {
        item.folder->synced_names[leaf] = inode;
      } else {
        item.folder->synced_names.erase(leaf);
      }
    }
    if (item.dropped) item.dropped->synced_mode &= ~06000u;
  }
  pending_ = std::move(rest);
}

void FaultFileSystem::synced_file(Inode& file) {
  file.synced_bytes = file.bytes;
  file.synced_mode = file.mode;
  // Writes and mode changes of this file are now on disk. Renames have no `file`, so they stay,
  // even one that gives this file its name.
  std::erase_if(pending_, [&](const Pending& item) { return item.file.get() == &file; });
}

// In the order of pending_, so entry i here is the one that fates[i] decides in crash(). `write`
// is set for bytes and for modes alike.
std::vector<FaultFileSystem::Unsynced> FaultFileSystem::unsynced() const {
  std::vector<Unsynced> all;
  for (const Pending& item : pending_) all.push_back({item.what, item.file != nullptr});
  return all;
}

void FaultFileSystem::crash(const std::vector<Fate>& fates) {
  // Back to what is on disk, then what survives of the rest, in order.
  for (const Pending& item : pending_) {
    // What has nothing pending needs no reset, because its two states already agree.
    if (item.folder) item.folder->names = item.folder->synced_names;
    for (const auto& inode : {item.file, item.dropped}) {
      if (!inode) continue;
      inode->bytes = inode->synced_bytes;
      inode->mode = inode->synced_mode;
    }
  }
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // Items beyond the end of `fates` are lost, so an empty list drops everything unsynced.
    const Fate fate = i < fates.size() ? fates[i] : Fate::lost;
    if (fate == Fate::lost) continue;
    const Pending& item = pending_[i];
    if (item.folder) {
      for (const auto& [leaf, inode] : item.names) {
        if (inode) {
          item.folder->names[leaf] = inode;
        } else {
          item.folder->names.erase(leaf);
        }
      }
      if (item.dropped) item.dropped->mode &= ~06000u;
    } else if (item.mode) {
      item.file->mode = *item.mode;
    } else {
      // A write of 9 bytes kept in part leaves its first 4. Renames and modes cannot be torn, so
      // for them `part` acts as `kept`.
      const std::size_t size = fate == Fate::part ? item.bytes.size() / 2 : item.bytes.size();
      std::string& bytes = item.file->bytes;
      // An earlier write may be lost while a later one is kept: with 4 bytes at 0 lost and 4 at 4
      // kept, a new file holds four zero bytes and then the later four.
      if (bytes.size() < item.offset + size) bytes.resize(item.offset + size, '\0');
      std::copy_n(item.bytes.begin(), size, bytes.begin() + static_cast<std::ptrdiff_t>(item.offset));
    }
  }
  // What survived is now what is on disk, so a second crash cannot bring back or lose any of it.
  for (const Pending& item : pending_) {
    if (item.folder) item.folder->synced_names = item.folder->names;
    for (const auto& inode : {item.file, item.dropped}) {
      if (!inode) continue;
      inode->synced_bytes = inode->bytes;
      inode->synced_mode = inode->mode;
    }
  }
  pending_.clear();
  // Calls work again after the crash, as after a restart. Step numbers go on from where they were,
  // and faults and hooks for later steps still apply.
  crash_after_.reset();
}

// Counts no step and cannot fail, unlike open_root.
std::unique_ptr<Folder> FaultFileSystem::root() { return std::make_unique<FaultFolder>(*this, root_, ""); }

// The path only labels the step; whatever it is, the result is the one root.
Status FaultFileSystem::open_root(const std::string& path, std::unique_ptr<Folder>* root) {
  const Turn turn =
      enter("FileSystem::open_root", path, {Fault::not_found, Fault::not_regular, Fault::failed});
  if (turn.down) return down_status();
  if (turn.fault) return fault_status(*turn.fault);
  *root = this->root();
  return {};
}

// The folder must exist but the last part need not. Links are not followed here.
Status FaultFileSystem::find_path(const std::string& path, std::unique_ptr<Folder>* folder,
                                  std::string* leaf) {
  const Turn turn = enter("FileSystem::find_path", path, {Fault::not_found, Fault::failed});
  if (turn.down) return down_status();
  if (turn.fault) return fault_status(*turn.fault);
  const std::shared_ptr<Inode> found = folder_of(path, false, leaf);
  if (!found) return fault_status(Fault::not_found);
  // The folder's path is what comes before the last slash: "a/b" for "a/b/c", and empty for a name
  // in the root.
  const std::size_t slash = path.find_last_of('/');
  *folder =
      std::make_unique<FaultFolder>(*this, found, slash == std::string::npos ? "" : path.substr(0, slash));
  return {};
}

// `faults` says which faults make sense for this call and is only recorded, for a test to choose
// from; a fault planned for the step is returned without being checked against it.
FaultFileSystem::Turn FaultFileSystem::enter(std::string name, std::string subject,
                                             std::vector<Fault> faults) {
  operations_.push_back({std::move(name), std::move(subject), std::move(faults)});
  // Taken before the hook runs, so calls the hook makes get later numbers and this step keeps its
  // own.
  const std::size_t step = operations_.size();
  if (const auto hook = hooks_.find(step); hook != hooks_.end()) {
    // A copy, because the callback may plan another hook for this same step and so destroy the
    // stored function while it runs.
    const std::function<void()> callback = hook->second;
    callback();
  }
  Turn turn;
  // Being down wins over a fault planned for the same step.
  if (crash_after_ && step > *crash_after_) {
    turn.down = true;
  } else if (const auto fault = faults_.find(step); fault != faults_.end()) {
    turn.fault = fault->second;
  }
  return turn;
}

Status FaultFileSystem::down_status() const {
  return Status::error(StatusCode::failed, "Input/output error");
}

// The clock goes up by one at each change, so two changes never share a time, and an identity
// check cannot miss one that a real clock would be too coarse to show.
void FaultFileSystem::touch(Inode& inode, bool content) {
  ++clock_;
  if (content) inode.modified_ns = clock_;
  inode.changed_ns = clock_;
}

std::shared_ptr<Inode> FaultFileSystem::new_inode() {
  auto inode = std::make_shared<Inode>();
  inode->id = next_id_++;
  touch(*inode, true);
  return inode;
}

// Built afresh from memory at each call. The link count comes from walking the whole tree for
// names that lead to this inode, so a file from create_temp has 0 until it is named.
FileIdentity FaultFileSystem::identity(const Inode& inode) const {
  FileIdentity id;
  id.device = 1;
  id.file_id = inode.id;
  id.size = inode.bytes.size();
  id.modified_ns = inode.modified_ns;
  id.changed_ns = inode.changed_ns;
  std::uint64_t links = 0;
  const std::function<void(const Inode&)> count = [&](const Inode& folder) {
    for (const auto& [leaf, named] : folder.names) {
      if (named.get() == &inode) ++links;
      if (named->kind == Inode::Kind::folder) count(*named);
    }
  };
  count(*root_);
  id.links = links;
  return id;
}

// Gives every combination of fates when there are at most 64. Otherwise it gives 27 patterns: all
// lost, all kept, all writes torn, and 24 at random. With no items there is still one pattern, an
// empty one, so a crash with nothing pending is tried too.
std::vector<std::vector<FaultFileSystem::Fate>> crash_patterns(
    const std::vector<FaultFileSystem::Unsynced>& items, unsigned seed) {
  using Fate = FaultFileSystem::Fate;
  constexpr std::size_t kAll = 64, kRandom = 24;
  // A rename is lost or kept; a write can also survive in part.
  const auto fates_of = [](const FaultFileSystem::Unsynced& item) { return item.write ? 3u : 2u; };
  std::size_t count = 1;
  for (const auto& item : items) {
    count *= fates_of(item);
    // Stopping here keeps the product from overflowing on a long list.
    if (count > kAll) break;
  }
  std::vector<std::vector<Fate>> patterns;
  if (count <= kAll) {
    for (std::size_t n = 0; n < count; ++n) {
      std::vector<Fate> pattern;
      std::size_t rest = n;
      for (const auto& item : items) {
        // Reads n as a number whose digits are the fates, the first item's lowest. For a write and
        // a rename there are 6 patterns, and n = 5 gives 5 % 3 = 2, part, then 1 % 2 = 1, kept.
        // The cast needs Fate to number lost, kept and part from 0.
        pattern.push_back(static_cast<Fate>(rest % fates_of(item)));
        rest /= fates_of(item);
      }
      patterns.push_back(std::move(pattern));
    }
    return patterns;
  }
  patterns.emplace_back(items.size(), Fate::lost);
  patterns.emplace_back(items.size(), Fate::kept);
  std::vector<Fate> torn;
  for (const auto& item : items) torn.push_back(item.write ? Fate::part : Fate::kept);
  patterns.push_back(std::move(torn));
  // The standard fixes the output of mt19937, and plain % is used on it, so a seed gives the same
  // patterns with any library and a failure can be repeated.
  std::mt19937 random(seed);
  for (std::size_t n = 0; n < kRandom; ++n) {
    std::vector<Fate> pattern;
    for (const auto& item : items) pattern.push_back(static_cast<Fate>(random() % fates_of(item)));
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

std::string shown(const std::vector<FaultFileSystem::Fate>& pattern) {
  // Indexed by the value of the fate, so the order must follow that of the enum.
  static const char* const names[] = {"lost", "kept", "part"};
  std::string text;
  for (const auto fate : pattern)
    text += (text.empty() ? "" : ", ") + std::string(names[static_cast<int>(fate)]);
  return text.empty() ? "nothing unsynced" : text;
}

}  // namespace tessiver::test
