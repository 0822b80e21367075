// The content of kind "delta": control, diff and extra streams that make the
// result from the source, and the control stream's steps.
#include <cstring>
#include <limits>
#include <optional>

#include "delta/stream_decoder.h"

namespace tessiver {

namespace {

// Three 64-bit little-endian fields: diff length at byte 0, extra length at 8, seek at 16.
constexpr std::size_t kStepBytes = 24;

// Adds `diff` to `bytes` byte by byte, modulo 256: eight bytes at a time in
// one 64-bit word, the carry out of each byte kept from the next.
void add_bytes(std::uint8_t* bytes, const std::uint8_t* diff, std::size_t size) {
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // memcpy allows buffers of any alignment. Byte order does not matter, since no carry passes
    // between bytes.
    std::memcpy(&a, bytes + i, 8);
    std::memcpy(&b, diff + i, 8);
    // The low seven bits of each byte are added with the top bits cleared, so a sum is at most
    // 0xFE and stays in its byte; the top bits are then added by xor. For 0xFF + 0x02: 0x7F + 0x02
    // = 0x81, and 0x81 ^ 0x80 = 0x01.
    const std::uint64_t sum = ((a & ~kHigh) + (b & ~kHigh)) ^ ((a ^ b) & kHigh);
    std::memcpy(bytes + i, &sum, 8);
  }
  for (; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i] + diff[i]);
}

}  // namespace

// A negative seek is written as its two's complement, so -1 becomes eight 0xFF bytes;
// apply_delta() casts it back to signed.
std::string encode_steps(const std::vector<DeltaStep>& steps) {
  std::string bytes;
  bytes.reserve(steps.size() * kStepBytes);
  for (const DeltaStep& step : steps) {
    append_le<std::uint64_t>(bytes, step.diff_length);
    append_le<std::uint64_t>(bytes, step.extra_length);
    append_le(bytes, static_cast<std::uint64_t>(step.seek));
  }
  return bytes;
}

