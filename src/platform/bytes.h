// Byte buffers, byte strings as paths, little-endian integers and hexadecimal
// text, shared by every room.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <string>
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

// The unsigned integer stored at `p` in sizeof(T) bytes, least significant
// first, as the patch format stores every integer.
template <std::unsigned_integral T>
T load_le(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | p[i]);
  return value;
}

// `value` into the sizeof(T) bytes at `p`, least significant first: what
// load_le reads back.
template <std::unsigned_integral T>
void store_le(T value, char* p) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>(value >> (8 * i));
}

// `value` after the bytes of `out`, as store_le lays it out.
template <std::unsigned_integral T>
void append_le(std::string& out, T value) {
  char bytes[sizeof(T)];
  store_le(value, bytes);
  out.append(bytes, sizeof bytes);
}

// `value` written to `out`, as store_le lays it out.
template <std::unsigned_integral T>
void write_le(std::ostream& out, T value) {
  char bytes[sizeof(T)];
  store_le(value, bytes);
  out.write(bytes, sizeof bytes);
}

enum class HexCase { lower, upper };

// Appends two hexadecimal digits for each byte, the high half first.
inline void append_hex(std::string& out, std::span<const std::uint8_t> bytes,
                       HexCase letters = HexCase::lower) {
  const char* digits = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  for (const std::uint8_t byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
}

// `bytes` as lower-case hexadecimal text, as digests and key ids are shown.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  append_hex(text, bytes);
  return text;
}

}  // namespace tessiver
