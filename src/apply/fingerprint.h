// The SHA-1 fingerprint of a target.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/bytes.h"

namespace tessiver {

// The SHA-1 digest of `content` as 40 lower-case hexadecimal characters, or an
// empty text when no digest could be made.
std::string sha1_hex(const Bytes& content);

// The same digest fed to the provider in pieces of at most `piece_size` bytes.
std::string sha1_hex(const Bytes& content, std::size_t piece_size);

// An incremental SHA-1 digest through the platform's provider. A provider
// failure at any step gives an empty text from finish_hex().
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(const std::uint8_t* data, std::size_t size);
  // The digest of everything given so far; the object is done with after it.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes `digest` as two lower-case hexadecimal digits per byte.
std::string to_hex(const unsigned char* digest, std::size_t size);

}  // namespace tessiver
