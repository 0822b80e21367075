// The patch file: its records, the XOR obfuscation, and the readers and
// writers of its header and file entries. docs/patch-format.md describes the
// bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/file_system.h"
#include "platform/status.h"

namespace tessiver {

// The smallest number of bytes one file entry and one chunk take in a file:
// their length and count fields with every block empty.
inline constexpr std::uint64_t kMinEntryBytes = 4 + 4 + 4;
inline constexpr std::uint64_t kMinChunkBytes = 8 + 4 + 4;

struct PatchHeader {
  std::string update_url;  // de-obfuscated
  std::string version;
  std::string whats_new;  // de-obfuscated
  std::uint32_t entry_count = 0;
};

struct Chunk {
  std::uint64_t offset = 0;
  Bytes first_block;  // kept, never written to the target
  Bytes replacement;
};

struct FileEntry {
  std::string target_name;
  std::string expected_sha1;
  std::vector<Chunk> chunks;
};

// A binary input that knows how many bytes remain, so that every declared
// length is checked before anything is allocated or read. Errors are sticky:
// the first failed read sets `status` (damaged, with the field and what is
// wrong), and every later read returns nothing.
struct PatchStream {
  std::unique_ptr<std::istream> in;
  std::uint64_t size = 0;      // bytes in the whole input
  std::uint64_t position = 0;  // bytes consumed so far
  Status status;               // what went wrong first
  // Read as it arrives, such as from a pipe: `size` is only a bound, and
  // the input may end before it.
  bool open_ended = false;

  std::uint64_t remaining() const { return size - position; }
  bool failed() const { return !status.ok(); }
  // What went wrong first, as "FIELD: REASON"; empty while all is well.
  const std::string& error() const { return status.message(); }
};

// The patch file of a run: its stream, its header and the key it was read with.
struct OpenPatch {
  PatchStream stream;
  PatchHeader header;
  std::string key;
  std::uint64_t entries_start = 0;  // file position of the first entry
  std::uint64_t entries_end = 0;    // file position after the last, once check_entries() passed
};

// The key this build was configured with (TESSIVER_OBFUSCATION_KEY).
std::string_view obfuscation_key();

// XORs each byte with key[i % key.size()], i counted from 0. Its own inverse.
// `key` must not be empty.
void xor_obfuscate(std::string& bytes, std::string_view key);

// Wraps `in`, which holds exactly `size` bytes from its current position.
PatchStream make_patch_stream(std::unique_ptr<std::istream> in, std::uint64_t size);

// An input over `file`, read from its first byte.
std::unique_ptr<std::istream> file_input(std::unique_ptr<File> file);

// The format's primitives: little-endian integers and length-prefixed blocks.
// `field` names what is read, for the error message. A failed read returns 0
// or an empty block and leaves its reason in `stream.status`.
std::uint32_t read_u32(PatchStream& stream, std::string_view field);
std::uint64_t read_u64(PatchStream& stream, std::string_view field);
Bytes read_block(PatchStream& stream, std::uint32_t length, std::string_view field);

// Reads the seven header fields and de-obfuscates the URL and the notes.
// Failures are left in `stream.status`.
PatchHeader read_patch_header(PatchStream& stream, std::string_view key);

// A patch read from `in`, which holds exactly `size` bytes from its current
// position: its header read as open_patch() reads it. For patches that are
// not files, such as those the tests build in memory.
OpenPatch open_patch_stream(std::unique_ptr<std::istream> in, std::uint64_t size, std::string_view key);

// Opens `path` and reads its header. Returns nothing when the path cannot be
// opened as a regular file; a header that is cut short or declares more than
// the file holds gives a patch whose `stream.status` says so.
std::optional<OpenPatch> open_patch(const std::string& path, std::string_view key);

// Opens `path` as open_patch() does, but takes a private copy of the whole
// file through `fs` first (a clone where the file system has them, an
// unnamed file beside it, or memory for a small patch) and reads everything
// from the copy: what is checked, shown and applied is then one and the same,
// whatever is written into the file meanwhile. Returns nothing, with the
// reason in `status`, when no copy could be made.
std::optional<OpenPatch> open_patch_copy(const std::string& path, std::string_view key, FileSystem& fs,
                                         Status* status);

// Reads all of `in` from where it stands into a private copy, in memory up
// to 64 MiB and beyond it in an unnamed file of the system's temporary
// folder through `fs`, and opens that as open_patch() opens a file. Returns
// nothing, with the reason in `status`, when no copy could be made.
std::optional<OpenPatch> open_patch_copy_of(std::istream& in, std::string_view key, FileSystem& fs,
                                            Status* status);

// Reads all of `in`, such as standard input, into a private copy and opens
// that as open_patch() opens a file: in memory up to a bound, and beyond it
// in an unnamed file of the system's temporary folder through `fs`. Returns
// nothing, with the reason in `status`, when no copy could be made.
std::optional<OpenPatch> open_patch_input(std::istream& in, std::string_view key, FileSystem& fs,
                                          Status* status);

// One entry without its chunks' bytes: where each chunk goes and how many
// bytes it carries, for reports on patches of any size.
struct ChunkOutline {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
struct EntryOutline {
  std::string target_name;
  std::string expected_sha1;
  std::vector<ChunkOutline> chunks;
};

// Reads the next file entry as an outline, skipping its chunks' bytes.
// Failures are left in `patch.stream.status`.
EntryOutline read_entry_outline(OpenPatch& patch);

// Reads the next file entry with all of its chunks. Failures are left in
// `patch.stream.status`, and the entry is then not to be used.
FileEntry read_file_entry(OpenPatch& patch);

// Walks all `entry_count` entries from the start of the entries without
// keeping them, checking that every length and count fits in the file, and
// returns to the first entry. Returns what is wrong (damaged, "entry N:
// FIELD: REASON"), or ok with `entries_end` set.
Status check_entries(OpenPatch& patch);

// The one line that tells the user the patch file is damaged, `error` being
// what the reader found ("entry 2: chunk count: ..."), without its line end.
std::string damaged_patch_message(std::string_view error);

// Moves the stream back to the first file entry and clears any error.
void rewind_to_entries(OpenPatch& patch);

// Writers of the same format. The header is written with its own
// `entry_count`; the caller writes that many entries after it. Return false
// when a block is longer than a 32-bit length can say or the stream fails.
bool write_patch_header(std::ostream& out, const PatchHeader& header, std::string_view key);
bool write_file_entry(std::ostream& out, const FileEntry& entry);
// The same entry in parts, for writers that produce one chunk at a time:
// the head with the chunk count, then that many chunks.
bool write_entry_head(std::ostream& out, const std::string& target_name, const std::string& expected_sha1,
                      std::uint64_t chunk_count);
bool write_chunk(std::ostream& out, const Chunk& chunk);

// A whole patch file in memory, with the entry count taken from `entries`.
std::string encode_patch(PatchHeader header, const std::vector<FileEntry>& entries, std::string_view key);

}  // namespace tessiver
