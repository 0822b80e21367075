/*
 * Gives digest lengths and hashes content held in memory by feeding it to a Sha1 piece by piece.
 * Where the pieces are cut does not change the digest, so the piece size only bounds each call.
 */
#include "crypto/digest.h"

#include <algorithm>

namespace tessiver {

namespace {

// Bounds each call into the provider, whose length may be 32 bits wide.
constexpr std::size_t kDefaultPiece = std::size_t{1} << 30;

}  // namespace

std::size_t digest_size(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::sha1 ? std::tuple_size_v<Sha1Digest> : std::tuple_size_v<Sha256Digest>;
}

std::string sha1_hex(const Bytes& content) { return sha1_hex(content, kDefaultPiece); }

std::string sha1_hex(const Bytes& content, std::size_t piece_size) {
  Sha1 hash;
  // A size of 0 would leave `done` standing still forever, so it becomes 1.
  piece_size = std::max<std::size_t>(piece_size, 1);
  for (std::size_t done = 0; done < content.size();) {
    const std::size_t piece = std::min(piece_size, content.size() - done);
    hash.update(content.data() + done, piece);
    done += piece;
  }
  Sha1Digest digest;
  return hash.finish(&digest).ok() ? to_hex(digest) : std::string();
}

}  // namespace tessiver
