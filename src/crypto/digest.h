// SHA-1, the fingerprint of a target, and SHA-256, which signatures sign,
// through the platform's provider (crypto_openssl.cc, crypto_win32.cc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/bytes.h"
#include "platform/status.h"

namespace tessiver {

enum class HashAlgorithm { sha1, sha256 };

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// The number of bytes of a digest of `algorithm`.
std::size_t digest_size(HashAlgorithm algorithm);

// An incremental digest. A provider failure at any step is kept and reported
// by finish(); the object is done with after finish().
class Hash {
 public:
  explicit Hash(HashAlgorithm algorithm);
  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void update(const std::uint8_t* data, std::size_t size);
  // Writes the digest of everything given so far to `digest`, which must be
  // digest_size() bytes long.
  Status finish(std::span<std::uint8_t> digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A Hash whose algorithm and digest type are fixed: Sha1 and Sha256.
template <HashAlgorithm kAlgorithm, typename DigestType>
class FixedHash {
 public:
  using Digest = DigestType;
  void update(const std::uint8_t* data, std::size_t size) { hash_.update(data, size); }
  Status finish(Digest* digest) { return hash_.finish(*digest); }

 private:
  Hash hash_{kAlgorithm};
};
using Sha1 = FixedHash<HashAlgorithm::sha1, Sha1Digest>;
using Sha256 = FixedHash<HashAlgorithm::sha256, Sha256Digest>;

// The SHA-1 digest of `content` as 40 lower-case hexadecimal characters, or an
// empty text when no digest could be made.
std::string sha1_hex(const Bytes& content);

// The same digest fed to the provider in pieces of at most `piece_size` bytes.
std::string sha1_hex(const Bytes& content, std::size_t piece_size);

}  // namespace tessiver
