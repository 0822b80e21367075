/*
 * Finds the PEM public key blocks in a text and turns each into a PublicKey. The platform's
 * p256_key_from_pem gives the DER, and public_key_of takes its SHA-256 as the id, so equal DER
 * means equal id.
 */
#include "crypto/ecdsa.h"

namespace tessiver {

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";

}  // namespace

Status public_key_of(std::string der, PublicKey* key) {
  Sha256 hash;
  hash.update(reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
  if (!hash.finish(&key->id).ok()) return Status::failed("the key id could not be made");
  key->der = std::move(der);
  return {};
}

Status read_public_keys(std::string_view pem, std::vector<PublicKey>* keys) {
  // New keys are added after those already in `keys`; messages number only the new ones, from 1.
  // Keys read before a bad block stay in the vector.
  const std::size_t first = keys->size();
  for (std::size_t at = pem.find(kPemBegin); at != std::string_view::npos; at = pem.find(kPemBegin, at)) {
    const std::size_t end = pem.find(kPemEnd, at);
    if (end == std::string_view::npos) return Status::failed("a public key block has no end line");
    const std::string_view block = pem.substr(at, end + kPemEnd.size() - at);
    // The next search starts after this block; text between blocks is skipped.
    at = end + kPemEnd.size();
    std::string der;
    PublicKey key;
    if (!p256_key_from_pem(block, &der).ok() || !public_key_of(std::move(der), &key).ok()) {
      return Status::failed("public key " + std::to_string(keys->size() - first + 1) +
                            " is not an ECDSA P-256 key");
    }
    keys->push_back(std::move(key));
  }
  if (keys->size() == first) return Status::failed("no public key");
  return {};
}

std::string key_id_hex(const KeyId& id) { return to_hex(id); }

}  // namespace tessiver
