// An in-memory file system for the Apply Patch tests: a tree of folders,
// files and symbolic links, every call numbered and recorded, any one call
// made to fail, test code run just before any call, and a crash that keeps
// what File::sync and Folder::sync put on disk, while each rename and each
// write made since, independently, survives, is lost or (a write) lands in
// part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace tessiver::test {

// How a call is made to fail.
enum class Fault {
  not_found,
  not_regular,
  outside,
  changed,
  not_supported,
  failed,
  read_failed,  // File::stream: the reading stops halfway
  copy_failed,  // File::stream: the duplicate stops halfway, the reading goes on
};

std::string_view fault_name(Fault fault);

// One call on the file system, a folder or a file.
struct Operation {
  std::string name;           // as in "Folder::replace"
  std::string subject;        // the name it was given, or the file it was called on
  std::vector<Fault> faults;  // the failures it can be given, less the one it met anyway
};

struct Inode;
class FaultFolder;
class FaultFile;

class FaultFileSystem final : public FileSystem {
 public:
  // `can_swap`: whether Folder::replace works, or always says not_supported.
  explicit FaultFileSystem(bool can_swap = true);
  ~FaultFileSystem() override;
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  // Set-up and inspection by the test (and by another program, in a hook).
  // None of these is an operation; what they do is on disk at once. Names
  // are paths from the root such as "sub/a.bin", taken literally: folders on
  // the way are made where missing, and links on the way are not followed.
  //
  // Writes into the file `name` holds, or into a new one named so.
  void write_file(const std::string& name, const std::string& bytes);
  // Puts a new file at `name`, as a rename over it would.
  void put_file(const std::string& name, const std::string& bytes, std::uint32_t mode = 0644);
  // Gives the file `existing` names a second name.
  void link(const std::string& existing, const std::string& name);
  // Puts a symbolic link holding `text` at `name`.
  void symlink(const std::string& name, const std::string& text);
  // The bytes and the permission bits of the file at `name`, if one is.
  std::optional<std::string> read(const std::string& name) const;
  std::optional<std::uint32_t> mode(const std::string& name) const;
  // Every name in the tree, sorted; a folder's with a trailing "/".
  std::vector<std::string> names() const;
  // The folder as the root that target names are resolved beneath, as
  // open_root() gives it, but without an operation.
  std::unique_ptr<Folder> root();

  // Every operation so far; operation k is operations()[k - 1].
  const std::vector<Operation>& operations() const { return operations_; }
  // Operation `step` fails with `fault`, without the effect it would have had
  // (a failed write_at or stream still does half of its work).
  void fail_at(std::size_t step, Fault fault);
  // Runs `callback` just before operation `step`.
  void on_operation(std::size_t step, std::function<void()> callback);
  // Every operation after `step` fails and does nothing: the machine is down.
  void crash_after(std::size_t step);

  // What a crash may keep or lose, in the order it was done: the renames a
  // folder's sync has not yet put on disk, and the writes (of bytes or of
  // metadata) a file's sync has not. A write may land in part.
  struct Unsynced {
    std::string what;  // as in "rename in sub: a.bin", "write to new file 1: 2 bytes at 6"
    bool write = false;
  };
  std::vector<Unsynced> unsynced() const;
  enum class Fate { lost, kept, part };  // part: the first half of a write's bytes
  // Keeps of the unsynced work what `fates` says, one for each item of
  // unsynced() (those past its end are lost), then brings the machine back
  // up with that on disk.
  void crash(const std::vector<Fate>& fates = {});
  // Calls that broke the interface's contract, described.
  const std::vector<std::string>& misuses() const { return misuses_; }

  Status open_root(const std::string& path, std::unique_ptr<Folder>* root) override;
  Status find_path(const std::string& path, std::unique_ptr<Folder>* folder, std::string* leaf) override;

 private:
  friend class FaultFolder;
  friend class FaultFile;

  // What an operation is to do after it was numbered and its hook ran.
  struct Turn {
    bool down = false;           // the machine crashed: fail, do nothing
    std::optional<Fault> fault;  // fail in this way
    bool proceeds() const { return !down && !fault; }
  };
  struct Pending;
  Turn enter(std::string name, std::string subject, std::vector<Fault> faults);
  Status down_status() const;
  void touch(Inode& inode, bool content);
  std::shared_ptr<Inode> new_inode();
  // The folder that holds the path's last component (made on the way with
  // `make`), and that component.
  std::shared_ptr<Inode> folder_of(const std::string& path, bool make, std::string* leaf) const;
  std::shared_ptr<Inode> file_at(const std::string& path) const;
  void set_up_name(const std::string& path, std::shared_ptr<Inode> inode);
  FileIdentity identity(const Inode& inode) const;
  // Records unsynced work; a rename's `dropped` loses its privileges with it.
  void renamed(const std::shared_ptr<Inode>& folder, const std::string& path,
               std::vector<std::pair<std::string, std::shared_ptr<Inode>>> names,
               std::shared_ptr<Inode> dropped = nullptr);
  void wrote(const std::shared_ptr<Inode>& file, const std::string& label, std::uint64_t offset,
             std::string bytes);
  void wrote_mode(const std::shared_ptr<Inode>& file, const std::string& label, std::uint32_t mode);
  void synced_folder(const Inode& folder);
  void synced_file(Inode& file);
  void misuse(std::string what) { misuses_.push_back(std::move(what)); }

  bool can_swap_;
  std::shared_ptr<Inode> root_;
  std::vector<Pending> pending_;
  std::uint64_t next_id_ = 1;
  std::int64_t clock_ = 0;
  unsigned temps_made_ = 0;

  std::vector<Operation> operations_;
  std::map<std::size_t, Fault> faults_;
  std::map<std::size_t, std::function<void()>> hooks_;
  std::optional<std::size_t> crash_after_;
  std::vector<std::string> misuses_;

 public:
  // The longest name Folder::may_name allows, in bytes.
  void set_longest_name(std::size_t bytes) { longest_name_ = bytes; }
  // The text of the symbolic link at `name`, if one is there.
  std::optional<std::string> link_text(const std::string& name) const;

 private:
  std::size_t longest_name_ = 255;
};

// The survival patterns a sweep tries for one crash: every one when there
// are few unsynced items; else all lost, all kept, every rename kept with
// every write in part, and a fixed set of random ones drawn from `seed`.
std::vector<std::vector<FaultFileSystem::Fate>> crash_patterns(
    const std::vector<FaultFileSystem::Unsynced>& items, unsigned seed);

// "kept, lost, part": a pattern as a trace shows it.
std::string shown(const std::vector<FaultFileSystem::Fate>& pattern);

}  // namespace tessiver::test
