// ECDSA over P-256 with SHA-256: public keys read from PEM, verification, and
// the maker's key generation and signing, through the platform's provider
// (crypto_openssl.cc, crypto_win32.cc).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/digest.h"
#include "platform/status.h"

namespace tessiver {

using KeyId = Sha256Digest;                          // SHA-256 of the key's DER SubjectPublicKeyInfo
using P256Signature = std::array<std::uint8_t, 64>;  // r and s, 32 big-endian bytes each

struct PublicKey {
  KeyId id{};
  std::string der;  // SubjectPublicKeyInfo
};

// Every "PUBLIC KEY" block of PEM text, appended to `keys`. A block that is not
// a P-256 key, or text with no block, fails with its reason; `keys` then holds
// the keys before it.
Status read_public_keys(std::string_view pem, std::vector<PublicKey>* keys);

// The key whose DER SubjectPublicKeyInfo is `der`, with its id.
Status public_key_of(std::string der, PublicKey* key);

std::string key_id_hex(const KeyId& id);

// The DER SubjectPublicKeyInfo of one PEM "PUBLIC KEY" block when it is a
// P-256 key.
Status p256_key_from_pem(std::string_view pem_block, std::string* der);

// Whether `signature` is the signature of `digest` by the P-256 key `der`.
bool verify_p256(const std::string& der, const Sha256Digest& digest, const P256Signature& signature);

// Whether this platform's build makes keys and signs.
bool can_sign();

struct KeyPair {
  std::string private_pem;  // PKCS #8
  std::string public_pem;
};
Status generate_p256_key(KeyPair* pair);

// Signs `digest` with the P-256 private key in `private_pem`; `signer` gets
// its public key.
Status sign_p256(std::string_view private_pem, const Sha256Digest& digest, P256Signature* signature,
                 PublicKey* signer);

}  // namespace tessiver
