// The file system on Linux. Targets are resolved component by component from
// a descriptor of the root folder, each step opened without following links,
// so that a link leading out is seen before anything outside is touched. New
// files are unnamed (O_TMPFILE) until they are put in place; a swap of two
// names (RENAME_EXCHANGE) puts a new target in place and keeps the old file in
// the same step. The read-ahead and in-kernel copy are in file_stream_linux.cc,
// the names the signal handler removes in temp_names_posix.cc. Nothing is
// kept for the whole process: a file system object and each root opened
// through it hold what they learn.
//
// Longer than most files here: it is the whole of one implementation of
// file_system.h, whose classes share the descriptor, error and signal-holding
// helpers of this file, which no other file is to see.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_stream_linux.h"
#include "platform/file_system_linux.h"
#include "platform/posix_io.h"
#include "platform/temp_names_posix.h"

namespace tessiver {

namespace {

Status not_regular() { return Status::error(StatusCode::not_regular, "it is not a regular file"); }
Status not_a_folder() { return Status::error(StatusCode::not_regular, "it is not a folder"); }

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileIdentity identity_from(const struct stat& info) {
  FileIdentity id;
  id.device = info.st_dev;
  id.file_id = info.st_ino;
  id.size = static_cast<std::uint64_t>(info.st_size);
  id.modified_ns = nanoseconds(info.st_mtim);
  id.changed_ns = nanoseconds(info.st_ctim);
  id.links = info.st_nlink;
  return id;
}

// ---- State of a file system object and of a root ---------------------------

// The process's umask as the kernel shows it in /proc (Linux 4.7 on), which
// leaves it as it is; false where it is not shown.
bool shown_umask(mode_t* mask) {
  Fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  // The line is among the first ones, well within this.
  char text[4096];
  std::size_t length = 0;
  while (length < sizeof text - 1) {
    const ssize_t n = ::read(fd.get(), text + length, sizeof text - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  text[length] = '\0';
  constexpr char kLabel[] = "\nUmask:";
  const char* line = std::strstr(text, kLabel);
  if (line == nullptr) return false;
  const char* digits = line + sizeof kLabel - 1;
  char* end = nullptr;
  const unsigned long value = std::strtoul(digits, &end, 8);
  if (end == digits || value > 0777) return false;
  *mask = static_cast<mode_t>(value);
  return true;
}

// What one file system object keeps for everything it opens: the options,
// what it found out about the system, and the read buffers of its files.
struct SystemState {
  explicit SystemState(const LinuxOptions& chosen)
      : options(chosen), can_name_unnamed(::access("/proc/self/fd", X_OK) == 0) {}

  // The umask, read without /proc by setting it and putting it straight
  // back: racy where another thread makes files meanwhile, so done once.
  mode_t umask_by_setting() {
    std::call_once(umask_read, [this] {
      umask_set = ::umask(022);
      ::umask(umask_set);
    });
    return umask_set;
  }

  const LinuxOptions options;
  // Whether an unnamed new file can be given a name (through /proc/self/fd).
  const bool can_name_unnamed;
  ReadBuffers buffers;
  std::once_flag umask_read;
  mode_t umask_set = 022;
};

// What the folders reached from one root (one run) share: the folders whose
// strays it has removed.
struct RootState {
  explicit RootState(std::shared_ptr<SystemState> of) : system(std::move(of)) {}

  // True the first time it is asked for a folder.
  bool first_visit(const struct stat& folder) {
    const std::lock_guard lock(mutex);
    return swept.insert({folder.st_dev, folder.st_ino}).second;
  }

  const std::shared_ptr<SystemState> system;
  std::mutex mutex;
  std::set<std::pair<dev_t, ino_t>> swept;
};

// ---- Files -----------------------------------------------------------------

constexpr const char* kAccessList = "system.posix_acl_access";
// File capabilities: privileges of an executable, like set-user-ID.
constexpr const char* kCapabilities = "security.capability";
constexpr int kMaxFlushAttempts = 10;
// The most flushes Folder::sync_all has under way at once.
constexpr std::size_t kFlushThreads = 8;

class PosixFile : public File {
 public:
  // A file opened for reading, or an unnamed new file, of the root `root`.
  PosixFile(Fd fd, std::shared_ptr<RootState> root) : fd_(std::move(fd)), root_(std::move(root)) {}
  // A new file named `temp_name` in `folder` until it is committed.
  PosixFile(Fd fd, std::shared_ptr<RootState> root, Fd folder, std::string temp_name)
      : PosixFile(std::move(fd), std::move(root)) {
    take_name(std::move(folder), std::move(temp_name));
  }
  ~PosixFile() override {
    if (!temp_name_.empty()) ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  bool has_temp_name() const { return !temp_name_.empty(); }
  const std::string& temp_name() const { return temp_name_; }

  // Gives an unnamed new file a temporary name in `folder`. The caller holds
  // the ending signals back.
  Status name_in(int folder) {
    if (has_temp_name()) return {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = random_temp_name();
      if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        Fd held(::dup(folder));
        if (!held.valid()) {
          Status error = last_error();
          ::unlinkat(folder, name.c_str(), 0);
          return error;
        }
        take_name(std::move(held), std::move(name));
        return {};
      }
      if (errno != EEXIST) return last_error();
    }
    return Status::error(StatusCode::failed, "no free temporary name");
  }

  // The temporary name has become the file's final one, or is to be left.
  void forget_temp_name() {
    temp_name_.clear();
    guard_.release();
    folder_.reset();
  }

  // Takes the lock, then writes the file's dirty pages out. Writing a page
  // out makes it read-only in every mapping, so that a later store through
  // a mapping faults and moves the file's times, which the identity taken
  // after this call would otherwise never show. Should the times fall in the
  // clock's current tick, a store in that tick would leave them as they are:
  // the flush is then done again after the tick (a few times at most: a file
  // that goes on changing fails the later checks anyway).
  Status lock() override {
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return last_error();
    }
    for (int attempt = 0;; ++attempt) {
      timespec before{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
      while (::sync_file_range(
                 fd_.get(), 0, 0,
                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        if (errno == EINTR) continue;
        // Where pages are never written out there is nothing to flush.
        if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS) break;
        return last_error();
      }
      struct stat info {};
      if (::fstat(fd_.get(), &info) != 0) return last_error();
      const std::int64_t tick = nanoseconds(before);
      if (attempt == kMaxFlushAttempts ||
          (nanoseconds(info.st_mtim) < tick && nanoseconds(info.st_ctim) < tick)) {
        return {};
      }
      timespec resolution{};
      ::clock_getres(CLOCK_REALTIME_COARSE, &resolution);
      ::nanosleep(&resolution, nullptr);
    }
  }

  Status identity(FileIdentity* out) override {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return last_error();
    *out = identity_from(info);
    return {};
  }

  Status read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) override {
    return read_fully_at(fd_.get(), offset, buffer, size, got);
  }

  StreamResult stream(const ByteVisitor& visit, File* copy) override {
    auto* target = dynamic_cast<PosixFile*>(copy);
    StreamResult result =
        stream_file(fd_.get(), visit, target != nullptr ? target->fd() : -1, root_->system->buffers);
    if (copy != nullptr && target == nullptr) {
      result.copy = Status::error(StatusCode::failed, "not a file of this file system");
    }
    return result;
  }

  Status write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
    return write_all(fd_.get(), data, size, offset) ? Status() : last_error();
  }

  Status write_back(std::uint64_t offset, std::uint64_t size) override {
    // A file system without it has its pages written at sync() alone.
    if (::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE) == 0 ||
        errno == ENOSYS || errno == EINVAL || errno == ESPIPE)
      return {};
    return last_error();
  }

