#include "patchfile/patch_file.h"

#include <fstream>
#include <system_error>

#include "build_key.h"

namespace tessiver {

namespace {

void fail(PatchStream& stream, std::string_view field, std::string_view reason) {
  if (stream.failed()) return;
  stream.status = Status::error(StatusCode::damaged, std::string(field) + ": " + std::string(reason));
}

// Consumes exactly `n` bytes into `dst` after checking that they are there.
bool take(PatchStream& stream, void* dst, std::uint64_t n, std::string_view field) {
  if (stream.failed()) return false;
  if (n > stream.remaining()) {
    fail(stream, field, "cut short by the end of the file");
    return false;
  }
  stream.in->read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
  if (static_cast<std::uint64_t>(stream.in->gcount()) != n) {
    fail(stream, field, "the file could not be read");
    return false;
  }
  stream.position += n;
  return true;
}

// Checks that a block of `length` bytes fits in what remains.
bool block_fits(PatchStream& stream, std::uint64_t length, std::string_view field) {
  if (stream.failed()) return false;
  if (length > stream.remaining()) {
    fail(stream, field,
         std::to_string(length) + " bytes declared, but only " + std::to_string(stream.remaining()) +
             " remain");
    return false;
  }
  return true;
}

// Checks that `count` items of at least `min_bytes` each can fit in what remains.
bool count_fits(PatchStream& stream, std::uint64_t count, std::uint64_t min_bytes, std::string_view what,
                std::string_view field) {
  if (stream.failed()) return false;
  if (count > stream.remaining() / min_bytes) {
    fail(stream, field,
         std::to_string(count) + " " + std::string(what) + " declared, but only " +
             std::to_string(stream.remaining()) + " bytes remain");
    return false;
  }
  return true;
}

void skip(PatchStream& stream, std::uint64_t n, std::string_view field) {
  if (!block_fits(stream, n, field)) return;
  stream.in->seekg(static_cast<std::streamoff>(n), std::ios::cur);
  if (!*stream.in) {
    fail(stream, field, "the file could not be read");
    return;
  }
  stream.position += n;
}

// A length-prefixed block read straight into a byte string.
std::string read_text(PatchStream& stream, const std::string& field) {
  const std::uint32_t length = read_u32(stream, field + " length");
  std::string text;
  if (!block_fits(stream, length, field)) return text;
  text.resize(length);
  if (!take(stream, text.data(), length, field)) text.clear();
  return text;
}

Bytes read_length_prefixed(PatchStream& stream, const std::string& field) {
  const std::uint32_t length = read_u32(stream, field + " length");
  return read_block(stream, length, field);
}

std::string chunk_field(std::size_t index, std::string_view name) {
  return "chunk " + std::to_string(index + 1) + " " + std::string(name);
}

// The one walk of a file entry's fields, in file order: into `entry` when it
// is given, or past them, allocating nothing, when it is not. Failures are
// left in `stream.status`.
void walk_entry(PatchStream& stream, FileEntry* entry) {
  const auto text = [&](const std::string& field, std::string* into) {
    if (into != nullptr) {
      *into = read_text(stream, field);
    } else {
      skip(stream, read_u32(stream, field + " length"), field);
    }
  };
  const auto block = [&](const std::string& field, Bytes* into) {
    if (into != nullptr) {
      *into = read_length_prefixed(stream, field);
    } else {
      skip(stream, read_u32(stream, field + " length"), field);
    }
  };
  text("target name", entry ? &entry->target_name : nullptr);
  text("expected fingerprint", entry ? &entry->expected_sha1 : nullptr);
  const std::uint32_t count = read_u32(stream, "chunk count");
  if (!count_fits(stream, count, kMinChunkBytes, "chunks", "chunk count")) return;
  if (entry != nullptr) entry->chunks.reserve(count);
  for (std::uint32_t j = 0; j < count && !stream.failed(); ++j) {
    Chunk chunk;
    if (entry != nullptr) {
      chunk.offset = read_u64(stream, chunk_field(j, "offset"));
    } else {
      skip(stream, 8, chunk_field(j, "offset"));
    }
    block(chunk_field(j, "first block"), entry ? &chunk.first_block : nullptr);
    block(chunk_field(j, "replacement"), entry ? &chunk.replacement : nullptr);
    if (entry != nullptr) entry->chunks.push_back(std::move(chunk));
  }
}

}  // namespace

std::string_view obfuscation_key() {
  return std::string_view(TESSIVER_OBFUSCATION_KEY_BYTES, TESSIVER_OBFUSCATION_KEY_LENGTH);
}

void xor_obfuscate(std::string& bytes, std::string_view key) {
  const std::size_t k = key.size();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % k]);
}

