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
constexpr const char* kChangedSize = "changed while it was being read";
constexpr std::size_t kStepBytes = 24;

// The streams of one payload as they are written: each fed its raw bytes,
// and all of them flushed into frames together, which go to a sink.
class FrameWriter {
 public:
  // `differences`: the index of the stream of differences, compressed as
  // encode_zstd() compresses one; none where it is past the last stream.
  // Only the codec and raw size of each of `streams` are used.
  FrameWriter(const std::vector<EncodedStream>& streams, int level, std::size_t differences,
              PayloadSink& sink, const EncodeProgress& progress = nullptr)
      : sink_(sink), progress_(progress) {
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
      } else {
        // A flush ends a job anyway: jobs of a group make the same frames,
        // and zstd keeps buffers for jobs of that size, not of four windows.
        ZSTD_CCtx_setParameter(context, ZSTD_c_jobSize, static_cast<int>(kFrameGroupBytes));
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
        char head[8];
        store_le<std::uint32_t>(static_cast<std::uint32_t>(index), head);
        store_le<std::uint32_t>(static_cast<std::uint32_t>(length), head + 4);
        Status status = sink_.append(reinterpret_cast<const std::uint8_t*>(head), sizeof head);
        if (status.ok())
          status = sink_.append(reinterpret_cast<const std::uint8_t*>(output.pending.data()) + at, length);
        if (!status.ok()) return status;
      }
      output.stored += output.pending.size();
      output.pending.clear();
    }
    done_ += fed_;
    fed_ = 0;
    if (progress_) progress_(done_);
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

  PayloadSink& sink_;
  EncodeProgress progress_;
  std::vector<Output> outputs_;
  Bytes buffer_;
  std::uint64_t fed_ = 0;   // raw bytes since the last flush
  std::uint64_t done_ = 0;  // raw bytes before it
};

// A payload kept in a string.
class StringSink : public PayloadSink {
 public:
  explicit StringSink(std::string* payload) : payload_(payload) {}
  Status append(const std::uint8_t* data, std::size_t size) override {
    payload_->append(reinterpret_cast<const char*>(data), size);
    return {};
  }
  Status restart() override {
    payload_->clear();
    return {};
  }

 private:
  std::string* payload_;
};

// The first codec tried for a stream of `raw_size` bytes: zstd, unless
// there is nothing to gain.
EncodedStream first_head(std::uint64_t raw_size) {
  return EncodedStream{raw_size < 2 ? Codec::stored : Codec::zstd, raw_size, {}, 0};
}

// Sets each stream's framed size from `writer`; a zstd stream that is not
// smaller than its raw bytes becomes stored, and true says the payload must
// be made again.
bool settle_codecs(const FrameWriter& writer, std::vector<EncodedStream>& heads) {
  bool again = false;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    heads[i].framed_size = writer.stored(i);
    if (heads[i].codec == Codec::zstd && heads[i].framed_size >= heads[i].raw_size) {
      heads[i].codec = Codec::stored;
      again = true;
    }
  }
  return again;
}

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
  StringSink sink(payload);
  FrameWriter writer(*streams, level, content == ContentKind::delta ? 1 : streams->size(), sink);
  Bytes piece(kPiece);
  if (content == ContentKind::delta && streams->size() == 3) {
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

// Feeds `size` bytes of `bytes` from `*at` to stream `index` of `writer`,
// in pieces as a decoder of them would give them.
Status feed_memory(const std::string& bytes, std::uint64_t* at, std::uint64_t size, FrameWriter& writer,
                   std::size_t index) {
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kPiece));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + *at;
    if (Status status = writer.feed(index, data, take); !status.ok()) return status;
    done += take;
    *at += take;
  }
  return {};
}

