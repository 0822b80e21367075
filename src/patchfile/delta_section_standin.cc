// Temporary stand-in for the delta section's reader and writer until their
// own implementation lands; just enough for the maker's tests. Dropped by
// the merge.
#include <cstring>
#include <limits>
#include <map>

#include "patchfile/delta_section.h"

namespace tessiver {

namespace {

// Writes the delta section field by field, integers low byte first, and reads it back in the same
// order. The records hold no total length, so finding the section's end means walking each
// operation with an OperationReader. A reader keeps its progress in a map keyed by its own
// address, not in its members. A failed field read leaves its error in the patch stream and yields
// zero or an empty block, so next() checks for failure after a whole record.
constexpr char kMagic[] = "TSV-DLTA";

void put_u32(std::ostream& out, std::uint32_t value) {
  // The cast keeps the low eight bits of each shift: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>(value >> (8 * i)));
}
void put_u64(std::ostream& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>(value >> (8 * i)));
}
bool put_text(std::ostream& out, const std::string& text) {
  // A text too long for its four-byte length is refused before any of it is written.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return true;
}
void put_state(std::ostream& out, const FileState& state) {
  put_u64(out, state.size);
  out.write(reinterpret_cast<const char*>(state.sha256.data()), 32);
  put_u32(out, state.mode);
}

void seek(PatchStream& stream, std::uint64_t at) {
  // A fail bit left by an earlier read would make seekg() do nothing. `stream.status` is not
  // touched, so an earlier error stays.
  stream.in->clear();
  stream.in->seekg(static_cast<std::streamoff>(at));
  stream.position = at;
}

void read_state(PatchStream& stream, FileState* state) {
  state->size = read_u64(stream, "size");
  const Bytes digest = read_block(stream, 32, "SHA-256");
  // A failed read gives an empty block; copying 32 bytes from it would run past its end.
  if (digest.size() == 32) std::memcpy(state->sha256.data(), digest.data(), 32);
  state->mode = read_u32(stream, "mode");
}

struct ReaderState {
  OpenPatch* patch = nullptr;
  DeltaSection section;
  std::uint32_t done = 0;
  // Offset of the next operation, moved on only once the one before it was read whole.
  std::uint64_t at = 0;
  Status status;
};
std::map<const OperationReader*, ReaderState>& readers() {
  static std::map<const OperationReader*, ReaderState> states;
  return states;
}

}  // namespace

FileEntry guard_entry() { return {std::string(kGuardTargetName), std::string(kGuardFingerprint), {}}; }

bool is_guard_entry(const FileEntry& entry) {
  return entry.target_name == kGuardTargetName && entry.expected_sha1 == kGuardFingerprint &&
         entry.chunks.empty();
}

bool write_delta_section(std::ostream& out, const std::vector<OperationToWrite>& operations) {
  out.write(kMagic, 8);
  put_u32(out, kDeltaFormatVersion);
  put_u32(out, static_cast<std::uint32_t>(operations.size()));
  for (const OperationToWrite& op : operations) {
    put_u32(out, static_cast<std::uint32_t>(op.kind));
    if (!put_text(out, op.path) || !put_text(out, op.second)) return false;
    put_state(out, op.source);
    put_state(out, op.result);
    put_u32(out, static_cast<std::uint32_t>(op.content));
    // No stream count is written: the reader derives it from `content`, so `streams` must hold one
    // for whole, three for delta and none otherwise. A record without streams and with the path
    // "a" takes 105 bytes.
    for (const EncodedStream& stream : op.streams) {
      put_u32(out, static_cast<std::uint32_t>(stream.codec));
      put_u64(out, stream.raw_size);
      put_u64(out, stream.stored.size());
      out.write(stream.stored.data(), static_cast<std::streamsize>(stream.stored.size()));
    }
  }
  return static_cast<bool>(out);
}

Status find_delta_section(OpenPatch& patch, std::optional<DeltaSection>* section) {
  section->reset();
  PatchStream& stream = patch.stream;
  // The magic, version and count take 8 + 4 + 4 bytes; a shorter rest counts as no section, not as
  // damage.
  if (stream.size - patch.entries_end < 16) return {};
  seek(stream, patch.entries_end);
  const Bytes magic = read_block(stream, 8, "magic");
  if (magic.size() != 8 || std::memcmp(magic.data(), kMagic, 8) != 0) return {};
  const std::uint32_t version = read_u32(stream, "format version");
  if (version != kDeltaFormatVersion) {
    return Status::damaged("Patch file needs a newer version of Tessiver (delta format " +
                           std::to_string(version) + ").");
  }
  DeltaSection found;
  found.start = patch.entries_end;
  found.operation_count = read_u32(stream, "operation count");
  found.first_operation = stream.position;
  OperationReader reader(patch, found);
  Operation op;
  while (reader.next(&op)) {
  }
  if (!reader.status().ok()) return reader.status();
  // With no operations this is still `first_operation`, right after the count.
  found.end = readers()[&reader].at;
  *section = found;
  return {};
}

OperationReader::OperationReader(OpenPatch& patch, const DeltaSection& section) {
  // Assigning replaces any state that an earlier reader at the same address left in the map.
  readers()[this] = {&patch, section, 0, section.first_operation, {}};
}

bool OperationReader::next(Operation* operation) {
  ReaderState& state = readers()[this];
  if (!state.status.ok() || state.done == state.section.operation_count) return false;
  PatchStream& stream = state.patch->stream;
  // The caller may have moved the shared stream since the last call.
  seek(stream, state.at);
  Operation op;
  op.kind = static_cast<OperationKind>(read_u32(stream, "kind"));
  const Bytes path = read_block(stream, read_u32(stream, "path length"), "path");
  const Bytes second = read_block(stream, read_u32(stream, "second length"), "second");
  op.path.assign(path.begin(), path.end());
  op.second.assign(second.begin(), second.end());
  read_state(stream, &op.source);
  read_state(stream, &op.result);
  op.content = static_cast<ContentKind>(read_u32(stream, "content"));
  const std::size_t count = op.content == ContentKind::whole ? 1 : op.content == ContentKind::delta ? 3 : 0;
  for (std::size_t i = 0; i < count && !stream.failed(); ++i) {
    StreamRef ref;
    ref.codec = static_cast<Codec>(read_u32(stream, "codec"));
    ref.raw_size = read_u64(stream, "raw size");
    ref.stored_size = read_u64(stream, "stored size");
    ref.offset = stream.position;
    // Checked before the seek, which has no bounds check of its own; it also keeps a huge size
    // from wrapping the sum below.
    if (ref.stored_size > stream.remaining()) {
      state.status = Status::damaged("stream: longer than the file");
      return false;
    }
    seek(stream, stream.position + ref.stored_size);
    op.streams.push_back(ref);
  }
  if (stream.failed()) {
    state.status = stream.status;
    return false;
  }
  // Reached only when the whole record was read, so a failure leaves both the position and
  // `*operation` as they were.
  state.at = stream.position;
  ++state.done;
  *operation = std::move(op);
  return true;
}

// The reference stays valid while other readers are added, as a std::map does not move its
// elements.
const Status& OperationReader::status() const { return readers()[this].status; }

}  // namespace tessiver
