#include "apply/fingerprint.h"

#include <algorithm>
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

namespace {

// Bounds each call into the provider, whose length may be 32 bits wide.
constexpr std::size_t kDefaultPiece = std::size_t{1} << 30;

}  // namespace

std::string sha1_hex(const Bytes& content) { return sha1_hex(content, kDefaultPiece); }

std::string sha1_hex(const Bytes& content, std::size_t piece_size) {
  Sha1 digest;
  piece_size = std::max<std::size_t>(piece_size, 1);
  for (std::size_t done = 0; done < content.size();) {
    const std::size_t piece = std::min(piece_size, content.size() - done);
    digest.update(content.data() + done, piece);
    done += piece;
  }
  return digest.finish_hex();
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