// Each step writes source bytes with diff bytes added, then extra bytes as they are, then moves
// the source position. A first step of diff 100, extra 20, seek -30 writes 120 bytes and leaves
// the position at 100 - 30 = 70.
Status apply_delta(const StreamRef& control, const StreamRef& diff, const StreamRef& extra,
                   const ReadAt& patch, const ReadAt& source, std::uint64_t source_size,
                   std::uint64_t result_size, const WriteNext& out) {
  // With this, each refill of `step_bytes` holds whole records, so the loop never parses a partial
  // one.
  if (control.raw_size % kStepBytes != 0) {
    return Status::damaged("control stream: " + stream_size_text(control.raw_size) +
                           ", not a whole number of steps");
  }
  if (diff.framed != control.framed || extra.framed != control.framed)
    return Status::damaged("delta content: some streams framed, some not");
  // The streams of one payload, read front to back in the order the steps
  // use them: a step at a time, so that no stream reads far ahead.
  std::optional<FrameReader> frames;
  if (control.framed) frames.emplace(control, patch, 3);
  FrameReader* shared = frames ? &*frames : nullptr;
  StreamDecoder steps("control", control, patch, shared);
  StreamDecoder diffs("diff", diff, patch, shared);
  StreamDecoder extras("extra", extra, patch, shared);
  for (StreamDecoder* decoder : {&steps, &diffs, &extras}) {
    if (Status status = decoder->start(); !status.ok()) return status;
  }
  const std::size_t steps_per_piece = frames ? 1 : kPiece / kStepBytes;
  // Capped by the piece size, so a huge declared size does not become a huge allocation.
  Bytes step_bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(control.raw_size, steps_per_piece * kStepBytes)));
  // Diff and extra bytes take turns in `data`, so it is sized for the longer of the two streams.
  const std::size_t data_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(diff.raw_size, extra.raw_size), kPiece));
  Bytes data(data_size);
  Bytes from_source(static_cast<std::size_t>(std::min<std::uint64_t>(diff.raw_size, kPiece)));

  std::uint64_t written = 0;
  std::int64_t position = 0;
  std::uint64_t step_number = 0;
  std::size_t held = 0;
  std::size_t next = 0;
  // `steps.left()` reaches zero as soon as the last batch is read, while records of that batch may
  // still wait between `next` and `held`.
  while (steps.left() != 0 || next < held) {
    if (next == held) {
      held = static_cast<std::size_t>(std::min<std::uint64_t>(steps.left(), step_bytes.size()));
      if (Status status = steps.read(step_bytes.data(), held); !status.ok()) return status;
      next = 0;
    }
    const std::uint8_t* record = step_bytes.data() + next;
    next += kStepBytes;
    ++step_number;
    const std::uint64_t diff_length = load_le<std::uint64_t>(record);
    const std::uint64_t extra_length = load_le<std::uint64_t>(record + 8);
    const auto seek = static_cast<std::int64_t>(load_le<std::uint64_t>(record + 16));
    const auto fault = [&](const std::string& what) {
      return Status::damaged("control stream: step " + std::to_string(step_number) + ": " + what);
    };

    // Every bound of the step before any of its bytes is written. Only the
    // first step may make nothing, moving the source position alone: empty
    // steps would cost time that no byte of the result accounts for.
    if (diff_length == 0 && extra_length == 0 && step_number != 1) return fault("makes no byte");
    // Cannot wrap: earlier steps kept `written` within `result_size`. The lengths are compared by
    // subtraction because their sum could wrap: with room 10, diff 4 and extra 2^64 - 2, the sum
    // would be 2 and pass, while comparing extra with 10 - 4 = 6 refuses it.
    const std::uint64_t room = result_size - written;
    if (diff_length > room || extra_length > room - diff_length) {
      return fault("makes more than the result's " + stream_size_text(result_size));
    }
    if (diff_length > diffs.left()) return fault("uses more diff bytes than the diff stream holds");
    if (extra_length > extras.left()) return fault("uses more extra bytes than the extra stream holds");
    // The position matters only when source bytes are read. A seek may leave it negative or past
    // the end, provided a later step brings it back before using diff bytes.
    if (diff_length != 0) {
      if (position < 0) return fault("reads the source before its start");
      if (static_cast<std::uint64_t>(position) > source_size ||
          diff_length > source_size - static_cast<std::uint64_t>(position)) {
        return fault("reads the source past its end");
      }
    }

    for (std::uint64_t done = 0; done < diff_length;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(diff_length - done, kPiece));
      if (Status status = diffs.read(data.data(), size); !status.ok()) return status;
      std::size_t got = 0;
      if (Status status = source(static_cast<std::uint64_t>(position), from_source.data(), size, &got);
          !status.ok()) {
        return status;
      }
      // The step was already checked against `source_size`, so a short read means the source
      // differs from that size, not that the patch is damaged.
      if (got != size)
        return Status::changed("the source is shorter than its " + stream_size_text(source_size));
      add_bytes(from_source.data(), data.data(), size);
      if (Status status = out(from_source.data(), size); !status.ok()) return status;
      done += size;
      position += static_cast<std::int64_t>(size);
    }
    for (std::uint64_t done = 0; done < extra_length;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(extra_length - done, kPiece));
      if (Status status = extras.read(data.data(), size); !status.ok()) return status;
      if (Status status = out(data.data(), size); !status.ok()) return status;
      done += size;
    }
    written += diff_length + extra_length;
    // Tested before adding, because signed overflow is undefined. Each limit is moved away from
    // its end by `seek`, so the test itself cannot overflow.
    if ((seek > 0 && position > std::numeric_limits<std::int64_t>::max() - seek) ||
        (seek < 0 && position < std::numeric_limits<std::int64_t>::min() - seek)) {
      return fault("moves the source position out of range");
    }
    position += seek;
  }
  // Only a shortfall can arrive here, since a step that makes too much was refused above.
  if (written != result_size) {
    return Status::damaged("control stream: the steps make " + stream_size_text(written) +
                           ", not the result's " + stream_size_text(result_size));
  }
  if (diffs.left() != 0)
    return Status::damaged("diff stream: " + stream_size_text(diffs.left()) + " left unused");
  if (extras.left() != 0)
    return Status::damaged("extra stream: " + stream_size_text(extras.left()) + " left unused");
  for (StreamDecoder* decoder : {&steps, &diffs, &extras}) {
    if (Status status = decoder->finish(); !status.ok()) return status;
  }
  return frames ? frames->finish() : Status();
}

Status decode_delta(std::span<const StreamRef> streams, const ReadAt& patch, const ReadAt& source,
                    std::uint64_t source_size, std::uint64_t result_size, const WriteNext& out) {
  // Checked before indexing. The order control, diff, extra is the one kDeltaStreams lists in
  // contents.cc.
  if (streams.size() != 3)
    return Status::damaged("delta content: " + std::to_string(streams.size()) + " streams");
  return apply_delta(streams[0], streams[1], streams[2], patch, source, source_size, result_size, out);
}

}  // namespace tessiver
