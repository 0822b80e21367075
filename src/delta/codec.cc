#include "delta/codec.h"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "delta/thread_group.h"
#include "platform/bytes.h"

namespace tessiver {

namespace {

// The largest zstd window a stream may use, as a power of two.
constexpr int kWindowLogMax = 25;
// Pieces in which the patch and the source are read and the result is written.
constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr std::size_t kStepBytes = 24;

std::string stream_size_text(std::uint64_t size) { return std::to_string(size) + " bytes"; }

struct DCtxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
struct CCtxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

// Hands out the decoded bytes of one stream on demand, never more than its
// raw size, reading the patch through a buffer of at most kPiece bytes.
class StreamDecoder {
 public:
  StreamDecoder(std::string name, const StreamRef& ref, const ReadAt& patch)
      : name_(std::move(name)), ref_(ref), patch_(patch) {}

  std::uint64_t produced() const { return produced_; }
  std::uint64_t left() const { return ref_.raw_size - produced_; }

  Status start() {
    if (ref_.codec == Codec::stored) {
      if (ref_.stored_size != ref_.raw_size) {
        return fault("stored as " + stream_size_text(ref_.stored_size) + " but declared as " +
                     stream_size_text(ref_.raw_size));
      }
      return {};
    }
    if (ref_.codec != Codec::zstd)
      return fault("unknown codec " + std::to_string(static_cast<std::uint32_t>(ref_.codec)));
    dctx_.reset(ZSTD_createDCtx());
    if (!dctx_ || ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, kWindowLogMax))) {
      return Status::failed("out of memory for a zstd decoder");
    }
    input_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(ref_.stored_size, kPiece)));
    return {};
  }

  // Exactly `size` more decoded bytes into `buffer`.
  Status read(std::uint8_t* buffer, std::size_t size) {
    if (size > left()) {
      return fault("used past its " + stream_size_text(ref_.raw_size));
    }
    Status status = ref_.codec == Codec::stored ? read_stored(buffer, size) : read_zstd(buffer, size);
    if (status.ok()) produced_ += size;
    return status;
  }

  // Checks, once every declared byte was read, that the stored bytes hold no
  // more and end where a zstd frame does.
  Status finish() {
    if (left() != 0) return fault("decodes to fewer than its " + stream_size_text(ref_.raw_size));
    if (ref_.codec == Codec::stored) return {};
    std::uint8_t extra = 0;
    while (!input_exhausted() || frame_open_) {
      ZSTD_outBuffer out{&extra, 1, 0};
      bool progressed = false;
      if (Status status = step(&out, &progressed); !status.ok()) return status;
      if (out.pos != 0) return fault("decodes to more than its " + stream_size_text(ref_.raw_size));
      if (!progressed) break;
    }
    if (frame_open_) return fault("is cut short");
    return {};
  }

 private:
  Status fault(const std::string& what) const {
    return Status::damaged((name_.empty() ? "" : name_ + " ") + "stream: " + what);
  }

  bool input_exhausted() const { return in_pos_ == in_size_ && consumed_ == ref_.stored_size; }

  Status read_patch(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    std::size_t got = 0;
    if (Status status = patch_(offset, buffer, size, &got); !status.ok()) return status;
    if (got != size) return fault("the patch file ends inside it");
    return {};
  }

  Status read_stored(std::uint8_t* buffer, std::size_t size) {
    return read_patch(ref_.offset + produced_, buffer, size);
  }

  // One call of the decoder into `out`, refilling the input first when it is
  // used up; `*progressed` says whether anything was consumed or produced.
  Status step(ZSTD_outBuffer* out, bool* progressed) {
    if (in_pos_ == in_size_ && consumed_ < ref_.stored_size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), ref_.stored_size - consumed_));
      if (Status status = read_patch(ref_.offset + consumed_, input_.data(), want); !status.ok())
        return status;
      consumed_ += want;
      in_pos_ = 0;
      in_size_ = want;
    }
    ZSTD_inBuffer in{input_.data(), in_size_, in_pos_};
    const std::size_t out_before = out->pos;
    const std::size_t in_before = in.pos;
    const std::size_t hint = ZSTD_decompressStream(dctx_.get(), out, &in);
    if (ZSTD_isError(hint)) return fault(std::string("does not decode: ") + ZSTD_getErrorName(hint));
    in_pos_ = in.pos;
    frame_open_ = hint != 0;
    *progressed = out->pos != out_before || in.pos != in_before;
    return {};
  }

  Status read_zstd(std::uint8_t* buffer, std::size_t size) {
    ZSTD_outBuffer out{buffer, size, 0};
    while (out.pos < out.size) {
      if (input_exhausted() && !frame_open_) {
        return fault("decodes to fewer than its " + stream_size_text(ref_.raw_size));
      }
      bool progressed = false;
      if (Status status = step(&out, &progressed); !status.ok()) return status;
      if (!progressed && input_exhausted()) return fault("is cut short");
    }
    return {};
  }

  std::string name_;
  StreamRef ref_;
  const ReadAt& patch_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  Bytes input_;
  std::size_t in_pos_ = 0;
  std::size_t in_size_ = 0;
  std::uint64_t consumed_ = 0;  // stored bytes read into input_
  std::uint64_t produced_ = 0;  // decoded bytes handed out
  bool frame_open_ = false;     // inside a zstd frame that has not ended
};

}  // namespace

