// Encoding streams with zstd, through its stable interface only.
#include "delta/encode.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "delta/stream_decoder.h"
#include "delta/thread_group.h"

namespace tessiver {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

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
  // Left unwritten, so that only the pages the output reaches take memory.
  const std::unique_ptr<char[]> compressed(new char[raw.size() - 1]);
  ZSTD_outBuffer out{compressed.get(), raw.size() - 1, 0};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  for (ZSTD_EndDirective directive = ZSTD_e_continue;; directive = ZSTD_e_end) {
    const std::size_t left = ZSTD_compressStream2(context, &out, &in, directive);
    if (ZSTD_isError(left)) return store();
    if (directive == ZSTD_e_end && left == 0) break;
    if (out.pos == out.size) return store();
  }
  *stream = EncodedStream{Codec::zstd, raw.size(), std::string(compressed.get(), out.pos)};
}

constexpr const char* kOutOfMemory = "out of memory encoding it";

// The streams of one payload as they are written: each fed its raw bytes,
// and all of them flushed into frames together.
class FrameWriter {
 public:
  // `differences`: the index of the stream of differences, compressed as
  // encode_zstd() compresses one; none where it is past the last stream.
  FrameWriter(const std::vector<EncodedStream>& streams, int level, std::size_t differences,
              std::string* payload)
      : payload_(payload) {
    for (const EncodedStream& stream : streams) {
      const bool of_differences = outputs_.size() == differences;
      Output& output = outputs_.emplace_back();
      output.codec = stream.codec;
      if (stream.codec != Codec::zstd) continue;
      output.cctx.reset(ZSTD_createCCtx());
      if (!output.cctx) throw std::bad_alloc();
      ZSTD_CCtx* context = output.cctx.get();
      level = std::clamp(level, ZSTD_minCLevel(), ZSTD_maxCLevel());
      ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
      if (level > kLastLevelWithinWindow)
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, kFramedWindowLogMax);
      // The size known up front sizes zstd's tables to the stream; workers
      // only for a stream that fills more than one group.
      ZSTD_CCtx_setPledgedSrcSize(context, stream.raw_size);
      if (stream.raw_size > kFrameGroupBytes) ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, kWorkers);
      if (of_differences) {
        ZSTD_CCtx_setParameter(context, ZSTD_c_jobSize, 1 << 20);
        ZSTD_CCtx_setParameter(context, ZSTD_c_overlapLog, 6);
        ZSTD_CCtx_setParameter(context, ZSTD_c_chainLog, kDifferencesTableLog);
        ZSTD_CCtx_setParameter(context, ZSTD_c_hashLog, kDifferencesTableLog);
      }
    }
    buffer_.resize(ZSTD_CStreamOutSize());
  }

  Status feed(std::size_t index, const std::uint8_t* data, std::size_t size) {
    Output& output = outputs_[index];
    if (output.codec != Codec::zstd) {
      output.pending.append(reinterpret_cast<const char*>(data), size);
    } else {
      ZSTD_inBuffer in{data, size, 0};
      while (in.pos < in.size) {
        if (Status status = compress(output, &in, ZSTD_e_continue); !status.ok()) return status;
      }
    }
    fed_ += size;
    return fed_ >= kFrameGroupBytes ? flush(ZSTD_e_flush) : Status();
  }

  // Every stream flushed (or ended) and its frames written, in stream order.
  Status flush(ZSTD_EndDirective directive) {
    for (std::size_t index = 0; index < outputs_.size(); ++index) {
      Output& output = outputs_[index];
      if (output.codec == Codec::zstd) {
        ZSTD_inBuffer none{nullptr, 0, 0};
        if (Status status = compress(output, &none, directive); !status.ok()) return status;
      }
      for (std::size_t at = 0; at < output.pending.size(); at += kFrameBytes) {
        const std::size_t length = std::min(kFrameBytes, output.pending.size() - at);
        append_le<std::uint32_t>(*payload_, static_cast<std::uint32_t>(index));
        append_le<std::uint32_t>(*payload_, static_cast<std::uint32_t>(length));
        payload_->append(output.pending, at, length);
      }
      output.stored += output.pending.size();
      output.pending.clear();
    }
    fed_ = 0;
    return {};
  }

  std::uint64_t stored(std::size_t index) const { return outputs_[index].stored; }

 private:
  struct Output {
    Codec codec = Codec::stored;
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
    std::string pending;  // stored bytes not yet in a frame
    std::uint64_t stored = 0;
  };

  // Compresses `in` with `directive` until it is taken and, for a flush or an
  // end, until zstd holds nothing back.
  Status compress(Output& output, ZSTD_inBuffer* in, ZSTD_EndDirective directive) {
    for (;;) {
      ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
      const std::size_t left = ZSTD_compressStream2(output.cctx.get(), &out, in, directive);
      if (ZSTD_isError(left)) return Status::failed(std::string("zstd: ") + ZSTD_getErrorName(left));
      output.pending.append(reinterpret_cast<const char*>(buffer_.data()), out.pos);
      if (directive == ZSTD_e_continue ? in->pos == in->size && out.pos < out.size : left == 0) return {};
    }
  }

  std::string* payload_;
  std::vector<Output> outputs_;
  Bytes buffer_;
  std::uint64_t fed_ = 0;  // raw bytes since the last flush
};

