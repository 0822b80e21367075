#include "fault_file_system.h"

#include <algorithm>
#include <cstring>

namespace tessiver::test {

// A file: what a write leaves in memory, and what the last sync put on disk.
struct Inode {
  std::uint64_t id = 0;
  std::string bytes;
  std::uint32_t mode = 0600;
  std::string synced_bytes;
  std::uint32_t synced_mode = 0600;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
};

namespace {

// Streams hand over this many bytes at a time, so that readers see pieces.
constexpr std::size_t kPiece = 4;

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

bool is_leaf(const std::string& leaf) {
  return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string::npos;
}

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
  FaultFile(FaultFileSystem& fs, std::shared_ptr<Inode> inode, std::string label, bool fresh)
      : fs_(fs), inode_(std::move(inode)), label_(std::move(label)), fresh_(fresh) {}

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
    if (copy &&
        (!duplicate || duplicate == this || !duplicate->fresh_ || !duplicate->inode_->bytes.empty())) {
      fs_.misuse("File::stream of " + label_ + ": the copy is not a new, empty file of this file system");
      duplicate = nullptr;
    }
    const bool copy_fails = duplicate && turn.fault == Fault::copy_failed;
    const bool read_fails = turn.fault && !copy_fails;
    const std::string bytes = inode_->bytes;
    const std::size_t readable = read_fails ? bytes.size() / 2 : bytes.size();
    const std::size_t copied = copy_fails ? bytes.size() / 2 : readable;
    for (std::size_t at = 0; at < readable && visit; at += kPiece) {
      visit(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, std::min(kPiece, readable - at));
    }
    if (duplicate) {
      duplicate->inode_->bytes.assign(bytes, 0, copied);
      fs_.touch(*duplicate->inode_, true);
    }
    result.size = readable;
    if (read_fails) result.read = fault_status(Fault::read_failed);
    if (copy_fails) result.copy = fault_status(Fault::copy_failed);
    return result;
  }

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
    if (bytes.size() < offset + written) bytes.resize(offset + written, '\0');
    if (written > 0) std::memcpy(bytes.data() + offset, data, written);
    fs_.touch(*inode_, true);
    if (turn.fault) return fault_status(*turn.fault);
    return {};
  }

  Status copy_metadata_from(File& source, bool drop_privileges) override {
    const auto turn = fs_.enter("File::copy_metadata_from", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    auto* from = dynamic_cast<FaultFile*>(&source);
    if (!from) {
      fs_.misuse("File::copy_metadata_from onto " + label_ + " from a file of another file system");
      return Status::error(StatusCode::failed, "Bad file descriptor");
    }
    inode_->mode = from->inode_->mode & (drop_privileges ? ~06000u : ~0u);
    fs_.touch(*inode_, false);
    return {};
  }

  Status sync() override {
    const auto turn = fs_.enter("File::sync", label_, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    inode_->synced_bytes = inode_->bytes;
    inode_->synced_mode = inode_->mode;
    return {};
  }

 private:
  friend class FaultFolder;

  FaultFileSystem& fs_;
  std::shared_ptr<Inode> inode_;
  std::string label_;
  bool fresh_;
};

// The one folder; every Folder object is a view of it.
class FaultFolder final : public Folder {
 public:
  explicit FaultFolder(FaultFileSystem& fs) : fs_(fs) {}

  Status open(const std::string& leaf, std::unique_ptr<File>* file) override {
    std::vector<Fault> faults{Fault::not_regular, Fault::failed};
    if (fs_.named(leaf)) faults.insert(faults.begin(), Fault::not_found);
    const auto turn = fs_.enter("Folder::open", leaf, faults);
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::open", leaf);
    std::shared_ptr<Inode> inode = fs_.named(leaf);
    if (!inode) return fault_status(Fault::not_found);
    *file = std::make_unique<FaultFile>(fs_, std::move(inode), leaf, false);
    return {};
  }

  Status identity_of(const std::string& leaf, FileIdentity* out) override {
    std::vector<Fault> faults{Fault::failed};
    if (fs_.named(leaf)) faults.insert(faults.begin(), Fault::not_found);
    const auto turn = fs_.enter("Folder::identity_of", leaf, faults);
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::identity_of", leaf);
    std::shared_ptr<Inode> inode = fs_.named(leaf);
    if (!inode) return fault_status(Fault::not_found);
    *out = fs_.identity(*inode);
    return {};
  }

  Status may_write(const std::string& leaf) override {
    const auto turn = fs_.enter("Folder::may_write", leaf, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return Status::error(StatusCode::failed, "Permission denied");
    check_leaf("Folder::may_write", leaf);
    if (!fs_.named(leaf)) return fault_status(Fault::not_found);
    return {};
  }

  Status find_target(const std::string& name, std::unique_ptr<Folder>* folder, std::string* leaf) override {
    const auto turn =
        fs_.enter("Folder::find_target", name, {Fault::outside, Fault::not_found, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    // There are no subfolders here.
    if (name.find('/') != std::string::npos) return fault_status(Fault::not_found);
    *folder = std::make_unique<FaultFolder>(fs_);
    *leaf = name;
    return {};
  }

  Status create_temp(std::unique_ptr<File>* file) override {
    const auto turn = fs_.enter("Folder::create_temp", "", {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    std::shared_ptr<Inode> inode = fs_.new_inode();
    *file = std::make_unique<FaultFile>(fs_, std::move(inode),
                                        "new file " + std::to_string(++fs_.temps_made_), true);
    return {};
  }

  Status replace(File& fresh, File& old, const FileIdentity& checked, const std::string& leaf,
                 const std::string& backup_leaf, File* backup_copy) override {
    std::vector<Fault> faults{Fault::changed, Fault::failed};
    if (fs_.can_swap_ && backup_copy == nullptr) faults.insert(faults.begin(), Fault::not_supported);
    const auto turn = fs_.enter("Folder::replace", leaf, faults);
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::replace", leaf);
    check_leaf("Folder::replace", backup_leaf);
    auto* put = dynamic_cast<FaultFile*>(&fresh);
    auto* kept = dynamic_cast<FaultFile*>(&old);
    auto* copy = dynamic_cast<FaultFile*>(backup_copy);
    if (!put || !kept || !put->fresh_ || kept->fresh_ || leaf == backup_leaf ||
        (backup_copy != nullptr && (!copy || !copy->fresh_))) {
      fs_.misuse("Folder::replace at " + leaf + ": wants a new file, the opened target and two names");
      return Status::error(StatusCode::failed, "Invalid argument");
    }
    if (!fs_.can_swap_ && copy == nullptr) return fault_status(Fault::not_supported);
    const std::shared_ptr<Inode> standing = fs_.named(leaf);
    if (standing != kept->inode_) return fault_status(Fault::changed);
    const FileIdentity now = fs_.identity(*standing);
    if (now.size != checked.size || now.modified_ns != checked.modified_ns)
      return fault_status(Fault::changed);
    fs_.names_[leaf] = put->inode_;
    fs_.touch(*put->inode_, false);
    if (copy != nullptr) {
      // The copy is the backup; the target keeps any other names it has.
      fs_.names_[backup_leaf] = copy->inode_;
      fs_.touch(*copy->inode_, false);
      return {};
    }
    fs_.names_[backup_leaf] = kept->inode_;
    // The kept file's loss of privileges is part of the same step: on disk
    // with the names.
    kept->inode_->mode &= ~06000u;
    fs_.dropped_with_names_.push_back(kept->inode_);
    fs_.touch(*kept->inode_, false);
    return {};
  }

  Status install(File& fresh, const std::string& leaf) override {
    const auto turn = fs_.enter("Folder::install", leaf, {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::install", leaf);
    auto* put = dynamic_cast<FaultFile*>(&fresh);
    if (!put || !put->fresh_) {
      fs_.misuse("Folder::install at " + leaf + " of a file that is not a new file");
      return Status::error(StatusCode::failed, "Invalid argument");
    }
    fs_.names_[leaf] = put->inode_;
    fs_.touch(*put->inode_, false);
    return {};
  }

  Status move(File& file, const FileIdentity& checked, const std::string& from,
              const std::string& to) override {
    const auto turn = fs_.enter("Folder::move", from, {Fault::changed, Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    check_leaf("Folder::move", from);
    check_leaf("Folder::move", to);
    auto* moved = dynamic_cast<FaultFile*>(&file);
    if (!moved) {
      fs_.misuse("Folder::move of " + from + ", a file of another file system");
      return Status::error(StatusCode::failed, "Invalid argument");
    }
    if (fs_.named(from) != moved->inode_ || fs_.identity(*moved->inode_) != checked) {
      return fault_status(Fault::changed);
    }
    if (from == to) return {};
    fs_.names_[to] = moved->inode_;
    fs_.names_.erase(from);
    fs_.touch(*moved->inode_, false);
    return {};
  }

  Status sync() override {
    const auto turn = fs_.enter("Folder::sync", "", {Fault::failed});
    if (turn.down) return fs_.down_status();
    if (turn.fault) return fault_status(*turn.fault);
    fs_.synced_names_ = fs_.names_;
    for (const auto& inode : fs_.dropped_with_names_) inode->synced_mode &= ~06000u;
    fs_.dropped_with_names_.clear();
    return {};
  }

 private:
  void check_leaf(const char* call, const std::string& leaf) {
    if (!is_leaf(leaf)) fs_.misuse(std::string(call) + " given \"" + leaf + "\", which is not a single name");
  }

  FaultFileSystem& fs_;

 public:
  Status may_name(const std::string& leaf) override {
    // A question about names, asked of no disk: it cannot fail otherwise.
    (void)fs_.enter("Folder::may_name", leaf, {});
    check_leaf("Folder::may_name", leaf);
    if (leaf.size() > fs_.longest_name_) return Status::error(StatusCode::failed, "File name too long");
    return {};
  }
};

FaultFileSystem::FaultFileSystem(bool can_swap) : can_swap_(can_swap) {}

FaultFileSystem::~FaultFileSystem() = default;

void FaultFileSystem::write_file(const std::string& name, const std::string& bytes) {
  std::shared_ptr<Inode> inode = named(name);
  if (!inode) {
    inode = new_inode();
    inode->mode = inode->synced_mode = 0644;
    names_[name] = synced_names_[name] = inode;
  }
  inode->bytes = inode->synced_bytes = bytes;
  touch(*inode, true);
}

void FaultFileSystem::put_file(const std::string& name, const std::string& bytes, std::uint32_t mode) {
  std::shared_ptr<Inode> inode = new_inode();
  inode->bytes = inode->synced_bytes = bytes;
  inode->mode = inode->synced_mode = mode;
  names_[name] = synced_names_[name] = inode;
}

void FaultFileSystem::link(const std::string& existing, const std::string& name) {
  std::shared_ptr<Inode> inode = named(existing);
  if (!inode) return;
  names_[name] = synced_names_[name] = inode;
  touch(*inode, false);
}

std::optional<std::string> FaultFileSystem::read(const std::string& name) const {
  std::shared_ptr<Inode> inode = named(name);
  if (!inode) return std::nullopt;
  return inode->bytes;
}

std::optional<std::uint32_t> FaultFileSystem::mode(const std::string& name) const {
  std::shared_ptr<Inode> inode = named(name);
  if (!inode) return std::nullopt;
  return inode->mode;
}

std::vector<std::string> FaultFileSystem::names() const {
  std::vector<std::string> all;
  for (const auto& [name, inode] : names_) all.push_back(name);
  return all;
}

void FaultFileSystem::fail_at(std::size_t step, Fault fault) { faults_[step] = fault; }

void FaultFileSystem::on_operation(std::size_t step, std::function<void()> callback) {
  hooks_[step] = std::move(callback);
}

void FaultFileSystem::crash_after(std::size_t step) { crash_after_ = step; }

void FaultFileSystem::crash() {
  for (const auto& [name, inode] : synced_names_) {
    inode->bytes = inode->synced_bytes;
    inode->mode = inode->synced_mode;
  }
  names_ = synced_names_;
  dropped_with_names_.clear();
  crash_after_.reset();
}

std::unique_ptr<Folder> FaultFileSystem::root() { return std::make_unique<FaultFolder>(*this); }

Status FaultFileSystem::open_root(const std::string& path, std::unique_ptr<Folder>* root) {
  const Turn turn =
      enter("FileSystem::open_root", path, {Fault::not_found, Fault::not_regular, Fault::failed});
  if (turn.down) return down_status();
  if (turn.fault) return fault_status(*turn.fault);
  *root = std::make_unique<FaultFolder>(*this);
  return {};
}

Status FaultFileSystem::find_path(const std::string& path, std::unique_ptr<Folder>* folder,
                                  std::string* leaf) {
  const Turn turn = enter("FileSystem::find_path", path, {Fault::not_found, Fault::failed});
  if (turn.down) return down_status();
  if (turn.fault) return fault_status(*turn.fault);
  *folder = std::make_unique<FaultFolder>(*this);
  const std::size_t slash = path.find_last_of('/');
  *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return {};
}

FaultFileSystem::Turn FaultFileSystem::enter(std::string name, std::string subject,
                                             std::vector<Fault> faults) {
  operations_.push_back({std::move(name), std::move(subject), std::move(faults)});
  const std::size_t step = operations_.size();
  if (const auto hook = hooks_.find(step); hook != hooks_.end()) {
    const std::function<void()> callback = hook->second;
    callback();
  }
  Turn turn;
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

std::shared_ptr<Inode> FaultFileSystem::named(const std::string& leaf) const {
  const auto found = names_.find(leaf);
  return found == names_.end() ? nullptr : found->second;
}

FileIdentity FaultFileSystem::identity(const Inode& inode) const {
  FileIdentity id;
  id.device = 1;
  id.file_id = inode.id;
  id.size = inode.bytes.size();
  id.modified_ns = inode.modified_ns;
  id.changed_ns = inode.changed_ns;
  id.links = static_cast<std::uint64_t>(std::count_if(
      names_.begin(), names_.end(), [&](const auto& entry) { return entry.second.get() == &inode; }));
  return id;
}

}  // namespace tessiver::test
