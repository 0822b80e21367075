// Encoding streams with zstd, through its stable interface only.
#include "delta/encode.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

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

}  // namespace tessiver
