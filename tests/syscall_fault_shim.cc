// Loaded with LD_PRELOAD into the real programs by syscall_fault_posix_test.cc.
// It stands in front of libc's file functions: each call made on a name or a
// descriptor inside one folder is counted per kind (the function, with
// "+O_TMPFILE" for an unnamed new file and "+FICLONE" for a clone), and a
// chosen call fails with a chosen errno without being done. It knows libc,
// not the programs, so it follows their file-system layer wherever it lives.
//
// Environment:
//   TESSIVER_FAULT_ROOT  the watched folder, an absolute path without links
//   TESSIVER_FAULT_LOG   a file to which each watched call appends "KIND N\n"
//   TESSIVER_FAULTS      "KIND:N:ERRNO,...": the Nth call of KIND fails with
//                        ERRNO (a number); N "*" fails every one
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each kind counts on its own, so that the numbering of a run does not
// depend on how its threads (read-ahead, kernel copy) interleave.
enum Kind {
  // The order here must match kKindNames, because a kind is used directly as the index of its name
  // and of its counter.
  k_open,
  k_open_tmpfile,
  k_openat,
  k_openat_tmpfile,
  k_dup,
  k_fstat,
  k_fstatat,
  k_stat,
  k_statx,
  k_access,
  k_faccessat,
  k_read,
  k_pread,
  k_write,
  k_pwrite,
  k_ftruncate,
  k_lseek,
  k_copy_file_range,
  k_sync_file_range,
  k_ioctl,
  k_ioctl_ficlone,
  k_fsync,
  k_fdatasync,
  k_flock,
  k_fchmod,
  k_fchmodat,
  k_fchown,
  k_fchownat,
  k_futimens,
  k_utimensat,
  k_fgetxattr,
  k_fsetxattr,
  k_flistxattr,
  k_fremovexattr,
  k_link,
  k_linkat,
  k_rename,
  k_renameat,
  k_renameat2,
  k_unlink,
  k_unlinkat,
  k_readlink,
  k_readlinkat,
  k_mkdir,
  k_mkdirat,
  // Has to stay last: its value is the number of kinds, and it sizes both kKindNames and counts.
  k_kinds
};

// These are the names used in TESSIVER_FAULTS and in the log. A new kind needs its name at the
// same position; a name left out at the end would be a null pointer, which kind_named would hand
// to strlen.
constexpr const char* kKindNames[k_kinds] = {
    "open",
    "open+O_TMPFILE",
    "openat",
    "openat+O_TMPFILE",
    "dup",
    "fstat",
    "fstatat",
    "stat",
    "statx",
    "access",
    "faccessat",
    "read",
    "pread",
    "write",
    "pwrite",
    "ftruncate",
    "lseek",
    "copy_file_range",
    "sync_file_range",
    "ioctl",
    "ioctl+FICLONE",
    "fsync",
    "fdatasync",
    "flock",
    "fchmod",
    "fchmodat",
    "fchown",
    "fchownat",
    "futimens",
    "utimensat",
    "fgetxattr",
    "fsetxattr",
    "flistxattr",
    "fremovexattr",
    "link",
    "linkat",
    "rename",
    "renameat",
    "renameat2",
    "unlink",
    "unlinkat",
    "readlink",
    "readlinkat",
    "mkdir",
    "mkdirat",
};

// One entry of TESSIVER_FAULTS. The numbering starts at 1, which leaves 0 free to stand for "*".
struct Fault {
  int kind = -1;
  long nth = 0;  // 0: every call
  int error = 0;
};

// read_settings stops reading the list once it has accepted this many entries.
constexpr int kMaxFaults = 16;
// Descriptors are indexes into watched_fds, so one numbered 65536 or higher is treated as not
// watched.
constexpr int kMaxFds = 1 << 16;

