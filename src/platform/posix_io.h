// Descriptors and their errors, shared by the POSIX platform files.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/status.h"

namespace tessiver {

inline Status error_from(int code) {
  const StatusCode kind = code == ENOENT || code == ENOTDIR ? StatusCode::not_found : StatusCode::failed;
  return Status::error(kind, std::strerror(code));
}

inline Status last_error() { return error_from(errno); }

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
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads up to `size` bytes at `offset`; `*got` is less only at the end.
inline Status read_fully_at(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t size,
                            std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const ssize_t n = ::pread(fd, buffer + *got, size - *got, static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes all of `data` at `offset`; false, with errno set, on failure.
inline bool write_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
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

}  // namespace tessiver
