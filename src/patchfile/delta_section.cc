/*
 * Reads and writes the delta section after a patch's entries: magic, version and count, then a
 * record for each operation. Formats 1 and 2 keep a stream's stored bytes within the record;
 * format 3 keeps only heads there and puts the payloads after the trailer. find_delta_section()
 * walks the records once to check them and learn where the parts lie; an OperationReader made from
 * its result then yields the operations. Reading shares one PatchStream, whose `position` must
 * move along with the file. The size functions must agree with what the writers put out.
 */
#include "patchfile/delta_section.h"

#include <algorithm>
#include <limits>

#include "crypto/digest.h"
#include "platform/bytes.h"
#include "platform/file_system.h"

namespace tessiver {

namespace {

// The fewest bytes an operation takes: every field with empty names and no
// streams; and the head of a stream before its stored bytes.
constexpr std::uint64_t kMinOperationBytes = 4 + 4 + 4 + 2 * (8 + 32 + 4) + 4;
// 20 bytes: codec, raw size and stored size. The smallest operation takes 104: the kind, two name
// lengths, two states of 44 and the content.
constexpr std::uint64_t kStreamHeadBytes = 4 + 8 + 8;

// Indexed by kind less one, as reports name them.
constexpr std::string_view kKindNames[] = {
    "update file",   "add file", "remove file", "move file",   "add folder",
    "remove folder", "add link", "set mode",    "remove link", "set folder mode",
};
constexpr std::uint32_t kLastKind = std::size(kKindNames);
// Stops the build when the table and the last kind no longer agree, since a name is found by the
// kind's value less one.
static_assert(kLastKind == static_cast<std::uint32_t>(OperationKind::set_folder_mode));

void fail(PatchStream& stream, const std::string& field, const std::string& reason) {
  // Keeps the first failure, as what is read after a bad field says nothing about the cause.
  if (!stream.failed()) stream.status = Status::damaged(field + ": " + reason);
}

std::size_t stream_count(ContentKind content) {
  const ContentFormat* format = content_format(content);
  return format ? format->streams.size() : 0;
}

// Needs a known content and an index below stream_count(), which is 0 for an unknown one.
std::string stream_name(ContentKind content, std::size_t index) {
  return std::string(content_format(content)->streams[index]) + " stream";
}

std::string read_string(PatchStream& stream, const std::string& field) {
  const std::uint32_t length = read_u32(stream, field + " length");
  const Bytes block = read_block(stream, length, field);
  return std::string(block.begin(), block.end());
}

// `highest`: the most bits the mode may hold (a source's is checked with its
// set-ID bits, a result never gets them).
void read_state(PatchStream& stream, const std::string& which, std::uint32_t highest, FileState* state) {
  state->size = read_u64(stream, which + " size");
  const Bytes digest =
      read_block(stream, static_cast<std::uint32_t>(state->sha256.size()), which + " SHA-256");
  // A failed read may give a shorter block; the digest is then left as it was.
  if (digest.size() == state->sha256.size()) std::copy(digest.begin(), digest.end(), state->sha256.begin());
  state->mode = read_u32(stream, which + " mode");
  // The unset mode is exempt from the mask. Mode 04755 passes for a source, whose limit is 07777,
  // but fails for a result, as 04000 lies beyond 0777.
  if (!stream.failed() && state->mode != kModeUnset && (state->mode & ~highest) != 0)
    fail(stream, which + " mode", "bits beyond " + std::string(highest == 0777 ? "0777" : "07777"));
}

// Reads a stream's head and, unless it is framed (format 3), steps over its
// stored bytes.
void read_stream(PatchStream& stream, const std::string& field, bool framed, StreamRef* ref) {
  const std::uint32_t codec = read_u32(stream, field + " codec");
  if (!stream.failed() && codec > static_cast<std::uint32_t>(Codec::zstd)) {
    fail(stream, field + " codec", "unknown codec " + std::to_string(codec));
  }
  ref->codec = static_cast<Codec>(codec);
  ref->raw_size = read_u64(stream, field + " raw size");
  ref->stored_size = read_u64(stream, field + " stored size");
  // A framed stream has no bytes here. They lie in the operation's payload, whose place
  // OperationReader::next() fills in.
  if (stream.failed() || framed) return;
  // Checked before the position moves, so that a false size cannot carry it past the end of the
  // patch.
  if (ref->stored_size > stream.remaining()) {
    fail(stream, field,
         std::to_string(ref->stored_size) + " bytes declared, but only " +
             std::to_string(stream.remaining()) + " remain");
    return;
  }
  ref->offset = stream.position;
  stream.position += ref->stored_size;
  stream.in->seekg(static_cast<std::streamoff>(stream.position), std::ios::beg);
  if (!*stream.in) fail(stream, field, "the file could not be read");
}

// Takes the fields in the order put_records() writes them. Some reads run on after a failure, so
// each check asks failed() first: a value read by then means nothing.
void read_operation(PatchStream& stream, std::uint32_t version, Operation* operation) {
  const bool framed = version >= kForwardFormatVersion;
  const std::uint32_t kind = read_u32(stream, "kind");
  if (!stream.failed() && (kind == 0 || kind > kLastKind))
    fail(stream, "kind", "unknown kind " + std::to_string(kind));
  operation->kind = static_cast<OperationKind>(kind);
  operation->path = read_string(stream, "path");
  operation->second = read_string(stream, "second");
  read_state(stream, "source", 07777, &operation->source);
  read_state(stream, "result", 0777, &operation->result);
  const std::uint32_t content = read_u32(stream, "content");
  if (!stream.failed() && content_format(static_cast<ContentKind>(content)) == nullptr) {
    fail(stream, "content", "unknown content " + std::to_string(content));
  }
  if (stream.failed()) return;
  operation->content = static_cast<ContentKind>(content);
  const std::size_t count = stream_count(operation->content);
  // The number of streams is not stored but follows from the content, so the patch cannot inflate
  // it. Two streams need at least 40 bytes for their heads.
  if (count * kStreamHeadBytes > stream.remaining()) {
    fail(stream, "streams",
         std::to_string(count) + " declared, but only " + std::to_string(stream.remaining()) +
             " bytes remain");
    return;
  }
  operation->streams.assign(count, StreamRef{});
  for (std::size_t i = 0; i < count && !stream.failed(); ++i) {
    read_stream(stream, stream_name(operation->content, i), framed, &operation->streams[i]);
  }
  if (!framed || stream.failed()) return;
  operation->payload_size = read_u64(stream, "payload size");
  const Bytes digest = read_block(stream, 32, "payload SHA-256");
  if (stream.failed()) return;
  std::copy(digest.begin(), digest.end(), operation->payload_sha256.begin());
  if (count == 0 && operation->payload_size != 0)
    fail(stream, "payload size",
         std::to_string(operation->payload_size) + " bytes for an operation without content");
  // The streams of a framed operation share one payload and are told apart by `index`.
  for (std::size_t i = 0; i < count; ++i) {
    StreamRef& ref = operation->streams[i];
    ref.framed = true;
    ref.index = static_cast<std::uint32_t>(i);
    ref.payload_size = operation->payload_size;
  }
}

bool put_string(std::ostream& out, const std::string& text) {
  // The length field has 32 bits, so a longer text is refused before any of it is written.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  write_le<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return true;
}

// Writes 8 + 32 + 4 = 44 bytes in the order read_state() takes them.
void put_state(std::ostream& out, const FileState& state) {
  write_le<std::uint64_t>(out, state.size);
  out.write(reinterpret_cast<const char*>(state.sha256.data()),
            static_cast<std::streamsize>(state.sha256.size()));
  write_le<std::uint32_t>(out, state.mode);
}

}  // namespace

std::string_view operation_kind_name(OperationKind kind) {
  const auto index = static_cast<std::uint32_t>(kind);
  // The test also keeps `index - 1` inside the table.
  return index == 0 || index > kLastKind ? "unknown" : kKindNames[index - 1];
}

FileEntry guard_entry() {
  FileEntry entry;
  entry.target_name = std::string(kGuardTargetName);
  entry.expected_sha1 = std::string(kGuardFingerprint);
  return entry;
}

bool is_guard_entry(const FileEntry& entry) {
  return entry.target_name == kGuardTargetName && entry.expected_sha1 == kGuardFingerprint &&
         entry.chunks.empty();
}

Status check_name_limits(const std::string& text, bool is_name) {
  if (text.size() > kMaxNameBytes) {
    return Status::unsafe_name(std::string(is_name ? "its name" : "its link text") +
                               " is longer than this system allows (" + std::to_string(text.size()) +
                               " bytes, at most " + std::to_string(kMaxNameBytes) + ")");
  }
  // Link text has no depth limit. A name's components include its last one, hence the plus one
  // below: `a/b/c` has 3 components but 2 folders on its way.
  const std::size_t depth = is_name ? split_name(text).size() : 0;
  if (depth > kMaxNameDepth + 1) {
    return Status::unsafe_name("it lies deeper than this system allows (" + std::to_string(depth - 1) +
                               " folders on its way, at most " + std::to_string(kMaxNameDepth) + ")");
  }
  return {};
}

namespace {

// A patch with no delta section: damaged when its one entry is the guard,
// which only a delta patch holds, so that a patch cut right after its guard
// is not taken for a classic patch with nothing to do.
Status no_delta_section(OpenPatch& patch) {
  Status status;
  if (patch.header.entry_count == 1) {
    // Reading the entry moves the stream, so it is rewound both before and after.
    rewind_to_entries(patch);
    if (is_guard_entry(read_file_entry(patch))) {
      status = Status::damaged("delta section: missing after the guard entry");
    }
  }
  rewind_to_entries(patch);
  return status;
}

}  // namespace

Status find_delta_section(OpenPatch& patch, std::optional<DeltaSection>* section) {
  section->reset();
  PatchStream& stream = patch.stream;
  const std::uint64_t start = patch.entries_end;
  // The first comparison keeps the subtraction from wrapping.
  if (start > stream.size || stream.size - start < kDeltaMagic.size()) return no_delta_section(patch);
  char magic[kDeltaMagic.size()];
  // Clears the status and flags that earlier reads left, which could otherwise make this read
  // fail.
  stream.status = Status();
  stream.in->clear();
  stream.in->seekg(static_cast<std::streamoff>(start), std::ios::beg);
  stream.in->read(magic, sizeof magic);
  if (static_cast<std::size_t>(stream.in->gcount()) != sizeof magic) {
    rewind_to_entries(patch);
    return Status::failed("the patch file could not be read");
  }
  // Anything else after the entries is for the trailer's reader to judge.
  if (!std::equal(kDeltaMagic.begin(), kDeltaMagic.end(), magic)) return no_delta_section(patch);
  // The magic was read straight from the file, so `position` is set by hand to match.
  stream.position = start + sizeof magic;
  const std::uint32_t version = read_u32(stream, "format version");
  if (!stream.failed() && (version == 0 || version > kDeltaFormatVersion)) {
    rewind_to_entries(patch);
    return Status::too_new("Patch file needs a newer version of Tessiver (delta format " +
                           std::to_string(version) + ").");
  }
  const std::uint32_t count = read_u32(stream, "operation count");
  // A record takes at least 104 bytes, so 1040 remaining bytes can hold at most 10. This bounds
  // the walk below before it starts.
  if (!stream.failed() && count > stream.remaining() / kMinOperationBytes) {
    fail(stream, "operation count",
         std::to_string(count) + " operations declared, but only " + std::to_string(stream.remaining()) +
             " bytes remain");
  }
  if (stream.failed()) {
    Status damaged = Status::damaged("delta section: " + stream.error());
    rewind_to_entries(patch);
    return damaged;
  }
  DeltaSection found{start, 0, count, stream.position};
  found.version = version;
  // This pass only checks the records, adds up the payloads and finds where the records end. The
  // payload start is not known yet, so the stream offsets it yields are not used.
  OperationReader reader(patch, found);
  Operation operation;
  // The sum cannot wrap, as next() refuses a payload larger than what the file holds after the
  // earlier ones.
  std::uint64_t payloads = 0;
  while (reader.next(&operation)) payloads += operation.payload_size;
  if (!reader.status().ok()) {
    rewind_to_entries(patch);
    return reader.status();
  }
  found.end = reader.position();
  if (version >= kForwardFormatVersion) {
    // The trailer length, the trailer, and exactly the payloads after it.
    stream.status = Status();
    stream.in->clear();
    stream.in->seekg(static_cast<std::streamoff>(found.end), std::ios::beg);
    stream.position = found.end;
    // Only the length is read; the trailer itself is stepped over. `end` then marks where the
    // trailer begins.
    found.trailer_length = read_u32(stream, "trailer length");
    if (!stream.failed() && found.trailer_length > kMaxTrailerLength)
      fail(stream, "trailer length", std::to_string(found.trailer_length) + " bytes");
    found.end = stream.position;
    found.payloads_start = found.end + found.trailer_length;
    // The first comparison guards the subtraction. With payloads starting at 900 in a stream of
    // 1000 bytes, 100 declared bytes fit and 120 fail.
    if (!stream.failed() &&
        (found.payloads_start > stream.size || payloads > stream.size - found.payloads_start)) {
      fail(stream, "payloads",
           std::to_string(payloads) + " bytes declared, but only " +
               std::to_string(stream.size - std::min(stream.size, found.payloads_start)) + " remain");
    }
    found.payloads_end = found.payloads_start + payloads;
    // Too few bytes have failed above, so a difference here means extra bytes, which an open-ended
    // stream may have.
    if (!stream.failed() && !stream.open_ended && found.payloads_end != stream.size) {
      stream.status = Status::damaged(std::to_string(stream.size - found.payloads_end) + " " +
                                      std::string(kBytesAfterPayloads));
    }
    if (stream.failed()) {
      Status damaged = Status::damaged("delta section: " + stream.error());
      rewind_to_entries(patch);
      return damaged;
    }
  }
  // Success also leaves the stream at the entries, for the caller to read next.
  rewind_to_entries(patch);
  *section = found;
  return {};
}

std::string delta_section_message(const Status& status) {
  // A too_new message is a whole line already; other messages are reasons that need the sentence
  // around them.
  return status.code() == StatusCode::too_new ? status.message() : damaged_patch_message(status.message());
}

OperationReader::OperationReader(OpenPatch& patch, const DeltaSection& section)
    : patch_(patch),
      count_(section.operation_count),
      version_(section.version),
      position_(section.first_operation),
      payload_position_(section.payloads_start) {}

bool OperationReader::next(Operation* operation) {
  // False both after the last operation and after a failure, so the caller must look at status()
  // to tell them apart.
  if (!status_.ok() || done_ == count_) return false;
  PatchStream& stream = patch_.stream;
  // Returns to the reader's own position on each call, so other reads from the same patch may come
  // in between.
  stream.status = Status();
  stream.in->clear();
  stream.in->seekg(static_cast<std::streamoff>(position_), std::ios::beg);
  stream.position = position_;
  if (!*stream.in) {
    status_ = Status::failed("the patch file could not be read");
    return false;
  }
  *operation = Operation{};
  read_operation(stream, version_, operation);
  ++done_;
  if (!stream.failed() && operation->payload_size > stream.size - std::min(stream.size, payload_position_))
    fail(stream, "payload size",
         std::to_string(operation->payload_size) + " bytes, more than the file holds");
  if (stream.failed()) {
    status_ = Status::error(stream.status.code(),
                            "delta section: operation " + std::to_string(done_) + ": " + stream.error());
    return false;
  }
  // Each framed stream gets the offset of the whole payload, not of its own bytes. Payloads lie in
  // record order without gaps: from 5000, sizes 300, 0 and 200 give offsets 5000, 5300 and 5300.
  for (StreamRef& ref : operation->streams) {
    if (ref.framed) ref.offset = payload_position_;
  }
  payload_position_ += operation->payload_size;
  position_ = stream.position;
  return true;
}

const Status& OperationReader::status() const { return status_; }

std::uint64_t OperationReader::position() const { return position_; }

std::uint32_t format_version_for(const std::vector<OperationToWrite>& operations) {
  for (const OperationToWrite& operation : operations) {
    // The cases that need format 2: the kind that sets a folder's mode, and a new folder with a
    // mode other than 0755. The rest is written as format 1.
    if (operation.kind == OperationKind::set_folder_mode ||
        (operation.kind == OperationKind::add_folder && operation.result.mode != kModeUnset &&
         operation.result.mode != 0755))
      return 2;
  }
  return 1;
}

// Counts heads and stored bytes: streams of 100 and 50 bytes take 20 + 100 + 20 + 50 = 190.
std::uint64_t streams_record_size(const std::vector<EncodedStream>& streams) {
  std::uint64_t size = 0;
  for (const EncodedStream& stream : streams) size += kStreamHeadBytes + stream.stored.size();
  return size;
}

std::uint64_t framed_streams_size(const std::vector<EncodedStream>& streams, std::uint64_t payload_size) {
  return kStreamHeadBytes * streams.size() + payload_size;
}

std::uint64_t delta_section_size(const std::vector<OperationToWrite>& operations) {
  // A single framed operation makes the whole section format 3.
  if (std::any_of(operations.begin(), operations.end(), [](const OperationToWrite& op) { return op.framed; }))
    return forward_section_size(operations);
  std::uint64_t size = kDeltaMagic.size() + 4 + 4;
  for (const OperationToWrite& op : operations)
    size += kMinOperationBytes + op.path.size() + op.second.size() + streams_record_size(op.streams);
  return size;
}

namespace {

// The section's magic, version, count and every operation's record; in
// format 3 each stream's head alone and the payload's size and SHA-256.
bool put_records(std::ostream& out, const std::vector<OperationToWrite>& operations, std::uint32_t version) {
  if (operations.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const bool framed = version >= kForwardFormatVersion;
  out.write(kDeltaMagic.data(), static_cast<std::streamsize>(kDeltaMagic.size()));
  write_le<std::uint32_t>(out, version);
  write_le<std::uint32_t>(out, static_cast<std::uint32_t>(operations.size()));
  for (const OperationToWrite& operation : operations) {
    // The reader derives the number of streams from the content, so a mismatch would shift the
    // fields after it.
    if (operation.streams.size() != stream_count(operation.content)) return false;
    // Format 3 has no room for stored bytes in a record, so an operation with streams must have
    // been framed before.
    if (framed && !operation.streams.empty() && !operation.framed) return false;
    write_le<std::uint32_t>(out, static_cast<std::uint32_t>(operation.kind));
    if (!put_string(out, operation.path) || !put_string(out, operation.second)) return false;
    put_state(out, operation.source);
    put_state(out, operation.result);
    write_le<std::uint32_t>(out, static_cast<std::uint32_t>(operation.content));
    for (const EncodedStream& stream : operation.streams) {
      write_le<std::uint32_t>(out, static_cast<std::uint32_t>(stream.codec));
      write_le<std::uint64_t>(out, stream.raw_size);
      write_le<std::uint64_t>(out, framed ? stream.framed_size : stream.stored.size());
      if (!framed) out.write(stream.stored.data(), static_cast<std::streamsize>(stream.stored.size()));
    }
    if (!framed) continue;
    // An operation without content has the empty payload and its digest.
    Sha256Digest digest = operation.payload_sha256;
    // A fresh hash finished at once gives the digest of no bytes.
    if (!operation.framed && !Sha256().finish(&digest).ok()) return false;
    write_le<std::uint64_t>(out, operation.payload_size);
    out.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size()));
  }
  // A failed write leaves its mark in the stream, so one test at the end covers them all.
  return static_cast<bool>(out);
}

}  // namespace