namespace {

// zstd's workers: its output is the same for any number of them from one
// up, so the count only sets speed and memory (a context each).
constexpr int kWorkers = 4;
// zstd's levels up to this one choose windows of at most 2^23 bytes; those
// above it choose up to 2^27, and are given kWindowLogMax instead.
constexpr int kLastLevelWithinWindow = 19;
// The tables of a stream of differences: 2^20 entries each.
constexpr int kDifferencesTableLog = 20;

// `raw` in zstd at `level` into `*stream`, or stored when that is no smaller.
// A stream of differences (`differences`) is mostly zeros with changes close
// together: it is compressed in jobs of 1 MiB that see 1/8 of the window
// before them, with tables for a few MiB of history, which costs it under
// 0.2 % and lets the workers share it. Only zstd's stable interface is used,
// as the shared library exports it. Throws std::bad_alloc when memory runs
// out; an error of zstd's (its own allocations included) makes the stream
// stored.
void encode_zstd(const std::string& raw, int level, bool differences, EncodedStream* stream) {
  const auto store = [&] { *stream = EncodedStream{Codec::stored, raw.size(), raw}; };
  if (raw.size() < 2) return store();
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  level = std::clamp(level, ZSTD_minCLevel(), ZSTD_maxCLevel());
  ZSTD_CCtx* context = cctx.get();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  if (level > kLastLevelWithinWindow) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, kWindowLogMax);
  // Without threads in the library this fails and the stream is made in
  // this thread alone, as deterministic.
  ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, kWorkers);
  if (differences) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_jobSize, 1 << 20);
    ZSTD_CCtx_setParameter(context, ZSTD_c_overlapLog, 6);
    ZSTD_CCtx_setParameter(context, ZSTD_c_chainLog, kDifferencesTableLog);
    ZSTD_CCtx_setParameter(context, ZSTD_c_hashLog, kDifferencesTableLog);
  }
  ZSTD_CCtx_setPledgedSrcSize(context, raw.size());
  // Anything not smaller than the raw bytes is stored instead. The input is
  // first given without ending the frame: a frame ended at the first call
  // may be cut into jobs by the number of workers.
  std::string compressed(raw.size() - 1, '\0');
  ZSTD_outBuffer out{compressed.data(), compressed.size(), 0};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  for (ZSTD_EndDirective directive = ZSTD_e_continue;; directive = ZSTD_e_end) {
    const std::size_t left = ZSTD_compressStream2(context, &out, &in, directive);
    if (ZSTD_isError(left)) return store();
    if (directive == ZSTD_e_end && left == 0) break;
    if (out.pos == out.size) return store();
  }
  compressed.resize(out.pos);
  *stream = EncodedStream{Codec::zstd, raw.size(), std::move(compressed)};
}

