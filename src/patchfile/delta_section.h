// The delta section of a patch file: the guard entry that keeps readers of
// file entries alone from applying anything, and the operations after the
// last entry. docs/patch-format.md describes the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "delta/codec.h"
#include "delta/contents.h"
#include "patchfile/patch_file.h"
#include "platform/status.h"

namespace tessiver {

inline constexpr std::string_view kDeltaMagic{"TSV-DLTA", 8};
inline constexpr std::string_view kGuardTargetName = "This patch needs Tessiver 1.1 or later";
inline constexpr std::string_view kGuardFingerprint = "delta patch: needs Tessiver 1.1 or later";
// The newest format this reader knows. A writer of the seekable layout uses
// the oldest that says what its operations need (format_version_for());
// format 3, read in one forward pass, is written by write_delta_head() and
// write_delta_payloads().
inline constexpr std::uint32_t kDeltaFormatVersion = 3;
inline constexpr std::uint32_t kForwardFormatVersion = 3;
// The longest trailer a format 3 head may announce.
inline constexpr std::uint32_t kMaxTrailerLength = 1024;
// Why a format 3 patch that holds more than its payloads is damaged.
inline constexpr std::string_view kBytesAfterPayloads = "bytes follow the last payload";
inline constexpr std::uint32_t kModeUnset = 0xFFFFFFFF;

// The guard entry a delta patch holds as its one file entry.
FileEntry guard_entry();
// Whether `entry` is that guard.
bool is_guard_entry(const FileEntry& entry);

enum class OperationKind : std::uint32_t {
  update_file = 1,
  add_file = 2,
  remove_file = 3,
  move_file = 4,
  add_folder = 5,
  remove_folder = 6,
  add_link = 7,
  set_mode = 8,
  remove_link = 9,
  set_folder_mode = 10,  // format 2 on
};

// An operation's kind as reports name it ("move file"); "unknown" for a
// kind this build does not know.
std::string_view operation_kind_name(OperationKind kind);

// The longest name beneath the root, in bytes, that an operation may use
// (the system's limit on a path, PATH_MAX, less its terminating zero), and
// the most folders on its way: each is opened in turn, and a link on the
// way holds one open folder for each folder it is resolved through.
inline constexpr std::size_t kMaxNameBytes = 4095;
inline constexpr std::size_t kMaxNameDepth = 1024;

// Whether `text`, a name beneath the root (`is_name`) or a link's text, is
// within those limits. Error: unsafe_name, with the reason ("its name is
// longer than this system allows (...)").
Status check_name_limits(const std::string& text, bool is_name);

struct FileState {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::uint32_t mode = kModeUnset;
};

// One operation as read: its streams are referred to where they are in the
// patch, never held.
struct Operation {
  OperationKind kind = OperationKind::update_file;
  std::string path;
  std::string second;  // move: the new name; links: the text
  FileState source;
  FileState result;
  ContentKind content = ContentKind::none;
  std::vector<StreamRef> streams;  // 1 for whole, 3 (control, diff, extra) for delta
  // Format 3: the payload that holds the streams' frames, `payload_size`
  // bytes at the streams' `offset`, and their SHA-256.
  std::uint64_t payload_size = 0;
  std::array<std::uint8_t, 32> payload_sha256{};
};

// One operation to write, with its streams encoded.
struct OperationToWrite {
  OperationKind kind = OperationKind::update_file;
  std::string path;
  std::string second;
  FileState source;
  FileState result;
  ContentKind content = ContentKind::none;
  std::vector<EncodedStream> streams;
  // Format 3, once `framed`: the payload of the streams' frames, kept by
  // the maker (`payload_size` bytes at `payload_at` where it keeps them),
  // and its SHA-256.
  bool framed = false;
  std::uint64_t payload_at = 0;
  std::uint64_t payload_size = 0;
  std::array<std::uint8_t, 32> payload_sha256{};
};

// Where the delta section of `patch` is, found after check_entries() passed:
// nothing when the patch has none (a file with entries only, maybe signed).
// Every operation is walked, so that `end` is known. Errors: damaged for a
// magic that is there but a section that is cut short or declares more than
// the file holds, or for a guard entry with no section after it; too_new for a format version this reader
// does not know, its message the whole line to show. Returns the stream to the first entry.
struct DeltaSection {
  std::uint64_t start = 0;  // of the magic
  std::uint64_t end =
      0;  // after the last operation (format 3: its trailer length): where a trailer may start
  std::uint32_t operation_count = 0;
  std::uint64_t first_operation = 0;
  std::uint32_t version = 1;
  // Format 3: the trailer's length, and where the payloads start (after the
  // trailer) and end.
  std::uint32_t trailer_length = 0;
  std::uint64_t payloads_start = 0;
  std::uint64_t payloads_end = 0;
};
Status find_delta_section(OpenPatch& patch, std::optional<DeltaSection>* section);

// The one line a console shows for an error of find_delta_section() or an
// OperationReader: a newer format's own sentence, else the damaged line.
std::string delta_section_message(const Status& status);

// Reads operation by operation from `section`, checking every length against
// what remains before anything is allocated; streams are skipped, not read.
class OperationReader {
 public:
  OperationReader(OpenPatch& patch, const DeltaSection& section);
  // The next operation; false at the end or on an error, which status() says.
  bool next(Operation* operation);
  const Status& status() const;
  // Where the next operation starts; after the last one, the section's end.
  std::uint64_t position() const;

 private:
  OpenPatch& patch_;
  std::uint32_t count_ = 0;
  std::uint32_t done_ = 0;
  std::uint32_t version_ = 1;
  std::uint64_t position_ = 0;          // of the next operation
  std::uint64_t payload_position_ = 0;  // format 3: of the next payload
  Status status_;
};

// The format `operations` are written in: 2 when one carries a folder's
// permission bits that a reader of format 1, which gives every folder it
// makes the user's default bits, would not give it (a folder's mode set,
// or a folder added with other bits than 0755), else 1.
std::uint32_t format_version_for(const std::vector<OperationToWrite>& operations);

// Bytes `streams` take in an operation's record, each with its head.
std::uint64_t streams_record_size(const std::vector<EncodedStream>& streams);
// Format 3: bytes `streams` framed take, their heads in the record and
// their payload of `payload_size` bytes.
std::uint64_t framed_streams_size(const std::vector<EncodedStream>& streams, std::uint64_t payload_size);
// Bytes write_delta_section() writes for `operations`, its head included;
// once they are framed, what the two parts of format 3 write.
std::uint64_t delta_section_size(const std::vector<OperationToWrite>& operations);

// Writes the section (magic, version, count and the operations) to `out`.
// False when the stream fails or a field is too long for its length.
bool write_delta_section(std::ostream& out, const std::vector<OperationToWrite>& operations);

// Format 3 in two parts, so that a signature trailer of `trailer_length`
// bytes (0: none) goes between them: the head (magic, version, count, each
// operation's record with its streams' heads and its payload's size and
// SHA-256, and the trailer length), then, after the trailer, the payloads of
// the framed `operations`, each put on `out` by `put_payload`. False as
// write_delta_section(), or when `put_payload` fails.
bool write_delta_head(std::ostream& out, const std::vector<OperationToWrite>& operations,
                      std::uint32_t trailer_length);
using PutPayload = std::function<bool(std::ostream& out, const OperationToWrite& operation)>;
bool write_delta_payloads(std::ostream& out, const std::vector<OperationToWrite>& operations,
                          const PutPayload& put_payload);
// Bytes the two write, the trailer left out.
std::uint64_t forward_section_size(const std::vector<OperationToWrite>& operations);

}  // namespace tessiver
