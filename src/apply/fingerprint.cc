/*
 * Turns content held in memory into hexadecimal SHA-1 text by feeding Sha1 bounded pieces in
 * order; the piece size does not change the digest.
 */
#include "apply/fingerprint.h"

#include <algorithm>

namespace tessiver {

namespace {

// Bounds each call into the provider, whose length may be 32 bits wide.
constexpr std::size_t kDefaultPiece = std::size_t{1} << 30;

}  // namespace

std::string sha1_hex(const Bytes& content) { return sha1_hex(content, kDefaultPiece); }

std::string sha1_hex(const Bytes& content, std::size_t piece_size) {
  Sha1 digest;
  // A piece size of 0 would never advance the loop below.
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
    // The high half comes first: 0x2f gives "2", then "f", and leading zeros are kept.
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace tessiver