// What the environment asks for, read once. The defaults make the shim a plain pass-through: a
// root length of 0 means nothing is watched, and a log of -1 means nothing is written.
struct Settings {
  char root[PATH_MAX] = {};
  std::size_t root_length = 0;
  int log = -1;
  Fault faults[kMaxFaults];
  int fault_count = 0;
};

// Both arrays have static storage and so start as zero and false, before any wrapper can be
// called. They are atomic because the program's threads call the wrappers at the same time.
std::atomic<long> counts[k_kinds];
std::atomic<bool> watched_fds[kMaxFds];

// RTLD_NEXT looks for the name in the libraries after this one, which is how a wrapper reaches the
// function it stands in front of. Calling the name directly would enter the wrapper again.
template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Declares real_NAME with the exact type of the wrapped function. The static makes the lookup
// happen once for each place of use, on the first pass through it.
#define REAL(name) static const auto real_##name = real<decltype(&::name)>(#name)

// The text is a slice of a longer string and does not end at `length`, so the lengths are compared
// first. Without that, the 4 characters of "open" would also match the start of "openat" and
// "open+O_TMPFILE". Returns -1 for an unknown name.
int kind_named(const char* text, std::size_t length) {
  for (int kind = 0; kind < k_kinds; ++kind) {
    if (std::strlen(kKindNames[kind]) == length && std::strncmp(kKindNames[kind], text, length) == 0)
      return kind;
  }
  return -1;
}

