// Byte buffers and byte strings as paths, shared by every room.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tessiver {

// Leaves new elements uninitialised, so that a buffer sized for a read is not
// first filled with zeros: a gigabyte target is then written to memory once.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// A byte string as a path: unchanged where paths are bytes, read as UTF-8
// where they are wide.
inline std::filesystem::path path_from_bytes(std::string_view bytes) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tessiver
