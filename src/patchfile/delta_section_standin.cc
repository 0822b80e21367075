// TEMPORARY stand-in for the delta section's reader and writer until their
// own implementation lands: every length checked against what remains. The
// merge drops this file.
#include <cstring>
#include <limits>

#include "patchfile/delta_section.h"

namespace tessiver {

namespace {

constexpr std::string_view kMagic = "TSV-DLTA";
constexpr std::string_view kTrailerMagic = "TSV-SIGN";
constexpr std::uint64_t kTrailerBytes = 8 + 4 + 32 + 64;

// Reads fields from `at` on, never past `end`.
struct Cursor {
  OpenPatch& patch;
  std::uint64_t at;
  std::uint64_t end;
  Status status;

  bool bytes(void* out, std::uint64_t size, const char* field) {
    if (!status.ok()) return false;
    if (size > end - at) {
      status = Status::damaged(std::string(field) + ": the delta section is cut short");
      return false;
    }
    std::istream& in = *patch.stream.in;
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    if (!in) {
      status = Status::damaged(std::string(field) + ": the file could not be read");
      return false;
    }
    at += size;
    return true;
  }
  std::uint64_t number(int size, const char* field) {
    std::uint8_t b[8] = {};
    if (!bytes(b, static_cast<std::uint64_t>(size), field)) return 0;
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | b[i];
    return value;
  }
  std::string text(const char* field) {
    const std::uint64_t length = number(4, field);
    std::string out;
    if (!status.ok() || length > end - at) {
      if (status.ok()) status = Status::damaged(std::string(field) + ": longer than the file");
      return out;
    }
    out.resize(length);
    bytes(out.data(), length, field);
    return out;
  }
  void state(FileState* state) {
    state->size = number(8, "size");
    bytes(state->sha256.data(), 32, "SHA-256");
    state->mode = static_cast<std::uint32_t>(number(4, "mode"));
  }
  bool operation(Operation* op) {
    op->kind = static_cast<OperationKind>(number(4, "kind"));
    op->path = text("path");
    op->second = text("second");
    state(&op->source);
    state(&op->result);
    op->content = static_cast<ContentKind>(number(4, "content"));
    const std::uint32_t kind = static_cast<std::uint32_t>(op->kind);
    if (status.ok() && (kind < 1 || kind > 9))
      status = Status::damaged("kind: " + std::to_string(kind) + " is not a known operation");
    const std::uint32_t content = static_cast<std::uint32_t>(op->content);
    if (status.ok() && content > 2) status = Status::damaged("content: not a known kind");
    op->streams.clear();
    const int streams = content == 2 ? 3 : static_cast<int>(content);
    for (int i = 0; i < streams && status.ok(); ++i) {
      StreamRef ref;
      ref.codec = static_cast<Codec>(number(4, "codec"));
      ref.raw_size = number(8, "raw size");
      ref.stored_size = number(8, "stored size");
      ref.offset = at;
      if (status.ok() && ref.stored_size > end - at) status = Status::damaged("stream: longer than the file");
      at += ref.stored_size;
      op->streams.push_back(ref);
    }
    return status.ok();
  }
};

void write_le(std::ostream& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

FileEntry guard_entry() { return {std::string(kGuardTargetName), std::string(kGuardFingerprint), {}}; }

bool is_guard_entry(const FileEntry& entry) {
  return entry.target_name == kGuardTargetName && entry.expected_sha1 == kGuardFingerprint &&
         entry.chunks.empty();
}

Status find_delta_section(OpenPatch& patch, std::optional<DeltaSection>* section) {
  section->reset();
  Cursor cursor{patch, patch.entries_end, patch.stream.size, {}};
  if (cursor.end - cursor.at < kMagic.size()) return {};
  char magic[8];
  cursor.bytes(magic, 8, "magic");
  if (!cursor.status.ok()) return cursor.status;
  if (std::memcmp(magic, kMagic.data(), 8) != 0) return {};
  const auto version = static_cast<std::uint32_t>(cursor.number(4, "format version"));
  if (cursor.status.ok() && version != kDeltaFormatVersion) {
    return Status::not_supported("Patch file needs a newer version of Tessiver (delta format " +
                                 std::to_string(version) + ").");
  }
  DeltaSection found;
  found.start = patch.entries_end;
  found.operation_count = static_cast<std::uint32_t>(cursor.number(4, "operation count"));
  found.first_operation = cursor.at;
  Operation op;
  for (std::uint32_t i = 0; i < found.operation_count && cursor.status.ok(); ++i) {
    if (!cursor.operation(&op)) {
      return Status::damaged("operation " + std::to_string(i + 1) + ": " + cursor.status.message());
    }
  }
  if (!cursor.status.ok()) return cursor.status;
  found.end = cursor.at;
  const std::uint64_t rest = cursor.end - cursor.at;
  if (rest != 0) {
    char trailer[8] = {};
    if (rest != kTrailerBytes || !cursor.bytes(trailer, 8, "trailer") ||
        std::memcmp(trailer, kTrailerMagic.data(), 8) != 0) {
      return Status::damaged("delta section: bytes follow its last operation");
    }
  }
  *section = found;
  return {};
}

OperationReader::OperationReader(OpenPatch& patch, const DeltaSection& section)
    : patch_(patch), position_(section.first_operation), end_(section.end), left_(section.operation_count) {}

bool OperationReader::next(Operation* operation) {
  if (left_ == 0 || !status_.ok()) return false;
  Cursor cursor{patch_, position_, end_, {}};
  if (!cursor.operation(operation)) {
    status_ = cursor.status;
    return false;
  }
  position_ = cursor.at;
  --left_;
  return true;
}

const Status& OperationReader::status() const { return status_; }

bool write_delta_section(std::ostream& out, const std::vector<OperationToWrite>& operations) {
  out.write(kMagic.data(), 8);
  write_le(out, kDeltaFormatVersion, 4);
  write_le(out, operations.size(), 4);
  for (const OperationToWrite& op : operations) {
    if (op.path.size() > std::numeric_limits<std::uint32_t>::max() ||
        op.second.size() > std::numeric_limits<std::uint32_t>::max())
      return false;
    write_le(out, static_cast<std::uint32_t>(op.kind), 4);
    write_le(out, op.path.size(), 4);
    out << op.path;
    write_le(out, op.second.size(), 4);
    out << op.second;
    for (const FileState* state : {&op.source, &op.result}) {
      write_le(out, state->size, 8);
      out.write(reinterpret_cast<const char*>(state->sha256.data()), 32);
      write_le(out, state->mode, 4);
    }
    write_le(out, static_cast<std::uint32_t>(op.content), 4);
    for (const EncodedStream& stream : op.streams) {
      write_le(out, static_cast<std::uint32_t>(stream.codec), 4);
      write_le(out, stream.raw_size, 8);
      write_le(out, stream.stored.size(), 8);
      out << stream.stored;
    }
  }
  return static_cast<bool>(out);
}

}  // namespace tessiver