  Status copy_metadata_from(File& source, bool drop_privileges) override {
    auto* from = dynamic_cast<PosixFile*>(&source);
    if (from == nullptr) return Status::error(StatusCode::failed, "not a file of this file system");
    struct stat info {};
    if (::fstat(from->fd(), &info) != 0) return last_error();
    // Only a privileged user may give a file away; a group the user is in
    // will do otherwise, and failing both still leaves the content right.
    if (::fchown(fd_.get(), info.st_uid, info.st_gid) != 0 &&
        ::fchown(fd_.get(), static_cast<uid_t>(-1), info.st_gid) != 0) {
      // Neither: the file keeps the user's owner and group.
    }
    if (Status status = copy_attributes(from->fd(), drop_privileges); !status.ok()) return status;
    // Last, since changing the owner clears the set-user-ID bits.
    const mode_t mode = info.st_mode & (drop_privileges ? 01777 : 07777);
    return ::fchmod(fd_.get(), mode) == 0 ? Status() : last_error();
  }

  Status use_default_permissions() override {
    mode_t mask = 0;
    if (!shown_umask(&mask)) mask = root_->system->umask_by_setting();
    return ::fchmod(fd_.get(), 0666 & ~mask) == 0 ? Status() : last_error();
  }

  Status sync() override {
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return last_error();
    }
    return {};
  }

  Status permissions(std::uint32_t* mode) override {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return last_error();
    *mode = info.st_mode & 07777;
    return {};
  }

  Status set_permissions(std::uint32_t mode) override {
    return ::fchmod(fd_.get(), mode & 0777) == 0 ? Status() : last_error();
  }