// Parses the environment into a Settings. It must not call any wrapper of this shim: a wrapper may
// ask for settings(), which is still being initialized while this runs.
Settings read_settings() {
  Settings settings;
  if (const char* root = std::getenv("TESSIVER_FAULT_ROOT"); root != nullptr) {
    std::snprintf(settings.root, sizeof settings.root, "%s", root);
    settings.root_length = std::strlen(settings.root);
  }
  if (const char* log = std::getenv("TESSIVER_FAULT_LOG"); log != nullptr) {
    // The real open is used, since the wrapper would go through under_root back into settings().
    // It also leaves the log's descriptor unmarked. O_APPEND lets several processes add to one
    // log, and O_CLOEXEC keeps the descriptor from leaking into programs that are started.
    REAL(open);
    settings.log = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  const char* next = std::getenv("TESSIVER_FAULTS");
  // Each round takes one entry up to the next comma. For "write:3:28,fsync:*:5" the first gives
  // kind write, nth 3 and error 28, the second kind fsync, nth 0 and error 5.
  while (next != nullptr && *next != '\0' && settings.fault_count < kMaxFaults) {
    const char* end = std::strchr(next, ',');
    if (end == nullptr) end = next + std::strlen(next);
    const char* colon =
        static_cast<const char*>(std::memchr(next, ':', static_cast<std::size_t>(end - next)));
    // An entry without a colon is passed over.
    if (colon != nullptr) {
      Fault& fault = settings.faults[settings.fault_count];
      fault.kind = kind_named(next, static_cast<std::size_t>(colon - next));
      char* after = nullptr;
      fault.nth = colon[1] == '*' ? 0 : std::strtol(colon + 1, &after, 10);
      // strchr does not stop at the comma, so the colon it finds may belong to a later entry; the
      // check against `end` rejects that one. "write:2,read:1:5" therefore fails the second write
      // with EIO, the errno for an entry that names none.
      const char* error = std::strchr(colon + 1, ':');
      fault.error =
          error != nullptr && error < end ? static_cast<int>(std::strtol(error + 1, nullptr, 10)) : EIO;
      // An entry with an unknown kind does not advance the count, so the next entry overwrites its
      // slot.
      if (fault.kind >= 0) ++settings.fault_count;
    }
    // Steps over the comma, or stays on the terminating null, which ends the loop.
    next = *end == ',' ? end + 1 : end;
  }
  return settings;
}

// Read on first use rather than in a global's initializer, because other libraries may call the
// wrappers before this one's initializers have run. The language makes this first initialization
// happen once even when threads race for it.
const Settings& settings() {
  static const Settings read = read_settings();
  return read;
}

// The range check also answers for AT_FDCWD and for the -1 of a failed open, which are negative
// and never watched.
bool is_watched(int fd) { return fd >= 0 && fd < kMaxFds && watched_fds[fd].load(); }

// Numbers outside the table are ignored, in line with is_watched, which reports them as not
// watched.
void set_watched(int fd, bool watched) {
  if (fd >= 0 && fd < kMaxFds) watched_fds[fd].store(watched);
}

// Whether `path`, taken from `dirfd`, lies in the watched folder (no path,
// or an empty one: `dirfd` itself). Names are compared as text, with "."
// and ".." taken away; the tests' folders hold no links that lead out.
bool under_root(int dirfd, const char* path) {
  const Settings& s = settings();
  // Without this, a root of length 0 would match as a prefix of any path.
  if (s.root_length == 0) return false;
  // A relative name takes the state of the folder descriptor it starts from, so the folder has to
  // have been opened through a wrapper that marked it. An empty path ends up here too, as its
  // first character is not a slash.
  if (path == nullptr || (path[0] != '/' && dirfd != AT_FDCWD)) return is_watched(dirfd);
  // A name such as "/proc/self/fd/7" stands for an open descriptor, and as text it lies outside
  // the root. The number after the prefix is read, and the state of descriptor 7 decides.
  static constexpr char kOwnFds[] = "/proc/self/fd/";
  if (std::strncmp(path, kOwnFds, sizeof kOwnFds - 1) == 0) {
    return is_watched(static_cast<int>(std::strtol(path + sizeof kOwnFds - 1, nullptr, 10)));
  }
  // Twice PATH_MAX leaves room for the current folder, a slash and a relative path.
  char full[2 * PATH_MAX];
  if (path[0] == '/') {
    std::snprintf(full, sizeof full, "%s", path);
  } else {
    char cwd[PATH_MAX];
    // With no current folder to start from, the name cannot be placed, so the call goes through
    // uncounted.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    std::snprintf(full, sizeof full, "%s/%s", cwd, path);
  }
  // Lexically normal: drop "." parts, let ".." take the part before it.
  char normal[sizeof full];
  // Between rounds, normal holds either nothing or parts that each begin with a slash, with none
  // at the end. "/tmp/t/./a/../b" grows to "/tmp/t/a", falls back to "/tmp/t" at the "..", and
  // ends as "/tmp/t/b".
  std::size_t length = 0;
  for (const char* part = full; *part != '\0';) {
    while (*part == '/') ++part;
    const char* end = part;
    while (*end != '\0' && *end != '/') ++end;
    const auto size = static_cast<std::size_t>(end - part);
    if (size == 0 || (size == 1 && part[0] == '.')) {
    } else if (size == 2 && part[0] == '.' && part[1] == '.') {
      while (length > 0 && normal[length - 1] != '/') --length;
      // The loop above stops just after the slash, which has to go as well. At the top, length is
      // already 0 and ".." changes nothing, as in a real file system.
      if (length > 0) --length;
    } else {
      normal[length++] = '/';
      std::memcpy(normal + length, part, size);
      length += size;
    }
    part = end;
  }
  normal[length] = '\0';
  // The character after the prefix must end the path or the part; otherwise a root of "/tmp/t"
  // would also claim "/tmp/test". The root itself is not normalized, so it has to be given in
  // normal form, without a trailing slash.
  return std::strncmp(normal, s.root, s.root_length) == 0 &&
         (normal[s.root_length] == '\0' || normal[s.root_length] == '/');
}

// Counts a watched call of `kind`; returns the errno it is to fail with, or 0.
int fault_for(int kind) {
  const Settings& s = settings();
  // The increment and the read are one atomic step, so two threads never get the same number for a
  // kind.
  const long nth = ++counts[kind];
  int error = 0;
  // The loop does not stop at a match, so the last matching entry wins: with
  // "write:*:5,write:2:28" the second write fails with 28 and the others with 5.
  for (int i = 0; i < s.fault_count; ++i) {
    if (s.faults[i].kind == kind && (s.faults[i].nth == 0 || s.faults[i].nth == nth))
      error = s.faults[i].error;
  }
  if (s.log >= 0) {
    // The wrapper's write is avoided here, so that logging cannot count itself.
    REAL(write);
    char line[96];
    // The whole line goes out in a single append, which keeps lines of different threads apart. A
    // call that is made to fail is logged with a suffix, as in "write 2 failed".
    const int size =
        std::snprintf(line, sizeof line, "%s %ld%s\n", kKindNames[kind], nth, error ? " failed" : "");
    if (size > 0) (void)real_write(s.log, line, static_cast<std::size_t>(size));
  }
  return error;
}

// Fails the call of `kind` if it is watched and chosen: sets errno and
// makes the wrapper return `failed`.
#define MAYBE_FAIL(watched, kind, failed)  \
  do {                                     \
    if (watched) {                         \
      if (const int e = fault_for(kind)) { \
        errno = e;                         \
        return failed;                     \
      }                                    \
    }                                      \
  } while (false)

// O_TMPFILE contains the bit of O_DIRECTORY, so all its bits are compared; a plain test for
// nonzero would take an ordinary folder open for an unnamed file.
bool is_tmpfile(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

// open and openat are passed a mode only in these two cases. Reading the variable argument in
// other cases would be undefined.
bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || is_tmpfile(flags); }

// Records the state for a new descriptor and passes it on. False is stored as well as true,
// because the kernel reuses numbers and an old mark must not stick to an unrelated file.
int opened(int fd, bool watched) {
  if (fd >= 0) set_watched(fd, watched);
  return fd;
}

// Common path of the open wrappers and of SYS_openat. `at` selects only the kind to count; the
// real call is openat in both cases, since AT_FDCWD gives it the meaning of open. A chosen fault
// returns before the real call, so no file is created or truncated.
int open_at(int dirfd, const char* path, int flags, mode_t mode, bool at) {
  REAL(openat);
  const bool watched = under_root(dirfd, path);
  const int kind =
      at ? (is_tmpfile(flags) ? k_openat_tmpfile : k_openat) : (is_tmpfile(flags) ? k_open_tmpfile : k_open);
  MAYBE_FAIL(watched, kind, -1);
  return opened(real_openat(dirfd, path, flags, mode), watched);
}

}  // namespace

