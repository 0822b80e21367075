/*
 * Finds the signature trailer behind a patch's entries, decodes it and checks it against a list of
 * public keys. The signed bytes run from the start of the file to the trailer, so they take in the
 * header, the entries and the delta section where there is one. check_signature() walks the
 * entries first, because the trailer's place is worked out from `entries_end`, then reads the
 * trailer, picks the key by its id, hashes and verifies. All these steps share the patch's one
 * stream, which is moved back to the first entry after the trailer is read and after hashing.
 */
#include "patchfile/signature.h"

#include <algorithm>

#include "patchfile/delta_section.h"
#include "platform/bytes.h"
#include "trusted_keys.h"

namespace tessiver {

namespace {

// Pieces in which the signed bytes are read and hashed.
constexpr std::size_t kHashPiece = std::size_t{1} << 20;

TrailerRead damaged(std::string reason) {
  TrailerRead read;
  read.state = TrailerRead::damaged;
  read.reason = std::move(reason);
  return read;
}

// Hashes bytes [0, end) of the patch file.
bool hash_prefix(PatchStream& stream, std::uint64_t end, Sha256Digest* digest) {
  Sha256 sha;
  // An earlier read may have run into the end of the input, and a stream still marked as failed
  // would not seek.
  stream.in->clear();
  stream.in->seekg(0, std::ios::beg);
  Bytes piece(kHashPiece);
  // An `end` of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB. An `end` of 0 reads nothing and gives
  // the digest of no bytes.
  for (std::uint64_t done = 0; done < end && *stream.in;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, end - done));
    stream.in->read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(want));
    const std::size_t got = static_cast<std::size_t>(stream.in->gcount());
    sha.update(piece.data(), got);
    done += got;
    // A short piece means the input ended before `end`, so the digest would not cover all signed
    // bytes.
    if (got != want) return false;
  }
  return static_cast<bool>(*stream.in) && sha.finish(digest).ok();
}

}  // namespace

TrailerRead parse_trailer(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  // The size is compared first, so neither the magic nor the algorithm field after it is read past
  // the end of `data`.
  if (size < kTrailerMagic.size() + 4 ||
      !std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), reinterpret_cast<const char*>(data))) {
    return damaged("the bytes after the last entry are not a signature trailer");
  }
  const std::uint32_t algorithm = load_le<std::uint32_t>(data + kTrailerMagic.size());
  // Judged before the exact length, so a trailer of another algorithm is reported as such even
  // when its length differs too.
  if (algorithm != kEcdsaP256Sha256) {
    return damaged("unknown signature algorithm " + std::to_string(algorithm));
  }
  if (size != kTrailerBytes) {
    return damaged("the signature trailer is not " + std::to_string(kTrailerBytes) + " bytes long");
  }
  TrailerRead read;
  read.state = TrailerRead::present;
  read.trailer.algorithm = algorithm;
  const std::uint8_t* p = data + kTrailerMagic.size() + 4;
  std::copy_n(p, read.trailer.key_id.size(), read.trailer.key_id.begin());
  p += read.trailer.key_id.size();
  std::copy_n(p, read.trailer.signature.size(), read.trailer.signature.begin());
  return read;
}

// The order of the fields must stay the one parse_trailer() reads: magic, algorithm, key id,
// signature.
std::string encode_trailer(const SignatureTrailer& trailer) {
  std::string bytes(kTrailerMagic);
  append_le<std::uint32_t>(bytes, trailer.algorithm);
  bytes.append(trailer.key_id.begin(), trailer.key_id.end());
  bytes.append(trailer.signature.begin(), trailer.signature.end());
  return bytes;
}

// Needs check_entries() to have passed, which sets `entries_end`. With entries ending at 900 and a
// delta section ending at 1300, `*end` is 1300; without the section it is 900.
Status signed_end(OpenPatch& patch, std::uint64_t* end) {
  std::optional<DeltaSection> section;
  Status found = find_delta_section(patch, &section);
  *end = section ? section->end : patch.entries_end;
  return found;
}

