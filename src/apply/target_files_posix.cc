#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apply/target_files.h"

namespace tessiver {

namespace {

std::string last_error() { return std::strerror(errno); }

// Closes a descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports whether the close succeeded.
  bool close() {
    const int result = ::close(fd);
    fd = -1;
    return result == 0;
  }
};

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, std::size_t{1} << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool copy_contents(int from, int to, off_t size) {
  // The kernel copies without a round trip through this process where it can.
  off_t copied = 0;
  while (copied < size) {
    const ssize_t n =
        ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(size - copied), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copied == 0 &&
        (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      break;
    }
    if (n < 0) return false;
    if (n == 0) return true;  // the source shrank meanwhile
    copied += n;
  }
  if (copied >= size) return true;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) return false;
  }
}

// A new file beside `destination`, to be filled and renamed over it.
struct TempFile {
  std::string path;
  int fd = -1;
};

TempFile make_temp_beside(const std::string& destination) {
  std::string pattern = folder_of(destination) + "/.tessiver-XXXXXX";
  TempFile temp;
  temp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (temp.fd >= 0) temp.path = pattern;
  return temp;
}

// Flushes and closes the filled temporary file and renames it over
// `destination`; removes it on failure. Returns the reason, or empty.
std::string commit_temp(TempFile& temp, Fd& fd, const std::string& destination) {
  if (::fsync(fd.fd) != 0 || !fd.close() || ::rename(temp.path.c_str(), destination.c_str()) != 0) {
    std::string error = last_error();
    ::unlink(temp.path.c_str());
    return error;
  }
  sync_folder(folder_of(destination));
  return {};
}

std::string fail_temp(const TempFile& temp, std::string error) {
  ::unlink(temp.path.c_str());
  return error;
}

}  // namespace

std::string unsafe_target_reason(std::string_view name) {
  if (name.empty()) return "the target name is empty";
  if (name.find('\0') != std::string_view::npos) return "the target name holds a zero byte";
  if (name.front() == '/') return "the target name is an absolute path";
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return "the target name leads out of this folder";
    start = end + 1;
  }
  return {};
}

std::string copy_to_backup(const std::string& target, const std::string& backup) {
  Fd source(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (source.fd < 0) return last_error();
  struct stat info {};
  if (::fstat(source.fd, &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";

  TempFile temp = make_temp_beside(backup);
  if (temp.fd < 0) return last_error();
  Fd out(temp.fd);
  if (!copy_contents(source.fd, out.fd, info.st_size)) return fail_temp(temp, last_error());
  if (::fchmod(out.fd, info.st_mode & 0777) != 0) return fail_temp(temp, last_error());
  return commit_temp(temp, out, backup);
}

std::string back_up_file(const std::string& target, const std::string& backup) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  // The target is later replaced by a new file, never written in place, so a
  // second name for it keeps the original bytes without copying them. Where
  // a link cannot be made, the bytes are copied.
  const std::string folder = folder_of(backup);
  for (int attempt = 0; attempt < 100; ++attempt) {
    TempFile name = make_temp_beside(backup);
    if (name.fd < 0) return last_error();
    ::close(name.fd);
    ::unlink(name.path.c_str());
    if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, name.path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return copy_to_backup(target, backup);
    }
    if (::rename(name.path.c_str(), backup.c_str()) != 0) {
      std::string error = last_error();
      ::unlink(name.path.c_str());
      return error;
    }
    sync_folder(folder);
    return {};
  }
  return "no free temporary name";
}

void detach_backup(const std::string& target, const std::string& backup) {
  struct stat target_info {
  }, backup_info{};
  if (::stat(target.c_str(), &target_info) != 0 || ::lstat(backup.c_str(), &backup_info) != 0 ||
      target_info.st_dev != backup_info.st_dev || target_info.st_ino != backup_info.st_ino) {
    return;
  }
  if (!copy_to_backup(target, backup).empty()) ::unlink(backup.c_str());
}

std::string replace_file_contents(const std::string& target, const Bytes& content) {
  std::string path = target;
  struct stat link_info {};
  if (::lstat(target.c_str(), &link_info) != 0) return last_error();
  if (S_ISLNK(link_info.st_mode)) {
    char* resolved = ::realpath(target.c_str(), nullptr);
    if (resolved == nullptr) return last_error();
    path = resolved;
    std::free(resolved);
  }

  // Opening for writing, without creating or truncating, tells whether the
  // user may write the target before anything else is done.
  Fd existing(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (existing.fd < 0) return last_error();
  struct stat info {};
  if (::fstat(existing.fd, &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  existing.close();

  TempFile temp = make_temp_beside(path);
  if (temp.fd < 0) return last_error();
  Fd out(temp.fd);
  if (!write_all(out.fd, content.data(), content.size())) return fail_temp(temp, last_error());
  // The owner first: changing it may clear the set-user-ID bits set after it.
  // Only a privileged user may give a file away; a group the user is in will
  // do otherwise, and failing both still leaves the content right.
  if (::fchown(out.fd, info.st_uid, info.st_gid) != 0 &&
      ::fchown(out.fd, static_cast<uid_t>(-1), info.st_gid) != 0) {
  }
  if (::fchmod(out.fd, info.st_mode & 07777) != 0) return fail_temp(temp, last_error());
  return commit_temp(temp, out, path);
}

}  // namespace tessiver
