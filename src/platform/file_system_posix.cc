// The file system on Linux and other POSIX systems. Targets are resolved
// component by component from a descriptor of the current folder, each step
// opened without following links, so that a link leading out is seen before
// anything outside is touched. New files are unnamed (O_TMPFILE) until they
// are put in place; a swap of two names (RENAME_EXCHANGE) puts a new target
// in place and keeps the old file in the same step.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_system_posix.h"

namespace tessiver {

namespace {

Status error_from(int code) {
  const StatusCode kind = code == ENOENT || code == ENOTDIR ? StatusCode::not_found : StatusCode::failed;
  return Status::error(kind, std::strerror(code));
}

Status last_error() { return error_from(errno); }

Status not_regular() { return Status::error(StatusCode::not_regular, "it is not a regular file"); }

// Closes a descriptor when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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

// ---- Names of new files that a signal must not leave behind ----------------
//
// New files are unnamed where the system allows it; elsewhere, and while a new
// file is given its final name, it has a temporary name. The handler of the
// signals that end a run removes those names, then lets the signal end the
// process as it would have.

// Every signal whose default action ends the process and that may come from
// outside it.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGQUIT, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
constexpr std::size_t kMaxTempNames = 8;

struct TempName {
  std::atomic<int> folder{-1};  // -1: slot free
  char name[64] = {};
};
TempName temp_names[kMaxTempNames];

extern "C" void remove_temp_names_and_end(int signal_number) {
  for (TempName& slot : temp_names) {
    const int folder = slot.folder.load();
    if (folder >= 0) ::unlinkat(folder, slot.name, 0);
  }
  (void)::signal(signal_number, SIG_DFL);
  (void)::raise(signal_number);  // delivered, with its default action, on return
}

// Installs the handler for each ending signal that still has its default
// action (one the caller chose to ignore stays ignored).
void install_signal_handlers() {
  static const bool installed = [] {
    for (const int signal_number : kEndingSignals) {
      struct sigaction current {};
      if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = remove_temp_names_and_end;
      sigemptyset(&action.sa_mask);
      for (const int other : kEndingSignals) sigaddset(&action.sa_mask, other);
      ::sigaction(signal_number, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

// Holds back every signal that can be held while names change, so that a run
// is never ended between two renames that belong together.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigfillset(&set);
    for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&set, own);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// A slot of temp_names for as long as the object lives.
class TempNameGuard {
 public:
  TempNameGuard() = default;
  TempNameGuard(const TempNameGuard&) = delete;
  TempNameGuard& operator=(const TempNameGuard&) = delete;
  ~TempNameGuard() { release(); }

  // Returns false when every slot is taken; the name is then not guarded.
  bool hold(int folder, const std::string& name) {
    release();
    for (TempName& slot : temp_names) {
      if (slot.folder.load() >= 0) continue;
      (void)std::snprintf(slot.name, sizeof slot.name, "%s", name.c_str());
      slot.folder.store(folder);
      slot_ = &slot;
      return true;
    }
    return false;
  }
  void release() {
    if (slot_ != nullptr) slot_->folder.store(-1);
    slot_ = nullptr;
  }

 private:
  TempName* slot_ = nullptr;
};

std::string random_temp_name() {
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".tessiver-";
  for (int i = 0; i < 12; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// ---- Files -----------------------------------------------------------------

bool write_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n =
        ::pwrite(fd, data, std::min<std::size_t>(size, std::size_t{1} << 30), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

constexpr std::size_t kReadPiece = std::size_t{1} << 20;
constexpr std::size_t kReadAhead = 4;
constexpr const char* kAccessList = "system.posix_acl_access";
// File capabilities: privileges of an executable, like set-user-ID.
constexpr const char* kCapabilities = "security.capability";
// The kernel copy goes in pieces, each handed to write-back as it lands, so
// that the final flush has little left to do.
constexpr std::size_t kCopyPiece = std::size_t{64} << 20;

class PosixFile : public File {
 public:
  // A file opened for reading, or an unnamed new file.
  explicit PosixFile(Fd fd) : fd_(std::move(fd)) {}
  // A new file named `temp_name` in `folder` until it is committed.
  PosixFile(Fd fd, Fd folder, std::string temp_name) : fd_(std::move(fd)) {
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

  Status lock() override {
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return last_error();
    }
    return {};
  }

  Status identity(FileIdentity* out) override {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return last_error();
    *out = identity_from(info);
    return {};
  }

  Status read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) override {
    *got = 0;
    while (*got < size) {
      const ssize_t n = ::pread(fd_.get(), buffer + *got, size - *got, static_cast<off_t>(offset + *got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      if (n == 0) break;
      *got += static_cast<std::size_t>(n);
    }
    return {};
  }

  StreamResult stream(const ByteVisitor& visit, File* copy) override {
    StreamResult result;
    ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto* target = dynamic_cast<PosixFile*>(copy);
    if (copy != nullptr && target == nullptr) {
      result.copy = Status::error(StatusCode::failed, "not a file of this file system");
    }
    // A clone shares the blocks and costs nothing; otherwise the kernel copies
    // alongside the reading here.
    std::atomic<bool> stop{false};
    std::thread copier;
    bool copy_after = false;  // no second thread could be had
    if (target != nullptr && ::ioctl(target->fd(), FICLONE, fd_.get()) != 0) {
      try {
        copier = std::thread([&] { result.copy = copy_into(*target, stop); });
      } catch (const std::system_error&) {
        copy_after = true;
      }
    }
    if (visit) {
      result.read = read_through(visit, &result.size);
    } else {
      struct stat info {};
      result.read = ::fstat(fd_.get(), &info) == 0 ? Status() : last_error();
      result.size = static_cast<std::uint64_t>(info.st_size);
    }
    if (!result.read.ok()) stop = true;
    if (copier.joinable()) copier.join();
    if (copy_after && result.read.ok()) result.copy = copy_into(*target, stop);
    return result;
  }

  Status write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
    return write_all(fd_.get(), data, size, offset) ? Status() : last_error();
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
    // umask() only reads by setting: put it straight back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return ::fchmod(fd_.get(), 0666 & ~mask) == 0 ? Status() : last_error();
  }

  Status sync() override {
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return last_error();
    }
    return {};
  }

 private:
  // read_through() without a second thread.
  Status read_alone(const ByteVisitor& visit, std::uint64_t* size) {
    std::vector<std::uint8_t> buffer(kReadPiece);
    for (;;) {
      std::size_t got = 0;
      if (Status status = read_at(*size, buffer.data(), buffer.size(), &got); !status.ok()) return status;
      if (got == 0) return {};
      visit(buffer.data(), got);
      *size += got;
    }
  }

  // Hands the file to `visit` in order. A second thread reads ahead into a
  // ring of buffers, so that copying out of the page cache overlaps with
  // what `visit` does (hashing, which bounds the whole).
  Status read_through(const ByteVisitor& visit, std::uint64_t* size) {
    struct Slot {
      std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kReadPiece);
      std::size_t got = 0;
      bool full = false;
    };
    std::array<Slot, kReadAhead> slots;
    std::mutex mutex;
    std::condition_variable changed;
    Status read_status;
    bool done = false, stop = false;
    std::thread reader;
    const auto read_ahead = [&] {
      std::uint64_t offset = 0;
      for (std::size_t i = 0;; i = (i + 1) % slots.size()) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return !slots[i].full || stop; });
          if (stop) return;
        }
        std::size_t got = 0;
        const Status status = read_at(offset, slots[i].data.data(), kReadPiece, &got);
        {
          std::lock_guard lock(mutex);
          if (!status.ok()) read_status = status;
          done = !status.ok() || got == 0;
          slots[i].got = got;
          slots[i].full = !done;
          offset += got;
        }
        changed.notify_all();
        if (done) return;
      }
    };
    try {
      reader = std::thread(read_ahead);
    } catch (const std::system_error&) {
      return read_alone(visit, size);
    }
    for (std::size_t i = 0;; i = (i + 1) % slots.size()) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return slots[i].full || done; });
        if (!slots[i].full) break;
      }
      visit(slots[i].data.data(), slots[i].got);
      *size += slots[i].got;
      {
        std::lock_guard lock(mutex);
        slots[i].full = false;
      }
      changed.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    reader.join();
    return read_status;
  }

  // Copies this file from its start into `target` until the end, by the
  // kernel where it can and through a buffer where it cannot. Only the
  // file's data is copied: its holes stay holes, so that a sparse target
  // does not fill the disk.
  Status copy_into(PosixFile& target, const std::atomic<bool>& stop) {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return last_error();
    const off_t size = info.st_size;
    if (::ftruncate(target.fd(), size) != 0) return last_error();
    bool kernel = true;
    std::vector<std::uint8_t> buffer;
    off_t at = 0;
    while (at < size && !stop) {
      // The next stretch of data; where holes cannot be found, all is data.
      off_t data = ::lseek(fd_.get(), at, SEEK_DATA);
      if (data < 0 && errno == ENXIO) return {};  // only a hole is left
      if (data < 0) data = at;
      off_t end = ::lseek(fd_.get(), data, SEEK_HOLE);
      if (end < 0) end = size;
      end = std::min(end, size);
      while (data < end && !stop) {
        const std::size_t piece = static_cast<std::size_t>(std::min<off_t>(end - data, kCopyPiece));
        if (kernel) {
          off_t in = data, out = data;
          const ssize_t n = ::copy_file_range(fd_.get(), &in, target.fd(), &out, piece, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            kernel = false;
            continue;
          }
          if (n < 0) return last_error();
          if (n == 0) return {};  // the file shrank meanwhile
          ::sync_file_range(target.fd(), data, n, SYNC_FILE_RANGE_WRITE);
          data += n;
          continue;
        }
        if (buffer.empty()) buffer.resize(kReadPiece);
        std::size_t got = 0;
        if (Status status = read_at(static_cast<std::uint64_t>(data), buffer.data(),
                                    std::min(buffer.size(), piece), &got);
            !status.ok()) {
          return status;
        }
        if (got == 0) return {};
        if (!write_all(target.fd(), buffer.data(), got, static_cast<std::uint64_t>(data)))
          return last_error();
        data += static_cast<off_t>(got);
      }
      at = end;
    }
    return {};
  }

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
  Fd folder_;              // where temp_name_ is; held only while it is set
  std::string temp_name_;  // empty: unnamed, or committed, or not a new file
  TempNameGuard guard_;    // removes temp_name_ if a signal ends the run
};