// ---- Names and descriptors -------------------------------------------------

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_at(AT_FDCWD, path, flags, mode, false);
}

// Programs built with 64-bit file offsets may be linked to the names ending in 64. Here and below
// these count as the same kind as the plain name, so a fault list need not know which one a
// program uses.
int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_at(AT_FDCWD, path, flags, mode, false);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_at(dirfd, path, flags, mode, true);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_at(dirfd, path, flags, mode, true);
}

// The mark is cleared before the real close. Once the number is free, another thread may be given
// it by an open, and clearing afterwards could wipe out that thread's fresh mark. Closing is
// neither counted nor failed.
int close(int fd) {
  REAL(close);
  set_watched(fd, false);
  return real_close(fd);
}

// The copy inherits the mark, so calls made through either descriptor are counted.
int dup(int fd) noexcept {
  REAL(dup);
  MAYBE_FAIL(is_watched(fd), k_dup, -1);
  return opened(real_dup(fd), is_watched(fd));
}

// Not counted, but tracked: `to` now refers to another file and takes over the state of `fd`,
// watched or not. If the real call fails, the state of `to` is left as it was.
int dup2(int fd, int to) noexcept {
  REAL(dup2);
  return opened(real_dup2(fd, to), is_watched(fd));
}

int dup3(int fd, int to, int flags) noexcept {
  REAL(dup3);
  return opened(real_dup3(fd, to, flags), is_watched(fd));
}