TrailerRead read_trailer(OpenPatch& patch) {
  std::optional<DeltaSection> section;
  if (const Status found = find_delta_section(patch, &section); !found.ok()) return damaged(found.message());
  const std::uint64_t start = section ? section->end : patch.entries_end;
  PatchStream& stream = patch.stream;
  // One byte more than a trailer tells a longer run of bytes from a trailer;
  // format 3 says how long its trailer is.
  const std::uint64_t left = stream.size - std::min(stream.size, start);
  const bool forward = section && section->version >= kForwardFormatVersion;
  const std::size_t size = forward
                               ? std::min<std::size_t>(section->trailer_length, kTrailerBytes + 1)
                               : static_cast<std::size_t>(std::min<std::uint64_t>(left, kTrailerBytes + 1));
  std::uint8_t bytes[kTrailerBytes + 1];
  // The seek needs a stream without error flags, whatever the reads before it left behind.
  stream.in->clear();
  stream.in->seekg(static_cast<std::streamoff>(start), std::ios::beg);
  stream.in->read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(size));
  const bool whole = static_cast<std::size_t>(stream.in->gcount()) == size;
  // Done whether or not the read succeeded, so the caller can go on with the first entry.
  rewind_to_entries(patch);
  TrailerRead read = whole ? parse_trailer(bytes, size) : damaged("the signature trailer could not be read");
  // Where the signed bytes end, which check_signature() passes to hash_prefix().
  read.start = start;
  return read;
}

const Trust& build_trust() {
  // Built on the first call and shared by all later ones.
  static const Trust trust = [] {
    Trust result;
    // NOLINTNEXTLINE(bugprone-string-constructor): empty where the build trusts no keys
    const std::string_view pem(TESSIVER_TRUSTED_KEYS_PEM, TESSIVER_TRUSTED_KEYS_LENGTH);
    result.required = !pem.empty();
    // Keys that do not read are left out: the build still requires a
    // signature, and fewer keys only refuse more patches.
    if (result.required) read_public_keys(pem, &result.keys);
    return result;
  }();
  return trust;
}

SignatureCheck check_signature(OpenPatch& patch, const std::vector<PublicKey>& keys) {
  SignatureCheck check;
  // The early returns below keep this status unless they set another, and add the reason.
  check.status = SignatureStatus::damaged;
  if (patch.stream.failed()) {
    check.reason = patch.stream.error();
    return check;
  }
  if (Status entries = check_entries(patch); !entries.ok()) {
    check.reason = entries.message();
    return check;
  }
  const TrailerRead trailer = read_trailer(patch);
  if (trailer.state == TrailerRead::none) check.status = SignatureStatus::unsigned_patch;
  if (trailer.state != TrailerRead::present) {
    check.reason = trailer.reason;
    return check;
  }
  check.key_id = trailer.trailer.key_id;
  // Looked up before hashing, so a patch signed with a key not in `keys` is answered without
  // reading all its bytes again.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const PublicKey& k) { return k.id == trailer.trailer.key_id; });
  if (key == keys.end()) {
    check.status = SignatureStatus::untrusted_key;
    return check;
  }
  Sha256Digest digest{};
  const bool hashed = hash_prefix(patch.stream, trailer.start, &digest);
  // Hashing leaves the stream at the trailer. The rewind clears errors, which is why the outcome
  // is kept in `hashed` first.
  rewind_to_entries(patch);
  if (!hashed || patch.stream.failed()) {
    check.status = SignatureStatus::unreadable;
    check.reason = "the patch file could not be read";
    return check;
  }
  check.status = verify_p256(key->der, digest, trailer.trailer.signature) ? SignatureStatus::verified
                                                                          : SignatureStatus::bad_signature;
  return check;
}

// Where no signature is required, the patch is accepted without being read. Where one is required
// but `keys` is empty, no patch passes, since each signed one ends as `untrusted_key`.
bool is_trusted(OpenPatch& patch, const Trust& trust) {
  return !trust.required || check_signature(patch, trust.keys).status == SignatureStatus::verified;
}

std::string_view signature_status_name(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::unsigned_patch:
      return "not signed";
    case SignatureStatus::damaged:
      return "damaged";
    case SignatureStatus::untrusted_key:
      return "not a trusted key";
    case SignatureStatus::bad_signature:
      return "does not verify";
    case SignatureStatus::verified:
      return "verified";
    case SignatureStatus::unreadable:
      return "could not be read";
  }
  // Reached only by a value that is none of the enumerators above.
  return "unknown";
}

}  // namespace tessiver