constexpr const char* kOutOfMemory = "out of memory encoding it";

}  // namespace

Status encode_stream(const std::string& raw, int level, EncodedStream* stream) {
  try {
    encode_zstd(raw, level, false, stream);
    return {};
  } catch (const std::bad_alloc&) {
    return Status::failed(kOutOfMemory);
  }
}

Status encode_delta(const RawDelta& delta, int level, std::vector<EncodedStream>* streams) {
  try {
    std::vector<EncodedStream> encoded(3);
    const std::string control = encode_steps(delta.steps);
    // The diff stream takes most of the time; the others go alongside it.
    ThreadGroup group;
    group.start([&] { encode_zstd(control, level, false, &encoded[0]); });
    group.start([&] { encode_zstd(delta.extra, level, false, &encoded[2]); });
    encode_zstd(delta.diff, level, true, &encoded[1]);
    group.wait();
    *streams = std::move(encoded);
    return {};
  } catch (const std::bad_alloc&) {
    return Status::failed(kOutOfMemory);
  }
}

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

Status decode_stream(const StreamRef& ref, const ReadAt& patch, const WriteNext& out) {
  StreamDecoder decoder("", ref, patch);
  if (Status status = decoder.start(); !status.ok()) return status;
  Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(ref.raw_size, kPiece)));
  while (decoder.left() != 0) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(decoder.left(), buffer.size()));
    if (Status status = decoder.read(buffer.data(), size); !status.ok()) return status;
    if (Status status = out(buffer.data(), size); !status.ok()) return status;
  }
  return decoder.finish();
}

Status apply_delta(const StreamRef& control, const StreamRef& diff, const StreamRef& extra,
                   const ReadAt& patch, const ReadAt& source, std::uint64_t source_size,
                   std::uint64_t result_size, const WriteNext& out) {
  if (control.raw_size % kStepBytes != 0) {
    return Status::damaged("control stream: " + stream_size_text(control.raw_size) +
                           ", not a whole number of steps");
  }
  StreamDecoder steps("control", control, patch);
  StreamDecoder diffs("diff", diff, patch);
  StreamDecoder extras("extra", extra, patch);
  for (StreamDecoder* decoder : {&steps, &diffs, &extras}) {
    if (Status status = decoder->start(); !status.ok()) return status;
  }
  constexpr std::size_t kStepsPerPiece = kPiece / kStepBytes;
  Bytes step_bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(control.raw_size, kStepsPerPiece * kStepBytes)));
  const std::size_t data_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(diff.raw_size, extra.raw_size), kPiece));
  Bytes data(data_size);
  Bytes from_source(static_cast<std::size_t>(std::min<std::uint64_t>(diff.raw_size, kPiece)));

  std::uint64_t written = 0;
  std::int64_t position = 0;
  std::uint64_t step_number = 0;
  std::size_t held = 0;
  std::size_t next = 0;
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
    const std::uint64_t room = result_size - written;
    if (diff_length > room || extra_length > room - diff_length) {
      return fault("makes more than the result's " + stream_size_text(result_size));
    }
    if (diff_length > diffs.left()) return fault("uses more diff bytes than the diff stream holds");
    if (extra_length > extras.left()) return fault("uses more extra bytes than the extra stream holds");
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
      if (got != size)
        return Status::changed("the source is shorter than its " + stream_size_text(source_size));
      for (std::size_t i = 0; i < size; ++i)
        from_source[i] = static_cast<std::uint8_t>(from_source[i] + data[i]);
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
    if ((seek > 0 && position > std::numeric_limits<std::int64_t>::max() - seek) ||
        (seek < 0 && position < std::numeric_limits<std::int64_t>::min() - seek)) {
      return fault("moves the source position out of range");
    }
    position += seek;
  }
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
  return {};
}

}  // namespace tessiver