// ---- Looking at files ------------------------------------------------------

int fstat(int fd, struct stat* info) noexcept {
  REAL(fstat);
  MAYBE_FAIL(is_watched(fd), k_fstat, -1);
  return real_fstat(fd, info);
}

int fstat64(int fd, struct stat64* info) noexcept {
  REAL(fstat64);
  MAYBE_FAIL(is_watched(fd), k_fstat, -1);
  return real_fstat64(fd, info);
}

// With an empty path and AT_EMPTY_PATH the call looks at `dirfd` itself, and under_root then
// answers with that descriptor's mark.
int fstatat(int dirfd, const char* path, struct stat* info, int flags) noexcept {
  REAL(fstatat);
  MAYBE_FAIL(under_root(dirfd, path), k_fstatat, -1);
  return real_fstatat(dirfd, path, info, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* info, int flags) noexcept {
  REAL(fstatat64);
  MAYBE_FAIL(under_root(dirfd, path), k_fstatat, -1);
  return real_fstatat64(dirfd, path, info, flags);
}

int stat(const char* path, struct stat* info) noexcept {
  REAL(stat);
  MAYBE_FAIL(under_root(AT_FDCWD, path), k_stat, -1);
  return real_stat(path, info);
}

// Shares its counter with stat, so "stat:2" means the second call of the two taken together.
int lstat(const char* path, struct stat* info) noexcept {
  REAL(lstat);
  MAYBE_FAIL(under_root(AT_FDCWD, path), k_stat, -1);
  return real_lstat(path, info);
}

// Also reached from syscall() below, so both routes share one numbering.
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* info) noexcept {
  REAL(statx);
  MAYBE_FAIL(under_root(dirfd, path), k_statx, -1);
  return real_statx(dirfd, path, flags, mask, info);
}

int access(const char* path, int mode) noexcept {
  REAL(access);
  MAYBE_FAIL(under_root(AT_FDCWD, path), k_access, -1);
  return real_access(path, mode);
}

int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
  REAL(faccessat);
  MAYBE_FAIL(under_root(dirfd, path), k_faccessat, -1);
  return real_faccessat(dirfd, path, mode, flags);
}

ssize_t readlink(const char* path, char* text, size_t size) noexcept {
  REAL(readlink);
  MAYBE_FAIL(under_root(AT_FDCWD, path), k_readlink, -1);
  return real_readlink(path, text, size);
}

ssize_t readlinkat(int dirfd, const char* path, char* text, size_t size) noexcept {
  REAL(readlinkat);
  MAYBE_FAIL(under_root(dirfd, path), k_readlinkat, -1);
  return real_readlinkat(dirfd, path, text, size);
}

// ---- Contents --------------------------------------------------------------

