#include "apply/fingerprint.h"

#include <fstream>
#include <new>
#include <system_error>

namespace tessiver {

std::optional<Bytes> load_file_bytes(const std::string& name) {
  const std::filesystem::path path = path_from_bytes(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Bytes{};
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return Bytes{};
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size <= 0 || !file) return Bytes{};

  Bytes content;
  try {
    content.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  file.read(reinterpret_cast<char*>(content.data()), size);
  content.resize(static_cast<std::size_t>(file.gcount()));
  return content;
}

std::string to_hex(const unsigned char* digest, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace tessiver
