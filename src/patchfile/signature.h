// Signed patch files: the trailer after the last entry, the public keys a
// build trusts, and the check that a patch was signed by one of them. The
// keys and the arithmetic are the crypto room's; docs/patch-format.md
// describes the trailer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ecdsa.h"
#include "patchfile/patch_file.h"

namespace tessiver {

inline constexpr std::string_view kTrailerMagic{"TSV-SIGN", 8};
// ECDSA over P-256 with SHA-256, the signature stored as r then s.
inline constexpr std::uint32_t kEcdsaP256Sha256 = 1;
inline constexpr std::size_t kTrailerBytes = 8 + 4 + 32 + 64;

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
// and its delta section where it has one; returns the stream to the first
// entry.
TrailerRead read_trailer(OpenPatch& patch);

// The keys a run checks signatures against. With `required`, a patch that no
// key in `keys` signed is refused; an empty `keys` then refuses every patch.
struct Trust {
  bool required = false;
  std::vector<PublicKey> keys;
};

// The keys of the build setting TESSIVER_TRUSTED_KEYS; not required when the
// setting is empty.
const Trust& build_trust();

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

std::string_view signature_status_name(SignatureStatus status);

}  // namespace tessiver