ReadAt memory_reader(const std::string& bytes) {
  return [&bytes](std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) {
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes.size()));
    *got = std::min(size, bytes.size() - at);
    std::copy_n(bytes.data() + at, *got, buffer);
    return Status();
  };
}

// Feeds `size` decoded bytes of `decoder` to stream `index` of `writer`.
Status pass(StreamDecoder& decoder, std::uint64_t size, FrameWriter& writer, std::size_t index,
            Bytes& piece) {
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece.size()));
    if (Status status = decoder.read(piece.data(), take); !status.ok()) return status;
    if (Status status = writer.feed(index, piece.data(), take); !status.ok()) return status;
    done += take;
  }
  return {};
}

Status frame_streams(ContentKind content, std::vector<EncodedStream>* streams, int level,
                     std::string* payload) {
  std::vector<ReadAt> readers;
  std::vector<std::unique_ptr<StreamDecoder>> decoders;
  for (const EncodedStream& stream : *streams) {
    readers.push_back(memory_reader(stream.stored));
  }
  for (std::size_t i = 0; i < streams->size(); ++i) {
    const EncodedStream& stream = (*streams)[i];
    const StreamRef ref{stream.codec, stream.raw_size, 0, stream.stored.size()};
    decoders.push_back(std::make_unique<StreamDecoder>("", ref, readers[i]));
    if (Status status = decoders.back()->start(); !status.ok()) return status;
  }
  FrameWriter writer(*streams, level, content == ContentKind::delta ? 1 : streams->size(), payload);
  Bytes piece(kPiece);
  if (content == ContentKind::delta && streams->size() == 3) {
    constexpr std::size_t kStepBytes = 24;
    while (decoders[0]->left() >= kStepBytes) {
      std::uint8_t step[kStepBytes];
      if (Status status = decoders[0]->read(step, sizeof step); !status.ok()) return status;
      if (Status status = writer.feed(0, step, sizeof step); !status.ok()) return status;
      const std::uint64_t diff_length = load_le<std::uint64_t>(step);
      const std::uint64_t extra_length = load_le<std::uint64_t>(step + 8);
      if (diff_length > decoders[1]->left() || extra_length > decoders[2]->left())
        return Status::failed("a step uses more bytes than its streams hold");
      if (Status status = pass(*decoders[1], diff_length, writer, 1, piece); !status.ok()) return status;
      if (Status status = pass(*decoders[2], extra_length, writer, 2, piece); !status.ok()) return status;
    }
  }
  // Whatever the steps did not use, and the one stream of other kinds.
  for (std::size_t i = 0; i < decoders.size(); ++i) {
    if (Status status = pass(*decoders[i], decoders[i]->left(), writer, i, piece); !status.ok())
      return status;
  }
  if (Status status = writer.flush(ZSTD_e_end); !status.ok()) return status;
  for (std::size_t i = 0; i < streams->size(); ++i) {
    EncodedStream& stream = (*streams)[i];
    stream.framed_size = writer.stored(i);
    std::string().swap(stream.stored);
  }
  return {};
}

}  // namespace

Status encode_stream(const std::string& raw, int level, EncodedStream* stream) {
  try {
    encode_zstd(raw, level, false, stream);
    return {};
  } catch (const std::bad_alloc&) {
    return Status::failed(kOutOfMemory);
  }
}

Status frame_payload(ContentKind content, std::vector<EncodedStream>* streams, int level,
                     std::string* payload) {
  payload->clear();
  try {
    const Status status = frame_streams(content, streams, level, payload);
    return status.code() == StatusCode::damaged ? Status::failed(status.message()) : status;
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

}  // namespace tessiver