ssize_t read(int fd, void* buffer, size_t size) {
  REAL(read);
  // The failure comes before the real call, so the file position and the caller's buffer are
  // untouched.
  MAYBE_FAIL(is_watched(fd), k_read, -1);
  return real_read(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  REAL(pread);
  MAYBE_FAIL(is_watched(fd), k_pread, -1);
  return real_pread(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  REAL(pread64);
  MAYBE_FAIL(is_watched(fd), k_pread, -1);
  return real_pread64(fd, buffer, size, offset);
}

// A chosen write fails whole, with none of its bytes written; a short write cannot be asked for.
ssize_t write(int fd, const void* data, size_t size) {
  REAL(write);
  MAYBE_FAIL(is_watched(fd), k_write, -1);
  return real_write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  REAL(pwrite);
  MAYBE_FAIL(is_watched(fd), k_pwrite, -1);
  return real_pwrite(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  REAL(pwrite64);
  MAYBE_FAIL(is_watched(fd), k_pwrite, -1);
  return real_pwrite64(fd, data, size, offset);
}

int ftruncate(int fd, off_t size) noexcept {
  REAL(ftruncate);
  MAYBE_FAIL(is_watched(fd), k_ftruncate, -1);
  return real_ftruncate(fd, size);
}

int ftruncate64(int fd, off64_t size) noexcept {
  REAL(ftruncate64);
  MAYBE_FAIL(is_watched(fd), k_ftruncate, -1);
  return real_ftruncate64(fd, size);
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
  REAL(lseek);
  MAYBE_FAIL(is_watched(fd), k_lseek, -1);
  return real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
  REAL(lseek64);
  MAYBE_FAIL(is_watched(fd), k_lseek, -1);
  return real_lseek64(fd, offset, whence);
}

// One watched end is enough, and a copy within the folder still counts once. A chosen failure
// leaves both offsets where they were.
ssize_t copy_file_range(int from, off64_t* from_offset, int to, off64_t* to_offset, size_t size,
                        unsigned int flags) {
  REAL(copy_file_range);
  MAYBE_FAIL(is_watched(from) || is_watched(to), k_copy_file_range, -1);
  return real_copy_file_range(from, from_offset, to, to_offset, size, flags);
}

int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
  REAL(sync_file_range);
  MAYBE_FAIL(is_watched(fd), k_sync_file_range, -1);
  return real_sync_file_range(fd, offset, size, flags);
}

// The optional argument is fetched as a pointer and handed on unread. A clone counts only as
// "ioctl+FICLONE", so a fault on "ioctl" leaves it alone. For a clone, `fd` is the destination,
// and its mark alone decides.
int ioctl(int fd, unsigned long request, ...) noexcept {
  REAL(ioctl);
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  MAYBE_FAIL(is_watched(fd), request == FICLONE ? k_ioctl_ficlone : k_ioctl, -1);
  return real_ioctl(fd, request, argument);
}

// A chosen failure skips the real sync as well, so the data has not been forced to disk by this
// call.
int fsync(int fd) {
  REAL(fsync);
  MAYBE_FAIL(is_watched(fd), k_fsync, -1);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  MAYBE_FAIL(is_watched(fd), k_fdatasync, -1);
  return real_fdatasync(fd);
}

int flock(int fd, int operation) noexcept {
  REAL(flock);
  MAYBE_FAIL(is_watched(fd), k_flock, -1);
  return real_flock(fd, operation);
}

// ---- Metadata --------------------------------------------------------------

int fchmod(int fd, mode_t mode) noexcept {
  REAL(fchmod);
  MAYBE_FAIL(is_watched(fd), k_fchmod, -1);
  return real_fchmod(fd, mode);
}

// The wrappers that take a folder and a name ask under_root, while those that take only a
// descriptor ask is_watched, which needs no text comparison.
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) noexcept {
  REAL(fchmodat);
  MAYBE_FAIL(under_root(dirfd, path), k_fchmodat, -1);
  return real_fchmodat(dirfd, path, mode, flags);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept {
  REAL(fchown);
  MAYBE_FAIL(is_watched(fd), k_fchown, -1);
  return real_fchown(fd, owner, group);
}

int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) noexcept {
  REAL(fchownat);
  MAYBE_FAIL(under_root(dirfd, path), k_fchownat, -1);
  return real_fchownat(dirfd, path, owner, group, flags);
}

int futimens(int fd, const struct timespec times[2]) noexcept {
  REAL(futimens);
  MAYBE_FAIL(is_watched(fd), k_futimens, -1);
  return real_futimens(fd, times);
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) noexcept {
  REAL(utimensat);
  MAYBE_FAIL(under_root(dirfd, path), k_utimensat, -1);
  return real_utimensat(dirfd, path, times, flags);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) noexcept {
  REAL(fgetxattr);
  MAYBE_FAIL(is_watched(fd), k_fgetxattr, -1);
  return real_fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  REAL(fsetxattr);
  MAYBE_FAIL(is_watched(fd), k_fsetxattr, -1);
  return real_fsetxattr(fd, name, value, size, flags);
}

ssize_t flistxattr(int fd, char* names, size_t size) noexcept {
  REAL(flistxattr);
  MAYBE_FAIL(is_watched(fd), k_flistxattr, -1);
  return real_flistxattr(fd, names, size);
}

int fremovexattr(int fd, const char* name) noexcept {
  REAL(fremovexattr);
  MAYBE_FAIL(is_watched(fd), k_fremovexattr, -1);
  return real_fremovexattr(fd, name);
}

// ---- Names -----------------------------------------------------------------

int link(const char* from, const char* to) noexcept {
  REAL(link);
  MAYBE_FAIL(under_root(AT_FDCWD, from) || under_root(AT_FDCWD, to), k_link, -1);
  return real_link(from, to);
}

// An unnamed file can be given its name by linking from "/proc/self/fd/N", which under_root
// resolves through the descriptor's mark.
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  REAL(linkat);
  MAYBE_FAIL(under_root(from_dir, from) || under_root(to_dir, to), k_linkat, -1);
  return real_linkat(from_dir, from, to_dir, to, flags);
}

