// Keys and signing: keygen, sign, the trailer that create and sign append,
// and the public keys that inspect and verify are told to trust.
#include "make/signing.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <tuple>

#include "make/commands.h"
#include "make/maker.h"
#include "make/output.h"
#include "patchfile/delta_section.h"
#include "platform/bytes.h"

namespace tessiver {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoSigning =
    "making keys and signing need the POSIX build of tessiver-make; this build verifies signatures only";

// The whole of a small file. The message of a failure is "PATH: cannot be
// read".
Status read_small_file(const std::string& path, std::string* text) {
  std::ifstream in(path_from_bytes(path), std::ios::binary);
  // The text is replaced even when the file did not open; the test comes after. An empty file is
  // no failure and gives an empty text.
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) return Status::failed(path + ": cannot be read");
  return {};
}

}  // namespace

// The key id comes from the public key that sign_p256 hands back with the signature, so the two
// cannot disagree. `trailer` is left alone on failure.
Status signed_trailer(const Sha256Digest& digest, const std::string& private_pem, std::string* trailer) {
  SignatureTrailer made;
  PublicKey signer;
  if (Status signing = sign_p256(private_pem, digest, &made.signature, &signer); !signing.ok())
    return signing;
  made.key_id = signer.id;
  *trailer = encode_trailer(made);
  return {};
}

// The key is tried out by signing a throwaway digest, so sign_patch learns of an unusable key
// before it opens the patch or starts a new file.
Status read_signing_key(const std::string& path, std::string* private_pem) {
  if (!can_sign()) return Status::not_supported(kNoSigning);
  if (Status read = read_small_file(path, private_pem); !read.ok()) return read;
  std::string trailer;
  if (Status signing = signed_trailer(Sha256Digest{}, *private_pem, &trailer); !signing.ok()) {
    return Status::failed(path + ": " + signing.message());
  }
  return {};
}

int make_keys(const std::string& name, std::ostream& out, std::ostream& err) {
  if (!can_sign()) {
    err << kProgram << kNoSigning << std::endl;
    return 1;
  }
  const std::string private_path = name + ".key", public_path = name + ".pub";
  // Both names are tested before a key is made, so an existing public file also keeps the private
  // one from being written.
  for (const std::string* path : {&private_path, &public_path}) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone counts as existing too.
    if (fs::exists(fs::symlink_status(path_from_bytes(*path), ec))) {
      err << kProgram << *path << " exists; nothing was written" << std::endl;
      return kExitUsage;
    }
  }
  KeyPair pair;
  if (!generate_p256_key(&pair).ok()) {
    err << kProgram << "no key could be made" << std::endl;
    return 1;
  }
  // The private key is written first: a public key alone is of no use.
  for (const auto& [path, text, mode] : {std::tuple{&private_path, &pair.private_pem, OutputMode::owner_only},
                                         {&public_path, &pair.public_pem, OutputMode::new_file}}) {
    // Each step runs only if the one before succeeded, and the first failure ends the command: the
    // public key is not tried once the private one failed.
    NewOutput output;
    Status status = open_output(*path, mode, &output);
    if (status.ok()) {
      status = output.file->write_at(0, reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    }
    if (status.ok()) status = install_output(output);
    if (!status.ok()) {
      err << kProgram << *path << ": " << status.message() << std::endl;
      return 1;
    }
  }
  // The public key is parsed again only to show its id. Both files are in place by now, so a
  // failure here just prints "?".
  std::vector<PublicKey> keys;
  (void)read_public_keys(pair.public_pem, &keys);
  out << "Wrote " << private_path << " (the private key: keep it secret) and " << public_path << ", key "
      << (keys.empty() ? "?" : key_id_hex(keys.front().id)) << "." << std::endl;
  return 0;
}