// For operations that are not framed, as the version chosen is 1 or 2.
bool write_delta_section(std::ostream& out, const std::vector<OperationToWrite>& operations) {
  return put_records(out, operations, format_version_for(operations));
}

// Ends with the trailer's length. The trailer of exactly that many bytes must follow, and then
// write_delta_payloads() with the same operations.
bool write_delta_head(std::ostream& out, const std::vector<OperationToWrite>& operations,
                      std::uint32_t trailer_length) {
  if (!put_records(out, operations, kForwardFormatVersion)) return false;
  write_le<std::uint32_t>(out, trailer_length);
  return static_cast<bool>(out);
}

bool write_delta_payloads(std::ostream& out, const std::vector<OperationToWrite>& operations,
                          const PutPayload& put_payload) {
  // The order must be that of the records, since the reader finds a payload by adding up the sizes
  // before it. An empty payload never reaches `put_payload`.
  for (const OperationToWrite& operation : operations) {
    if (operation.payload_size > 0 && !put_payload(out, operation)) return false;
  }
  return static_cast<bool>(out);
}

std::uint64_t forward_section_size(const std::vector<OperationToWrite>& operations) {
  // The last 4 bytes are the trailer's length; the trailer itself is not counted. An operation
  // with a path of 5 bytes, an empty second name, 2 streams and a payload of 150 adds 104 + 5 + 40
  // + 40 + 150 = 339.
  std::uint64_t size = kDeltaMagic.size() + 4 + 4 + 4;
  for (const OperationToWrite& op : operations) {
    size += kMinOperationBytes + op.path.size() + op.second.size() + kStreamHeadBytes * op.streams.size() +
            8 + 32 + op.payload_size;
  }
  return size;
}

}  // namespace tessiver