// ---- Folders ---------------------------------------------------------------

bool unnamed_files_can_be_named() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

class PosixFolder : public Folder {
 public:
  PosixFolder(Fd fd, const PosixOptions& options) : fd_(std::move(fd)), options_(options) {}

  Status open(const std::string& leaf, std::unique_ptr<File>* file) override {
    struct stat info {};
    if (::fstatat(fd_.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return not_regular();
    Fd fd(::openat(fd_.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return errno == ELOOP ? not_regular() : last_error();
    if (::fstat(fd.get(), &info) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return not_regular();
    *file = std::make_unique<PosixFile>(std::move(fd));
    return {};
  }

  Status identity_of(const std::string& leaf, FileIdentity* out) override {
    struct stat info {};
    if (::fstatat(fd_.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    *out = identity_from(info);
    return {};
  }

  Status may_write(const std::string& leaf) override {
    return ::faccessat(fd_.get(), leaf.c_str(), W_OK, AT_EACCESS) == 0 ? Status() : last_error();
  }

  Status create_temp(std::unique_ptr<File>* file) override {
    install_signal_handlers();
    if (options_.unnamed_files && unnamed_files_can_be_named()) {
      Fd fd(::openat(fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
      if (fd.valid()) {
        *file = std::make_unique<PosixFile>(std::move(fd));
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
      *file = std::make_unique<PosixFile>(std::move(fd), std::move(folder), std::move(name));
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
    if (Status status = fresh->name_in(fd_.get()); !status.ok()) return status;
    if (copy != nullptr) {
      if (Status status = copy->name_in(fd_.get()); !status.ok()) return status;
    }
    const std::string swap = fresh->temp_name();
    if (options_.swap_names &&
        ::renameat2(fd_.get(), swap.c_str(), fd_.get(), leaf.c_str(), RENAME_EXCHANGE) == 0) {
      // `swap` now names what stood at `leaf`, which must be the file checked.
      Status status = still_checked(swap, checked);
      if (status.ok() && copy == nullptr) status = drop_privileges(old->fd());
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
      // Puts back what stood at `leaf`; `swap` then names the new file again,
      // which goes with its object. Should even that fail, `swap` keeps the
      // old file under its temporary name rather than lose it.
      if (::renameat2(fd_.get(), swap.c_str(), fd_.get(), leaf.c_str(), RENAME_EXCHANGE) != 0) {
        fresh->forget_temp_name();
      }
      return status;
    }
    const bool cannot_swap =
        !options_.swap_names || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    if (!cannot_swap) return last_error();
    if (copy == nullptr) return Status::error(StatusCode::not_supported, "names cannot be swapped here");

    // Two renames: the new file over the target, then the copy as the
    // backup. Should the second fail, the copy goes back in place of the
    // new file, with the target's own permission bits.
    if (Status status = still_checked(leaf, checked); !status.ok()) return status;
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
    auto* fresh = dynamic_cast<PosixFile*>(&fresh_file);
    if (fresh == nullptr) return Status::error(StatusCode::failed, "not a file of this file system");
    SignalsHeld held;
    if (Status status = fresh->name_in(fd_.get()); !status.ok()) return status;
    if (::renameat(fd_.get(), fresh->temp_name().c_str(), fd_.get(), leaf.c_str()) != 0) return last_error();
    fresh->forget_temp_name();
    return {};
  }

  Status move(File& file, const std::string& from, const std::string& to) override {
    FileIdentity held, named;
    if (Status status = file.identity(&held); !status.ok()) return status;
    SignalsHeld signals;
    if (Status status = identity_of(from, &named); !status.ok()) return status;
    if (!named.same_file(held)) return Status::error(StatusCode::changed, "it changed meanwhile");
    return ::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) == 0 ? Status() : last_error();
  }

  Status sync() override {
    Fd readable(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid()) return last_error();
    return ::fsync(readable.get()) == 0 ? Status() : last_error();
  }

 private:
  // Whether `name` holds the checked file as it was checked. Its status
  // change time is left out: renaming it moves that.
  Status still_checked(const std::string& name, const FileIdentity& checked) {
    FileIdentity now;
    if (Status status = identity_of(name, &now); !status.ok()) return status;
    if (now.same_file(checked) && now.size == checked.size && now.modified_ns == checked.modified_ns)
      return {};
    return Status::error(StatusCode::changed, "it changed while it was being patched");
  }

  // Takes from a kept file what makes it run with privileges: its
  // set-user-ID and set-group-ID bits and its capabilities.
  static Status drop_privileges(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return last_error();
    if ((info.st_mode & 06000) != 0 && ::fchmod(fd, info.st_mode & 01777) != 0) return last_error();
    if (::fremovexattr(fd, kCapabilities) != 0 && errno != ENODATA && errno != ENOTSUP) return last_error();
    return {};
  }

  Fd fd_;
  PosixOptions options_;
};

// ---- Resolving names -------------------------------------------------------

// More links than this on the way to one target are taken as a loop.
constexpr int kMaxLinks = 40;

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Status outside() { return Status::error(StatusCode::outside, "it leads out of the current folder"); }

class PosixFileSystem : public FileSystem {
 public:
  explicit PosixFileSystem(const PosixOptions& options) : options_(options) {}

  // Walks `name` from the current folder. The folders passed are kept open
  // in a stack, so ".." is the physical parent and never climbs above the
  // start; every step is opened without following links, and a link is
  // replaced by its text, which is walked in turn.
  Status find_target(const std::string& name, std::unique_ptr<Folder>* folder, std::string* leaf) override {
    if (name.empty() || name.front() == '/') return outside();
    std::vector<Fd> stack;
    stack.emplace_back(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!stack.back().valid()) return last_error();
    std::vector<std::string> pending = split_components(name);
    std::reverse(pending.begin(), pending.end());  // the next one last
    int links = 0;
    std::string last;
    while (!pending.empty()) {
      const std::string part = std::move(pending.back());
      pending.pop_back();
      if (part == ".") continue;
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
        std::vector<std::string> inner = split_components(text);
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
    *folder = std::make_unique<PosixFolder>(std::move(stack.back()), options_);
    *leaf = last;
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
    *folder = std::make_unique<PosixFolder>(std::move(fd), options_);
    *leaf = std::move(last);
    return {};
  }

 private:
  PosixOptions options_;
};

}  // namespace

FileSystem& system_file_system() {
  static PosixFileSystem file_system{PosixOptions{}};
  return file_system;
}

std::unique_ptr<FileSystem> make_posix_file_system(const PosixOptions& options) {
  return std::make_unique<PosixFileSystem>(options);
}

std::string unsafe_target_reason(std::string_view name) {
  if (name.empty()) return "the target name is empty";
  if (name.find('\0') != std::string_view::npos) return "the target name holds a zero byte";
  if (name.front() == '/') return "the target name is an absolute path";
  for (const std::string& part : split_components(name)) {
    if (part == "..") return "the target name leads out of this folder";
  }
  return {};
}

}  // namespace tessiver