Status frame_delta_streams(const RawDelta& delta, int level, PayloadSink& sink,
                           std::vector<EncodedStream>* streams, const EncodeProgress& progress) {
  const std::string control = encode_steps(delta.steps);
  const std::string* raws[3] = {&control, &delta.diff, &delta.extra};
  std::vector<EncodedStream> heads;
  for (const std::string* raw : raws) heads.push_back(first_head(raw->size()));
  for (;;) {
    FrameWriter writer(heads, level, 1, sink, progress);
    std::uint64_t at[3] = {0, 0, 0};
    for (const DeltaStep& step : delta.steps) {
      if (step.diff_length > delta.diff.size() - at[1] || step.extra_length > delta.extra.size() - at[2])
        return Status::failed("a step uses more bytes than its streams hold");
      Status status = feed_memory(control, &at[0], kStepBytes, writer, 0);
      if (status.ok()) status = feed_memory(delta.diff, &at[1], step.diff_length, writer, 1);
      if (status.ok()) status = feed_memory(delta.extra, &at[2], step.extra_length, writer, 2);
      if (!status.ok()) return status;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (Status status = feed_memory(*raws[i], &at[i], raws[i]->size() - at[i], writer, i); !status.ok())
        return status;
    }
    if (Status status = writer.flush(ZSTD_e_end); !status.ok()) return status;
    if (!settle_codecs(writer, heads)) break;
    if (Status status = sink.restart(); !status.ok()) return status;
  }
  *streams = std::move(heads);
  return {};
}

Status frame_whole_stream(std::uint64_t raw_size, const RawPass& pass, int level, PayloadSink& sink,
                          EncodedStream* stream, const EncodeProgress& progress) {
  std::vector<EncodedStream> heads{first_head(raw_size)};
  Bytes piece(kPiece);
  for (;;) {
    FrameWriter writer(heads, level, 1, sink, progress);
    // Fed in whole pieces, so that the frames do not depend on how the
    // pass cuts its bytes.
    std::size_t held = 0;
    std::uint64_t total = 0;
    Status status = pass([&](const std::uint8_t* data, std::size_t size) -> Status {
      if (size > raw_size - total) return Status::failed(kChangedSize);
      total += size;
      while (size > 0) {
        const std::size_t take = std::min(size, piece.size() - held);
        std::copy_n(data, take, piece.data() + held);
        held += take;
        data += take;
        size -= take;
        if (held < piece.size()) break;
        if (Status fed = writer.feed(0, piece.data(), held); !fed.ok()) return fed;
        held = 0;
      }
      return {};
    });
    if (status.ok() && total != raw_size) status = Status::failed(kChangedSize);
    if (status.ok() && held > 0) status = writer.feed(0, piece.data(), held);
    if (status.ok()) status = writer.flush(ZSTD_e_end);
    if (!status.ok()) return status;
    if (!settle_codecs(writer, heads)) break;
    if (Status restarted = sink.restart(); !restarted.ok()) return restarted;
  }
  *stream = std::move(heads[0]);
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

Status frame_delta(const RawDelta& delta, int level, PayloadSink& sink, std::vector<EncodedStream>* streams,
                   const EncodeProgress& progress) {
  try {
    return frame_delta_streams(delta, level, sink, streams, progress);
  } catch (const std::bad_alloc&) {
    return Status::failed(kOutOfMemory);
  }
}

Status frame_whole(std::uint64_t raw_size, const RawPass& pass, int level, PayloadSink& sink,
                   EncodedStream* stream, const EncodeProgress& progress) {
  try {
    return frame_whole_stream(raw_size, pass, level, sink, stream, progress);
  } catch (const std::bad_alloc&) {
    return Status::failed(kOutOfMemory);
  }
}

RawPass memory_pass(const std::string& bytes) {
  return [&bytes](const RawFeed& feed) {
    return feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  };
}

Status estimate_stream(const std::string& raw, int level, std::uint64_t* stored) try {
  *stored = raw.size();
  if (raw.size() < 2) return {};
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return Status::failed(kOutOfMemory);
  ZSTD_CCtx* context = cctx.get();
  level = std::clamp(level, ZSTD_minCLevel(), ZSTD_maxCLevel());
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  if (level > kLastLevelWithinWindow) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, kWindowLogMax);
  ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, kWorkers);
  ZSTD_CCtx_setPledgedSrcSize(context, raw.size());
  Bytes buffer(ZSTD_CStreamOutSize());
  std::uint64_t count = 0;
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  // As encode_zstd(): first without ending the frame, then ending it.
  for (ZSTD_EndDirective directive = ZSTD_e_continue;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t left = ZSTD_compressStream2(context, &out, &in, directive);
    if (ZSTD_isError(left)) return {};  // stored, as encode_stream() would
    count += out.pos;
    if (count + 1 >= raw.size()) return {};
    if (directive == ZSTD_e_end && left == 0) break;
    if (in.pos == in.size) directive = ZSTD_e_end;
  }
  *stored = count;
  return {};
} catch (const std::bad_alloc&) {
  return Status::failed(kOutOfMemory);
}

}  // namespace tessiver