PatchStream make_patch_stream(std::unique_ptr<std::istream> in, std::uint64_t size) {
  PatchStream stream;
  stream.in = std::move(in);
  stream.size = size;
  return stream;
}

std::uint32_t read_u32(PatchStream& stream, std::string_view field) {
  std::uint8_t b[4];
  return take(stream, b, sizeof b, field) ? load_le<std::uint32_t>(b) : 0;
}

std::uint64_t read_u64(PatchStream& stream, std::string_view field) {
  std::uint8_t b[8];
  return take(stream, b, sizeof b, field) ? load_le<std::uint64_t>(b) : 0;
}

Bytes read_block(PatchStream& stream, std::uint32_t length, std::string_view field) {
  Bytes block;
  if (!block_fits(stream, length, field)) return block;
  block.resize(length);
  if (!take(stream, block.data(), length, field)) block.clear();
  return block;
}

PatchHeader read_patch_header(PatchStream& stream, std::string_view key) {
  PatchHeader header;
  header.update_url = read_text(stream, "update URL");
  header.version = read_text(stream, "version");
  header.whats_new = read_text(stream, "release notes");
  header.entry_count = read_u32(stream, "entry count");
  if (stream.failed()) return PatchHeader{};
  xor_obfuscate(header.update_url, key);
  xor_obfuscate(header.whats_new, key);
  return header;
}

std::optional<OpenPatch> open_patch(const std::string& path, std::string_view key) {
  const std::filesystem::path file_path = path_from_bytes(path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_path, ec)) return std::nullopt;
  auto file = std::make_unique<std::ifstream>(file_path, std::ios::binary);
  if (!file->is_open()) return std::nullopt;
  file->seekg(0, std::ios::end);
  const std::streamoff size = file->tellg();
  file->seekg(0, std::ios::beg);
  if (size < 0 || !*file) return std::nullopt;

  return open_patch_stream(std::move(file), static_cast<std::uint64_t>(size), key);
}

OpenPatch open_patch_stream(std::unique_ptr<std::istream> in, std::uint64_t size, std::string_view key) {
  OpenPatch patch;
  patch.stream = make_patch_stream(std::move(in), size);
  patch.key = std::string(key);
  patch.header = read_patch_header(patch.stream, key);
  patch.entries_start = patch.stream.position;
  return patch;
}

FileEntry read_file_entry(OpenPatch& patch) {
  FileEntry entry;
  walk_entry(patch.stream, &entry);
  if (patch.stream.failed()) return FileEntry{};
  return entry;
}

Status check_entries(OpenPatch& patch) {
  rewind_to_entries(patch);
  PatchStream& stream = patch.stream;
  const std::uint32_t entry_count = patch.header.entry_count;
  Status status;
  if (!count_fits(stream, entry_count, kMinEntryBytes, "entries", "entry count")) status = stream.status;
  for (std::uint32_t i = 0; i < entry_count && status.ok(); ++i) {
    walk_entry(stream, nullptr);
    if (stream.failed()) {
      status = Status::error(StatusCode::damaged, "entry " + std::to_string(i + 1) + ": " + stream.error());
    }
  }
  if (status.ok()) patch.entries_end = stream.position;
  rewind_to_entries(patch);
  return status;
}

std::string damaged_patch_message(std::string_view error) {
  return "Patch file is damaged: " + std::string(error) + ".";
}

void rewind_to_entries(OpenPatch& patch) {
  PatchStream& stream = patch.stream;
  stream.status = Status();
  stream.in->clear();
  stream.in->seekg(static_cast<std::streamoff>(patch.entries_start), std::ios::beg);
  stream.position = patch.entries_start;
  if (!*stream.in)
    stream.status = Status::error(StatusCode::failed, "the patch file could not be read again");
}

}  // namespace tessiver