  // The record: the set-ID bits as four little-endian bytes, then the
  // capabilities' attribute as it is stored.
  Status privileges(std::string* record) override {
    record->clear();
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return last_error();
    std::string capabilities;
    const ssize_t size = ::fgetxattr(fd_.get(), kCapabilities, nullptr, 0);
    if (size > 0) {
      capabilities.resize(static_cast<std::size_t>(size));
      const ssize_t got = ::fgetxattr(fd_.get(), kCapabilities, capabilities.data(), capabilities.size());
      if (got < 0) return last_error();
      capabilities.resize(static_cast<std::size_t>(got));
    } else if (size < 0 && errno != ENODATA && errno != ENOTSUP) {
      return last_error();
    }
    const std::uint32_t bits = info.st_mode & 06000;
    if (bits == 0 && capabilities.empty()) return {};
    for (int shift = 0; shift < 32; shift += 8) *record += static_cast<char>((bits >> shift) & 0xff);
    *record += capabilities;
    return {};
  }

  Status set_privileges(const std::string& record) override {
    if (!record.empty() && record.size() < 4) return Status::failed("not a record of privileges");
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4 && k < record.size(); ++k)
      bits |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(record[k])) << (8 * k);
    const std::string capabilities = record.size() > 4 ? record.substr(4) : std::string();
    if (capabilities.empty()) {
      if (::fremovexattr(fd_.get(), kCapabilities) != 0 && errno != ENODATA && errno != ENOTSUP)
        return last_error();
    } else if (::fsetxattr(fd_.get(), kCapabilities, capabilities.data(), capabilities.size(), 0) != 0) {
      return last_error();
    }
    // Last: setting capabilities clears the set-user-ID bits.
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return last_error();
    const mode_t mode = (info.st_mode & 01777) | (bits & 06000);
    return ::fchmod(fd_.get(), mode) == 0 ? Status() : last_error();
  }

  // Gives the unnamed new file the name `leaf` in `folder`, failing with
  // EEXIST where the name is taken. The caller holds the ending signals.
  bool link_unnamed(int folder, const std::string& leaf) const {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    return ::linkat(AT_FDCWD, self.c_str(), folder, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }

 private:
  // Every extended attribute of `from`, access lists included. Attributes of
  // the system's own namespaces that this user may not set are left out. An
  // access list that the new file took from its folder's default goes when
  // the target has none.
  Status copy_attributes(int from, bool drop_privileges) {
    if (::fgetxattr(from, kAccessList, nullptr, 0) < 0 && errno == ENODATA &&
        ::fremovexattr(fd_.get(), kAccessList) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return last_error();
    }
    std::vector<char> names(4096);
    ssize_t length = 0;
    while ((length = ::flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) {
      const ssize_t needed = ::flistxattr(from, nullptr, 0);
      if (needed < 0) return last_error();
      names.resize(static_cast<std::size_t>(needed) + 1);
    }
    if (length < 0) return errno == ENOTSUP ? Status() : last_error();
    std::vector<char> value;
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
      const char* name = names.data() + at;
      if (drop_privileges && std::strcmp(name, kCapabilities) == 0) continue;
      const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
      if (size < 0) return last_error();
      value.resize(static_cast<std::size_t>(size));
      const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
      if (got < 0) return last_error();
      if (::fsetxattr(fd_.get(), name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
        const bool system_namespace =
            std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0;
        if (system_namespace && (errno == EPERM || errno == EACCES || errno == ENOTSUP)) continue;
        return last_error();
      }
    }
    return {};
  }

  void take_name(Fd folder, std::string name) {
    folder_ = std::move(folder);
    temp_name_ = std::move(name);
    guard_.hold(folder_.get(), temp_name_);
  }

  Fd fd_;
  std::shared_ptr<RootState> root_;
  Fd folder_;              // where temp_name_ is; held only while it is set
  std::string temp_name_;  // empty: unnamed, or committed, or not a new file
  TempNameGuard guard_;    // removes temp_name_ if a signal ends the run
};

// ---- Folders ---------------------------------------------------------------

class PosixFolder : public Folder {
 public:
  // `depth`: how many folders beneath the root it was found beneath.
  PosixFolder(Fd fd, std::shared_ptr<RootState> root, std::size_t depth = 0)
      : fd_(std::move(fd)), root_(std::move(root)), depth_(depth) {}

  Status open(const std::string& leaf, std::unique_ptr<File>* file) override {
    struct stat info {};
    if (::fstatat(fd_.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return not_regular();
    Fd fd(::openat(fd_.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return errno == ELOOP ? not_regular() : last_error();
    if (::fstat(fd.get(), &info) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return not_regular();
    *file = std::make_unique<PosixFile>(std::move(fd), root_);
    return {};
  }

  Status identity_of(const std::string& leaf, FileIdentity* out) override {
    struct stat info {};
    if (::fstatat(fd_.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    *out = identity_from(info);
    return {};
  }

  Status find_target(const std::string& name, std::unique_ptr<Folder>* folder, std::string* leaf) override;

  // Also refuses, before anything is made, where the names cannot be
  // replaced: a folder or a target marked append-only or immutable.
  Status may_write(const std::string& leaf) override {
    if (Status status = may_change_name(leaf); !status.ok()) return status;
    return ::faccessat(fd_.get(), leaf.c_str(), W_OK, AT_EACCESS) == 0 ? Status() : last_error();
  }

  // A new file is locked by this run until it is committed or removed, so
  // that a later run can tell a stray name of a run that ended from one in
  // use (remove_strays).
  Status create_temp(std::unique_ptr<File>* file) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    if (options().unnamed_files && root_->system->can_name_unnamed) {
      Fd fd(::openat(fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
      if (fd.valid()) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return last_error();
        *file = std::make_unique<PosixFile>(std::move(fd), root_);
        return {};
      }
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return last_error();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = random_temp_name();
      Fd folder(::dup(fd_.get()));
      if (!folder.valid()) return last_error();
      SignalsHeld held;
      Fd fd(::openat(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid()) {
        if (errno == EEXIST) continue;
        return last_error();
      }
      auto made = std::make_unique<PosixFile>(std::move(fd), root_, std::move(folder), std::move(name));
      if (::flock(made->fd(), LOCK_EX | LOCK_NB) != 0) return last_error();
      // Another run may have taken the name for a stray in the moment
      // before the lock, and removed it: then it is made again. Any other
      // failure returns, and `made` removes its name as it goes.
      struct stat named {
      }, made_info{};
      if (::fstat(made->fd(), &made_info) != 0) return last_error();
      const bool named_at_all =
          ::fstatat(fd_.get(), made->temp_name().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
      if (!named_at_all && errno != ENOENT) return last_error();
      if (!named_at_all || named.st_ino != made_info.st_ino || named.st_dev != made_info.st_dev) {
        made->forget_temp_name();
        continue;
      }
      *file = std::move(made);
      return {};
    }
    return Status::error(StatusCode::failed, "no free temporary name");
  }

  Status replace(File& fresh_file, File& old_file, const FileIdentity& checked, const std::string& leaf,
                 const std::string& backup_leaf, File* backup_file) override {
    auto* fresh = dynamic_cast<PosixFile*>(&fresh_file);
    auto* old = dynamic_cast<PosixFile*>(&old_file);
    auto* copy = dynamic_cast<PosixFile*>(backup_file);
    if (fresh == nullptr || old == nullptr || (backup_file != nullptr && copy == nullptr)) {
      return Status::error(StatusCode::failed, "not a file of this file system");
    }
    SignalsHeld held;
    // The new file is named last, right before the swap, so that a `kill -9`
    // leaves it under a temporary name for as short a time as can be.
    if (copy != nullptr) {
      if (Status status = copy->name_in(fd_.get()); !status.ok()) return status;
    }
    if (Status status = fresh->name_in(fd_.get()); !status.ok()) return status;
    const std::string swap = fresh->temp_name();
    if (options().swap_names &&
        ::renameat2(fd_.get(), swap.c_str(), fd_.get(), leaf.c_str(), RENAME_EXCHANGE) == 0) {
      // `swap` now names what stood at `leaf`, which must be the file checked.
      Status status = still_checked(*this, swap, checked);
      Privileges taken;
      if (status.ok() && copy == nullptr) status = drop_privileges(old->fd(), &taken);
      const std::string& kept = copy != nullptr ? copy->temp_name() : swap;
      if (status.ok() && ::renameat(fd_.get(), kept.c_str(), fd_.get(), backup_leaf.c_str()) != 0) {
        status = last_error();
      }
      if (status.ok()) {
        // With a copy kept, the target's own name goes; its other names
        // keep it.
        if (copy != nullptr) {
          ::unlinkat(fd_.get(), swap.c_str(), 0);
          copy->forget_temp_name();
        }
        fresh->forget_temp_name();
        return {};
      }
      // Puts back what stood at `leaf`, as it was; `swap` then names the new
      // file again, which goes with its object. Should even that fail, `swap`
      // keeps the old file under its temporary name rather than lose it.
      give_back_privileges(old->fd(), taken);
      if (::renameat2(fd_.get(), swap.c_str(), fd_.get(), leaf.c_str(), RENAME_EXCHANGE) != 0) {
        fresh->forget_temp_name();
      }
      return status;
    }
    const bool cannot_swap =
        !options().swap_names || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    if (!cannot_swap) return last_error();
    if (copy == nullptr) return Status::error(StatusCode::not_supported, "names cannot be swapped here");

    // Two renames: the new file over the target, then the copy as the
    // backup. Should the second fail, the copy goes back in place of the
    // new file, with the target's own permission bits.
    if (Status status = still_checked(*this, leaf, checked); !status.ok()) return status;
    if (::renameat(fd_.get(), swap.c_str(), fd_.get(), leaf.c_str()) != 0) return last_error();
    fresh->forget_temp_name();
    if (::renameat(fd_.get(), copy->temp_name().c_str(), fd_.get(), backup_leaf.c_str()) == 0) {
      copy->forget_temp_name();
      return {};
    }
    Status status = last_error();
    (void)copy->copy_metadata_from(*old, false);
    if (::renameat(fd_.get(), copy->temp_name().c_str(), fd_.get(), leaf.c_str()) == 0) {
      copy->forget_temp_name();
    }
    return status;
  }

  Status install(File& fresh_file, const std::string& leaf) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    auto* fresh = dynamic_cast<PosixFile*>(&fresh_file);
    if (fresh == nullptr) return Status::error(StatusCode::failed, "not a file of this file system");
    SignalsHeld held;
    if (Status status = fresh->name_in(fd_.get()); !status.ok()) return status;
    if (::renameat(fd_.get(), fresh->temp_name().c_str(), fd_.get(), leaf.c_str()) != 0) return last_error();
    fresh->forget_temp_name();
    return {};
  }

  Status move(File& file, const FileIdentity& checked, const std::string& from,
              const std::string& to) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    SignalsHeld signals;
    FileIdentity held, named;
    if (Status status = file.identity(&held); !status.ok()) return status;
    if (Status status = identity_of(from, &named); !status.ok()) return status;
    if (!(held == checked && named == checked))
      return Status::error(StatusCode::changed, "it changed meanwhile");
    return ::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) == 0 ? Status() : last_error();
  }

  Status sync() override {
    Fd readable(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid()) return last_error();
    return ::fsync(readable.get()) == 0 ? Status() : last_error();
  }

  // Several flushes at once, each in a thread of this call: a disk that
  // queues them and a journal that commits them together take less time
  // than for one after another. Where no thread starts, this one does it all.
  std::vector<Status> sync_all(const std::vector<File*>& files,
                               const std::vector<Folder*>& folders) override {
    const std::size_t total = files.size() + folders.size();
    std::vector<Status> results(total);
    std::atomic<std::size_t> next{0};
    const auto flush = [&] {
      for (std::size_t k = next++; k < total; k = next++)
        results[k] = k < files.size() ? files[k]->sync() : folders[k - files.size()]->sync();
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min(kFlushThreads, total);
    for (std::size_t k = 1; k < wanted; ++k) {
      try {
        helpers.emplace_back(flush);
      } catch (const std::system_error&) {
        break;
      }
    }
    flush();
    for (std::thread& helper : helpers) helper.join();
    return results;
  }

 private:
  // The inode flags (FS_IOC_GETFLAGS) of `name`, or none where it cannot be
  // opened or the file system keeps none.
  unsigned flags_of(int folder, const char* name, int open_flags) const {
    Fd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | open_flags));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return 0;
    return static_cast<unsigned>(flags);
  }

  // Removes, once for each folder from one root, the temporary names that
  // runs which ended without their clean-up (`kill -9`, a power loss, a
  // signal where none was installed) left here: those of this user that no
  // live run holds locked. Every call that makes, moves or removes a name
  // here calls it first, so that a run sweeps each folder it writes in.
  // Errors: failed, with the stray and why it could not be removed.
  Status remove_strays() {
    struct stat self {};
    if (::fstat(fd_.get(), &self) != 0) return last_error();
    if (!root_->first_visit(self)) return {};
    Fd listing(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return last_error();
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return last_error();
    (void)listing.release();
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    std::vector<std::string> strays;
    while (const dirent* entry = ::readdir(dir)) {
      if (is_temp_name(entry->d_name)) strays.emplace_back(entry->d_name);
    }
    for (const std::string& name : strays) {
      Fd stray(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat held {
      }, named{};
      if (!stray.valid() || ::fstat(stray.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
          held.st_uid != ::geteuid()) {
        continue;  // gone meanwhile, or not this user's to remove
      }
      if (::flock(stray.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live run's
      if (::fstatat(fd_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
        continue;
      }
      if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return Status::error(StatusCode::failed, "a temporary file an earlier run left, " + name +
                                                     ", cannot be removed: " + std::strerror(errno));
      }
    }
    return {};
  }

  // What drop_privileges() took, to give back should the step fail.
  struct Privileges {
    bool held = false;  // whether `mode` and `capabilities` were read
    mode_t mode = 0;
    std::vector<char> capabilities;  // empty: none
  };

  // Takes from a kept file what makes it run with privileges: its
  // set-user-ID and set-group-ID bits and its capabilities.
  static Status drop_privileges(int fd, Privileges* taken) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return last_error();
    const ssize_t size = ::fgetxattr(fd, kCapabilities, nullptr, 0);
    if (size > 0) {
      taken->capabilities.resize(static_cast<std::size_t>(size));
      const ssize_t got =
          ::fgetxattr(fd, kCapabilities, taken->capabilities.data(), taken->capabilities.size());
      if (got < 0) return last_error();
      taken->capabilities.resize(static_cast<std::size_t>(got));
    }
    taken->held = true;
    taken->mode = info.st_mode & 07777;
    if ((info.st_mode & 06000) != 0 && ::fchmod(fd, info.st_mode & 01777) != 0) return last_error();
    if (::fremovexattr(fd, kCapabilities) != 0 && errno != ENODATA && errno != ENOTSUP) return last_error();
    return {};
  }

  static void give_back_privileges(int fd, const Privileges& taken) {
    if (!taken.held) return;
    if (!taken.capabilities.empty()) {
      (void)::fsetxattr(fd, kCapabilities, taken.capabilities.data(), taken.capabilities.size(), 0);
    }
    (void)::fchmod(fd, taken.mode);  // last: setting capabilities clears the set-user-ID bits
  }

  const LinuxOptions& options() const { return root_->system->options; }

  Fd fd_;
  std::shared_ptr<RootState> root_;
  std::size_t depth_ = 0;

 public:
  Status may_name(const std::string& leaf) override {
    const long longest = ::fpathconf(fd_.get(), _PC_NAME_MAX);
    const std::size_t limit = longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
    return leaf.size() <= limit ? Status() : error_from(ENAMETOOLONG);
  }

  Status kind_of(const std::string& leaf, NameKind* kind) override {
    struct stat info {};
    if (::fstatat(fd_.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    *kind = S_ISREG(info.st_mode)   ? NameKind::file
            : S_ISDIR(info.st_mode) ? NameKind::folder
            : S_ISLNK(info.st_mode) ? NameKind::link
                                    : NameKind::other;
    return {};
  }

  // An unnamed file is linked to the name, which fails where it is taken;
  // a named one is renamed without replacing, or, where the file system
  // cannot, linked and its temporary name removed.
  Status install_new(File& fresh_file, const std::string& leaf) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    auto* fresh = dynamic_cast<PosixFile*>(&fresh_file);
    if (fresh == nullptr) return Status::error(StatusCode::failed, "not a file of this file system");
    SignalsHeld held;
    if (!fresh->has_temp_name()) {
      return fresh->link_unnamed(fd_.get(), leaf) ? Status() : name_taken_or(last_error());
    }
    const char* temp = fresh->temp_name().c_str();
    if (::renameat2(fd_.get(), temp, fd_.get(), leaf.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return name_taken_or(last_error());
      if (::linkat(fd_.get(), temp, fd_.get(), leaf.c_str(), 0) != 0) return name_taken_or(last_error());
      ::unlinkat(fd_.get(), temp, 0);
    }
    fresh->forget_temp_name();
    return {};
  }

  Status make_folder(const std::string& leaf) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    return ::mkdirat(fd_.get(), leaf.c_str(), 0777) == 0 ? Status() : name_taken_or(last_error());
  }

  // Through a descriptor of the folder itself, so that a link put at the
  // name meanwhile is never followed; it needs no right to read the folder.
  Status folder_permissions(const std::string& leaf, std::uint32_t* mode) override {
    Fd folder(::openat(fd_.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return errno == ENOTDIR || errno == ELOOP ? not_a_folder() : last_error();
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return last_error();
    *mode = info.st_mode & 07777;
    return {};
  }

  Status set_folder_permissions(const std::string& leaf, std::uint32_t mode) override {
    Fd folder(::openat(fd_.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return errno == ENOTDIR || errno == ELOOP ? not_a_folder() : last_error();
    const std::string self = "/proc/self/fd/" + std::to_string(folder.get());
    return ::chmod(self.c_str(), mode & 0777) == 0 ? Status() : last_error();
  }

  // No call removes a folder by its descriptor: the name is checked just
  // before, and a folder that is not empty is never removed.
  Status remove_folder(const std::string& leaf, const FileIdentity& checked) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    FileIdentity now;
    if (Status status = identity_of(leaf, &now); !status.ok()) return status;
    if (!now.same_file(checked)) return Status::changed("it changed meanwhile");
    if (::unlinkat(fd_.get(), leaf.c_str(), AT_REMOVEDIR) == 0) return {};
    if (errno == ENOTEMPTY || errno == EEXIST) return Status::changed("the folder is not empty");
    return last_error();
  }

  Status names(std::vector<std::string>* out) override {
    Fd listing(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return last_error();
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return last_error();
    (void)listing.release();
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    out->clear();
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") out->emplace_back(name);
    }
    return errno == 0 ? Status() : last_error();
  }

  // Where the file system cannot rename without replacing, the new name is
  // looked at just before: renameat() replaces only an empty folder there.
  Status rename_folder(const std::string& from, const FileIdentity& checked, const std::string& to) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    SignalsHeld signals;
    FileIdentity now;
    if (Status status = identity_of(from, &now); !status.ok()) return status;
    if (!now.same_file(checked)) return Status::changed("it changed meanwhile");
    if (::renameat2(fd_.get(), from.c_str(), fd_.get(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return name_taken_or(last_error());
    struct stat there {};
    if (::fstatat(fd_.get(), to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return Status::changed("something else has the name now");
    return ::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) == 0 ? Status() : last_error();
  }

  Status make_link(const std::string& leaf, const std::string& text) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    if (Status inside = check_link_text(text, depth_); !inside.ok()) return inside;
    return ::symlinkat(text.c_str(), fd_.get(), leaf.c_str()) == 0 ? Status() : name_taken_or(last_error());
  }

  Status read_link(const std::string& leaf, std::string* text) override {
    NameKind kind{};
    if (Status status = kind_of(leaf, &kind); !status.ok()) return status;
    if (kind != NameKind::link) return Status::not_regular("it is not a symbolic link");
    std::string read(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(fd_.get(), leaf.c_str(), read.data(), read.size());
    if (length < 0) return last_error();
    if (static_cast<std::size_t>(length) == read.size()) return error_from(ENAMETOOLONG);
    read.resize(static_cast<std::size_t>(length));
    *text = std::move(read);
    return {};
  }

  Status rename_checked(const std::string& from, const FileIdentity& checked,
                        const std::string& to) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    SignalsHeld signals;
    if (Status status = still_checked(*this, from, checked); !status.ok()) return status;
    return ::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) == 0 ? Status() : last_error();
  }

  Status remove_name(const std::string& leaf, const FileIdentity& checked) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    SignalsHeld signals;
    if (Status status = still_checked(*this, leaf, checked); !status.ok()) return status;
    return ::unlinkat(fd_.get(), leaf.c_str(), 0) == 0 ? Status() : last_error();
  }

  Status may_change_name(const std::string& leaf) override {
    const auto refused = [](const std::string& reason) {
      return Status::error(StatusCode::not_supported, reason);
    };
    const unsigned folder_flags = flags_of(fd_.get(), ".", O_DIRECTORY);
    if ((folder_flags & FS_APPEND_FL) != 0)
      return refused("the folder is append-only, so its names cannot be replaced");
    if ((folder_flags & FS_IMMUTABLE_FL) != 0)
      return refused("the folder is immutable, so its names cannot be replaced");
    // A link is never opened: it carries no marks of its own.
    const unsigned file_flags = flags_of(fd_.get(), leaf.c_str(), O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if ((file_flags & FS_APPEND_FL) != 0) return refused("it is append-only, so it cannot be replaced");
    if ((file_flags & FS_IMMUTABLE_FL) != 0) return refused("it is immutable, so it cannot be replaced");
    return {};
  }

  Status find_folder(const std::string& name, std::unique_ptr<Folder>* folder) override {
    for (int attempt = 0;; ++attempt) {
      std::string leaf;
      if (Status status = find_target(name, folder, &leaf); !status.ok()) return status;
      if (leaf == ".") return {};
      NameKind kind{};
      Status found = (*folder)->kind_of(leaf, &kind);
      folder->reset();
      // A folder that another run made in the moment between is looked up
      // again.
      if (found.ok() && kind == NameKind::folder && attempt < 3) continue;
      return found.ok() ? Status::not_regular("it is not a folder") : found;
    }
  }

  // Where the kernel or the file system has no rename that refuses a taken
  // name (as none that swaps names), a second name is made, which does
  // refuse one, and the first one removed.
  Status rename_checked_new(const std::string& from, const FileIdentity& checked,
                            const std::string& to) override {
    if (Status status = remove_strays(); !status.ok()) return status;
    SignalsHeld signals;
    if (Status status = still_checked(*this, from, checked); !status.ok()) return status;
    if (options().swap_names &&
        ::renameat2(fd_.get(), from.c_str(), fd_.get(), to.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    if (options().swap_names && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return name_taken_or(last_error());
    if (::linkat(fd_.get(), from.c_str(), fd_.get(), to.c_str(), 0) != 0) return name_taken_or(last_error());
    if (::unlinkat(fd_.get(), from.c_str(), 0) != 0) {
      Status error = last_error();
      ::unlinkat(fd_.get(), to.c_str(), 0);
      return error;
    }
    return {};
  }

  Status open_folder(const std::string& leaf, std::unique_ptr<Folder>* folder) override {
    struct stat info {};
    if (::fstatat(fd_.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (!S_ISDIR(info.st_mode)) return Status::not_regular("it is not a folder");
    Fd next(::openat(fd_.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid())
      return errno == ENOTDIR || errno == ELOOP ? Status::not_regular("it is not a folder") : last_error();
    *folder = std::make_unique<PosixFolder>(std::move(next), root_, depth_ + 1);
    return {};
  }

 private:
  static Status name_taken_or(const Status& error) {
    return errno == EEXIST ? Status::changed("something else has the name now") : error;
  }
};

// ---- Resolving names -------------------------------------------------------

// More links than this on the way to one target are taken as a loop.
constexpr int kMaxLinks = 40;

Status outside() { return Status::error(StatusCode::outside, "it leads out of the current folder"); }

// Walks `name` from this folder. The folders passed are kept open in a
// stack, so ".." is the physical parent and never climbs above the start;
// every step is opened without following links, and a link is replaced by
// its text, which is walked in turn.
Status PosixFolder::find_target(const std::string& name, std::unique_ptr<Folder>* folder, std::string* leaf) {
  if (name.empty() || name.front() == '/') return outside();
  std::vector<Fd> stack;
  stack.emplace_back(::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!stack.back().valid()) return last_error();
  std::vector<std::string> pending = split_name(name);
  std::reverse(pending.begin(), pending.end());  // the next one last
  int links = 0;
  std::string last;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == "..") {
      if (stack.size() == 1) return outside();
      stack.pop_back();
      continue;
    }
    struct stat info {};
    if (::fstatat(stack.back().get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && pending.empty()) {
        last = part;  // a missing target: its folder is known
        break;
      }
      return last_error();
    }
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) return error_from(ELOOP);
      std::string text(PATH_MAX, '\0');
      const ssize_t length = ::readlinkat(stack.back().get(), part.c_str(), text.data(), text.size());
      if (length < 0) return last_error();
      if (static_cast<std::size_t>(length) == text.size()) return error_from(ENAMETOOLONG);
      text.resize(static_cast<std::size_t>(length));
      if (text.empty() || text.front() == '/') return outside();
      std::vector<std::string> inner = split_name(text);
      pending.insert(pending.end(), inner.rbegin(), inner.rend());
      continue;
    }
    if (pending.empty() && !S_ISDIR(info.st_mode)) {
      // "file/" names a folder, which a file is not.
      if (name.back() == '/') return error_from(ENOTDIR);
      last = part;
      break;
    }
    Fd next(::openat(stack.back().get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return last_error();
    stack.push_back(std::move(next));
  }
  if (last.empty()) {
    // The name ends at a folder: it is opened as the leaf "." of itself.
    last = ".";
  }
  const std::size_t depth = depth_ + stack.size() - 1;
  *folder = std::make_unique<PosixFolder>(std::move(stack.back()), root_, depth);
  *leaf = last;
  return {};
}

class PosixFileSystem : public FileSystem {
 public:
  explicit PosixFileSystem(const LinuxOptions& options) : state_(std::make_shared<SystemState>(options)) {}

  Status open_root(const std::string& path, std::unique_ptr<Folder>* root) override {
    Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return last_error();
    *root = std::make_unique<PosixFolder>(std::move(fd), std::make_shared<RootState>(state_));
    return {};
  }

  Status find_path(const std::string& path, std::unique_ptr<Folder>* folder, std::string* leaf) override {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder_path = slash == std::string::npos ? "."
                                    : slash == 0               ? "/"
                                                               : path.substr(0, slash);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return not_regular();
    Fd fd(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return last_error();
    *folder = std::make_unique<PosixFolder>(std::move(fd), std::make_shared<RootState>(state_));
    *leaf = std::move(last);
    return {};
  }

 private:
  std::shared_ptr<SystemState> state_;
};

}  // namespace

FileSystem& system_file_system() {
  static PosixFileSystem file_system{LinuxOptions{}};
  return file_system;
}

std::unique_ptr<FileSystem> make_system_file_system() {
  return std::make_unique<PosixFileSystem>(LinuxOptions{});
}

std::unique_ptr<FileSystem> make_linux_file_system(const LinuxOptions& options) {
  return std::make_unique<PosixFileSystem>(options);
}

Status check_target_name(std::string_view name) {
  if (name.empty()) return Status::unsafe_name("the target name is empty");
  if (name.find('\0') != std::string_view::npos)
    return Status::unsafe_name("the target name holds a zero byte");
  if (name.front() == '/') return Status::unsafe_name("the target name is an absolute path");
  for (const std::string& part : split_name(name)) {
    if (part == "..") return Status::unsafe_name("the target name leads out of this folder");
  }
  return {};
}

}  // namespace tessiver
