// Signed patch files: the trailer after the last entry, the public keys a
// build trusts, and the check that a patch was signed by one of them.
// docs/patch-format.md describes the trailer's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patchfile/patch_file.h"

namespace tessiver {

inline constexpr std::string_view kTrailerMagic{"TSV-SIGN", 8};
// ECDSA over P-256 with SHA-256, the signature stored as r then s.
inline constexpr std::uint32_t kEcdsaP256Sha256 = 1;
inline constexpr std::size_t kTrailerBytes = 8 + 4 + 32 + 64;

using Digest = std::array<std::uint8_t, 32>;         // SHA-256
using KeyId = Digest;                                // SHA-256 of the key's DER SubjectPublicKeyInfo
using P256Signature = std::array<std::uint8_t, 64>;  // r and s, 32 big-endian bytes each

struct SignatureTrailer {
  std::uint32_t algorithm = kEcdsaP256Sha256;
  KeyId key_id{};
  P256Signature signature{};
};

struct TrailerRead {
  enum State { none, damaged, present } state = none;
  SignatureTrailer trailer;  // when present
  std::string reason;        // when damaged
};

// Reads the bytes that follow the last entry, all of them: none at all is an
// unsigned patch; anything but one whole trailer is damaged.
TrailerRead parse_trailer(const std::uint8_t* data, std::size_t size);
std::string encode_trailer(const SignatureTrailer& trailer);

// Reads what follows the entries of `patch`, which check_entries() passed,
// and returns the stream to the first entry.
TrailerRead read_trailer(OpenPatch& patch);

struct PublicKey {
  KeyId id{};
  std::string der;  // SubjectPublicKeyInfo
};

// The keys a run checks signatures against. With `required`, a patch that no
// key in `keys` signed is refused; an empty `keys` then refuses every patch.
struct Trust {
  bool required = false;
  std::vector<PublicKey> keys;
};

// The keys of the build setting TESSIVER_TRUSTED_KEYS; not required when the
// setting is empty.
const Trust& build_trust();

// Every "PUBLIC KEY" block of PEM text. A block that is not a P-256 key, or
// text with no block, leaves its reason in `error`.
std::vector<PublicKey> read_public_keys(std::string_view pem, std::string* error);

enum class SignatureStatus {
  unsigned_patch,  // nothing follows the last entry
  damaged,         // the header, an entry or the trailer does not read
  untrusted_key,   // signed, by a key not among those given
  bad_signature,   // by a given key, but the signature does not verify
  verified,
  unreadable,  // the file could not be read to the end
};

struct SignatureCheck {
  SignatureStatus status = SignatureStatus::unsigned_patch;
  std::optional<KeyId> key_id;  // whenever a whole trailer was read
  std::string reason;           // for damaged and unreadable
};

// Finds the trailer of `patch` and, when `keys` holds its key, hashes every
// byte before the trailer in one pass and verifies the signature. Returns
// the stream to the first entry.
SignatureCheck check_signature(OpenPatch& patch, const std::vector<PublicKey>& keys);

// False when `trust` requires a signature and `patch` has none that verifies
// by one of its keys.
bool is_trusted(OpenPatch& patch, const Trust& trust);

// The one line that refuses a patch is_trusted() turned down.
inline constexpr std::string_view kNotTrustedMessage = "Patch file is not signed by a trusted key.";

std::string key_id_hex(const KeyId& id);
std::string_view signature_status_name(SignatureStatus status);

// The platform's cryptography (signature_openssl.cc, signature_win32.cc).

// An incremental SHA-256. A provider failure gives false from finish().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::uint8_t* data, std::size_t size);
  bool finish(Digest* digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The DER SubjectPublicKeyInfo of one PEM "PUBLIC KEY" block when it is a
// P-256 key; nothing otherwise.
std::optional<std::string> p256_key_from_pem(std::string_view pem_block);

// Whether `signature` is the signature of `digest` by the P-256 key `der`.
bool verify_p256(const std::string& der, const Digest& digest, const P256Signature& signature);

// Whether this platform's build makes keys and signs.
bool can_sign();

struct KeyPair {
  std::string private_pem;  // PKCS #8
  std::string public_pem;
};
// A new P-256 key pair; nothing when the provider fails.
std::optional<KeyPair> generate_p256_key();

// Signs `digest` with the P-256 private key in `private_pem` and gives the
// DER of its public key in `public_der`. Returns what went wrong, or an
// empty text.
std::string sign_p256(std::string_view private_pem, const Digest& digest, P256Signature* signature,
                      std::string* public_der);

}  // namespace tessiver
