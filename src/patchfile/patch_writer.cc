/*
 * Writes the patch format in the byte order the readers expect: header, then each entry's head
 * followed by its chunks. Each block of bytes goes through one length-prefixing helper, and plain
 * numbers are written little-endian. A caller may write an entry whole or as a head and then
 * chunks, and both ways give the same bytes. Nothing seeks back, so counts must be known before
 * what they count.
 */
#include <limits>
#include <sstream>

#include "patchfile/patch_file.h"
#include "platform/bytes.h"

namespace tessiver {

namespace {

// True says only that the size fits 32 bits; a failed write shows in the state of `out`, which the
// callers test last.
bool write_prefixed(std::ostream& out, const void* data, std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) return false;
  write_le<std::uint32_t>(out, static_cast<std::uint32_t>(size));
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return true;
}

}  // namespace

bool write_patch_header(std::ostream& out, const PatchHeader& header, std::string_view key) {
  // Works on copies because the XOR is done in place and `header` must keep its readable text. The
  // version is written as it is.
  std::string url = header.update_url;
  std::string notes = header.whats_new;
  xor_obfuscate(url, key);
  xor_obfuscate(notes, key);
  if (!write_prefixed(out, url.data(), url.size()) ||
      !write_prefixed(out, header.version.data(), header.version.size()) ||
      !write_prefixed(out, notes.data(), notes.size())) {
    return false;
  }
  write_le<std::uint32_t>(out, header.entry_count);
  return static_cast<bool>(out);
}

bool write_entry_head(std::ostream& out, const std::string& target_name, const std::string& expected_sha1,
                      std::uint64_t chunk_count) {
  // Tested before any byte goes out, so a count too large leaves `out` untouched.
  if (chunk_count > std::numeric_limits<std::uint32_t>::max()) return false;
  if (!write_prefixed(out, target_name.data(), target_name.size()) ||
      !write_prefixed(out, expected_sha1.data(), expected_sha1.size())) {
    return false;
  }
  write_le<std::uint32_t>(out, static_cast<std::uint32_t>(chunk_count));
  return static_cast<bool>(out);
}

bool write_chunk(std::ostream& out, const Chunk& chunk) {
  // A 3-byte first block and a 5-byte replacement take 8 + 4 + 3 + 4 + 5 = 24 bytes.
  write_le<std::uint64_t>(out, chunk.offset);
  return write_prefixed(out, chunk.first_block.data(), chunk.first_block.size()) &&
         write_prefixed(out, chunk.replacement.data(), chunk.replacement.size()) && static_cast<bool>(out);
}

bool write_file_entry(std::ostream& out, const FileEntry& entry) {
  if (!write_entry_head(out, entry.target_name, entry.expected_sha1, entry.chunks.size())) return false;
  for (const Chunk& chunk : entry.chunks) {
    if (!write_chunk(out, chunk)) return false;
  }
  return true;
}

std::string encode_patch(PatchHeader header, const std::vector<FileEntry>& entries, std::string_view key) {
  std::ostringstream out(std::ios::binary);
  header.entry_count = static_cast<std::uint32_t>(entries.size());
  write_patch_header(out, header, key);
  for (const FileEntry& entry : entries) write_file_entry(out, entry);
  return std::move(out).str();
}

}  // namespace tessiver
