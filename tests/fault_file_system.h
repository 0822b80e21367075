// An in-memory file system for the Apply Patch tests: one folder of named
// files, every call numbered and recorded, any one call made to fail, test
// code run just before any call, and a crash that keeps only what was put on
// disk by File::sync and Folder::sync.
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
  // None of these is an operation; what they do is on disk at once.
  //
  // Writes into the file `name` holds, or into a new one named so.
  void write_file(const std::string& name, const std::string& bytes);
  // Puts a new file at `name`, as a rename over it would.
  void put_file(const std::string& name, const std::string& bytes, std::uint32_t mode = 0644);
  // Gives the file `existing` names a second name.
  void link(const std::string& existing, const std::string& name);
  std::optional<std::string> read(const std::string& name) const;
  std::optional<std::uint32_t> mode(const std::string& name) const;
  std::vector<std::string> names() const;  // sorted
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
  // Forgets all that was not put on disk, and brings the machine back up.
  void crash();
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
  Turn enter(std::string name, std::string subject, std::vector<Fault> faults);
  Status down_status() const;
  void touch(Inode& inode, bool content);
  std::shared_ptr<Inode> new_inode();
  std::shared_ptr<Inode> named(const std::string& leaf) const;
  FileIdentity identity(const Inode& inode) const;
  void misuse(std::string what) { misuses_.push_back(std::move(what)); }

  bool can_swap_;
  std::map<std::string, std::shared_ptr<Inode>> names_;
  std::map<std::string, std::shared_ptr<Inode>> synced_names_;
  std::vector<std::shared_ptr<Inode>> dropped_with_names_;  // by replace(), until Folder::sync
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

 private:
  std::size_t longest_name_ = 255;
};

}  // namespace tessiver::test