// Moves into the folder and out of it are watched as well as those within it. On a chosen failure
// both names stay as they were.
int rename(const char* from, const char* to) noexcept {
  REAL(rename);
  MAYBE_FAIL(under_root(AT_FDCWD, from) || under_root(AT_FDCWD, to), k_rename, -1);
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  REAL(renameat);
  MAYBE_FAIL(under_root(from_dir, from) || under_root(to_dir, to), k_renameat, -1);
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  REAL(renameat2);
  MAYBE_FAIL(under_root(from_dir, from) || under_root(to_dir, to), k_renameat2, -1);
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) noexcept {
  REAL(unlink);
  MAYBE_FAIL(under_root(AT_FDCWD, path), k_unlink, -1);
  return real_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  REAL(unlinkat);
  MAYBE_FAIL(under_root(dirfd, path), k_unlinkat, -1);
  return real_unlinkat(dirfd, path, flags);
}

int mkdir(const char* path, mode_t mode) noexcept {
  REAL(mkdir);
  MAYBE_FAIL(under_root(AT_FDCWD, path), k_mkdir, -1);
  return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  REAL(mkdirat);
  MAYBE_FAIL(under_root(dirfd, path), k_mkdirat, -1);
  return real_mkdirat(dirfd, path, mode);
}

// The calls that code may make through syscall() where libc had no wrapper
// yet go the same way as their wrappers.
long syscall(long number, ...) noexcept {
  REAL(syscall);
  va_list args;
  va_start(args, number);
  // Six is the largest number of arguments a Linux system call takes; which of them mean anything
  // depends on `number`.
  long a[6];
  for (long& argument : a) argument = va_arg(args, long);
  va_end(args);
  // The cases call this file's own wrappers, which keep the convention of syscall(): -1 with the
  // reason in errno.
  switch (number) {
    case SYS_renameat2:
      return renameat2(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]), static_cast<int>(a[2]),
                       reinterpret_cast<const char*>(a[3]), static_cast<unsigned int>(a[4]));
    case SYS_copy_file_range:
      return copy_file_range(static_cast<int>(a[0]), reinterpret_cast<off64_t*>(a[1]), static_cast<int>(a[2]),
                             reinterpret_cast<off64_t*>(a[3]), static_cast<size_t>(a[4]),
                             static_cast<unsigned int>(a[5]));
    case SYS_statx:
      return statx(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]), static_cast<int>(a[2]),
                   static_cast<unsigned int>(a[3]), reinterpret_cast<struct statx*>(a[4]));
    // open_at is called directly because the mode is already at hand; the true makes it count as
    // "openat".
    case SYS_openat:
      return open_at(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]), static_cast<int>(a[2]),
                     static_cast<mode_t>(a[3]), true);
    // Other numbers go straight on, uncounted, even where a wrapper above exists for the same
    // operation.
    default:
      return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
}

}  // extern "C"