// Writes a signed copy and then gives it the patch's name. A trailer already there is not copied,
// so signing again replaces the signature.
int sign_patch(const std::string& patch_path, const std::string& key_path, std::ostream& out,
               std::ostream& err) {
  std::string private_pem;
  std::optional<OpenPatch> patch;
  Status opened = read_signing_key(key_path, &private_pem);
  if (opened.ok()) opened = open_checked(patch_path, std::string(obfuscation_key()), &patch);
  if (!opened.ok()) {
    err << kProgram << opened.message() << std::endl;
    return 1;
  }
  // The bytes up to the end of the last entry or of the delta section,
  // copied and hashed in one pass; in format 3 those of its head, whose
  // trailer length is then the new trailer's, and after the trailer its
  // payloads, copied.
  std::optional<DeltaSection> section;
  if (const Status found = find_delta_section(*patch, &section); !found.ok()) {
    err << kProgram << patch_path << ": " << found.message() << std::endl;
    return 1;
  }
  const bool forward = section && section->version >= kForwardFormatVersion;
  std::uint64_t end = section ? section->end : patch->entries_end;
  NewOutput output;
  Status status = open_output(patch_path, OutputMode::like_existing, &output);
  Sha256 sha;
  PatchStream& stream = patch->stream;
  Bytes piece(std::size_t{1} << 20);
  // Kept apart from `status`, so that a patch that cannot be read and a file that cannot be
  // written get their own messages.
  bool read_ok = true;
  // Copies [from, to) of the patch to `at` in the new file, hashing it when `hashed`.
  const auto copy = [&](std::uint64_t from, std::uint64_t to, std::uint64_t at, bool hashed) {
    // A failed state left by earlier reading would make the seek fail.
    stream.in->clear();
    stream.in->seekg(static_cast<std::streamoff>(from), std::ios::beg);
    read_ok = read_ok && static_cast<bool>(*stream.in);
    // A range of 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB, and an empty one does nothing. `to`
    // must not be below `from`, as the difference is unsigned.
    for (std::uint64_t done = 0; status.ok() && read_ok && done < to - from;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), to - from - done));
      stream.in->read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(want));
      // The range is known to belong to the patch, so a short read is a failure and not an end.
      read_ok = static_cast<std::size_t>(stream.in->gcount()) == want;
      if (!read_ok) break;
      if (hashed) sha.update(piece.data(), want);
      status = output.file->write_at(at + done, piece.data(), want);
      done += want;
    }
  };
  // The head's last 4 bytes hold the trailer length. With `end` at 1000, bytes 0 to 995 are
  // copied, the new length goes to 996, the trailer to 1000 and the payloads right after it. The
  // new length is hashed in place of the old, so the digest matches the head as written.
  if (forward) {
    copy(0, end - 4, 0, true);
    std::string length;
    append_le<std::uint32_t>(length, static_cast<std::uint32_t>(kTrailerBytes));
    sha.update(reinterpret_cast<const std::uint8_t*>(length.data()), length.size());
    if (status.ok())
      status = output.file->write_at(end - 4, reinterpret_cast<const std::uint8_t*>(length.data()), 4);
  } else {
    copy(0, end, 0, true);
  }
  // The payloads are copied without entering the digest, which covers the head alone.
  if (read_ok && forward) copy(section->payloads_start, section->payloads_end, end + kTrailerBytes, false);
  if (!read_ok) {
    err << kProgram << patch_path << ": cannot be read" << std::endl;
    return 1;
  }
  Sha256Digest digest{};
  std::string trailer;
  if (status.ok()) {
    Status signing = sha.finish(&digest).ok() ? signed_trailer(digest, private_pem, &trailer)
                                              : Status::failed("it could not be hashed");
    if (!signing.ok()) {
      err << kProgram << patch_path << ": not signed: " << signing.message() << std::endl;
      return 1;
    }
    // Fills the place at `end` that was left free, in the newer format between head and payloads.
    status =
        output.file->write_at(end, reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size());
  }
  patch.reset();  // closed before its name is given to the signed file
  // Every failure before this returns without installing the new file, so the patch keeps its name
  // and bytes.
  if (status.ok()) status = install_output(output);
  if (!status.ok()) {
    err << kProgram << patch_path << ": " << status.message() << std::endl;
    return 1;
  }
  const TrailerRead made =
      parse_trailer(reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size());
  out << "Signed " << patch_path << " with key " << key_id_hex(made.trailer.key_id) << "." << std::endl;
  return 0;
}

// Keys are added to those already in `trust`, so several files can be read in turn. On failure
// `trust` is unchanged.
Status read_trust_file(const std::string& path, Trust* trust) {
  std::string pem;
  if (Status read = read_small_file(path, &pem); !read.ok()) return read;
  std::vector<PublicKey> keys;
  if (Status read = read_public_keys(pem, &keys); !read.ok()) {
    return Status::failed(path + ": " + read.message());
  }
  // From here on an unsigned patch no longer holds in report_signature.
  trust->required = true;
  trust->keys.insert(trust->keys.end(), keys.begin(), keys.end());
  return {};
}

}  // namespace tessiver
