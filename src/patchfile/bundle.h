// Self-applying programs: the tessiver program with a patch appended and a
// trailer after it that says where the patch lies. docs/patch-format.md
// describes the bytes.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/digest.h"
#include "patchfile/patch_file.h"
#include "platform/file_system.h"
#include "platform/status.h"

namespace tessiver {

// The last 8 bytes of a self-applying program.
inline constexpr std::string_view kBundleMagic = "TSV-SELF";
// Patch offset 8, patch size 8, the patch's SHA-256 32, the magic 8.
inline constexpr std::uint64_t kBundleTrailerBytes = 8 + 8 + 32 + 8;

struct BundleTrailer {
  std::uint64_t offset = 0;  // the patch's first byte in the program file
  std::uint64_t size = 0;    // bytes of the patch
  Sha256Digest sha256{};     // of those bytes
};

std::string encode_bundle_trailer(const BundleTrailer& trailer);

// The executable formats a program file may be in.
enum class ProgramKind { unknown, elf, pe };

// What a program file holds: its kind and where its image ends, the last
// byte that its headers place in the file (segments, sections, their tables,
// a PE's symbol table and certificate) plus one. A file of no known kind is
// `unknown` with an end of 0; headers that place bytes past `size` give an
// end past it. Errors: failed when `in` cannot be read.
struct ProgramImage {
  ProgramKind kind = ProgramKind::unknown;
  std::uint64_t end = 0;
};
Status read_program_image(std::istream& in, std::uint64_t size, ProgramImage* image);

// Finds the embedded patch of the program file `in` of `size` bytes. A
// file whose image ends at or after its last byte, or of no known kind, has
// none: `found` stays empty. Bytes after the image must end with a trailer
// that places the patch right before it, at or after the image's end.
// Errors: damaged, its text the reason ("its trailer is cut short"); failed
// when `in` cannot be read.
Status find_embedded_patch(std::istream& in, std::uint64_t size, std::optional<BundleTrailer>* found);

// Opens the patch embedded in the program file at `path` as open_patch()
// opens a patch file, reading only the bytes its trailer gives, after
// checking their SHA-256 against it; with `private_copy`, from a copy of
// them made first (open_patch_copy_of). Returns nothing with an ok `status`
// when the program carries no patch or its file cannot be opened; nothing
// with a damaged one when its bytes after the image are not a whole trailer
// and the patch it places.
std::optional<OpenPatch> open_embedded_patch(const std::string& path, std::string_view key, bool private_copy,
                                             FileSystem& fs, Status* status);

// The one line that tells what open_embedded_patch() found wrong: "This
// program's patch is damaged: REASON." or "... cannot be read: REASON.".
std::string embedded_patch_message(const Status& status);

}  // namespace tessiver
