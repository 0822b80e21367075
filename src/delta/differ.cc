// Matching through a suffix array of the source: at each place of the
// result, the longest match in the source by binary search; a match is taken
// when it beats the current alignment (source offset minus result offset) by
// more than a few bytes, and the bytes between two taken matches are split
// into an approximate extension of the first (forward), an approximate
// extension of the second (backward), both kept where most bytes agree, and
// extra bytes between. Bytes that nearly agree go to the diff stream as
// differences, which are mostly zero and compress well.
#include "delta/differ.h"

#include <divsufsort.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "delta/thread_group.h"
#include "platform/cores.h"

namespace tessiver {
namespace {

// A match replaces the current alignment when it is this many bytes longer
// than what the alignment already agrees on.
constexpr std::int64_t kBetterBy = 8;

// Result bytes [new_start, new_start + diff_length) made from the source at
// source_start, then extra_length bytes taken as they are.
struct Block {
  std::int64_t new_start = 0;
  std::int64_t source_start = 0;
  std::int64_t diff_length = 0;
  std::int64_t extra_length = 0;
};

struct Match {
  std::int64_t position = 0;
  std::int64_t length = 0;
};

// Bytes that `a` and `b` have in common at their starts, up to `limit`.
std::int64_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::int64_t limit) {
  std::int64_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + __builtin_ctzll(x ^ y) / 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// A part of the source with the suffix array that sorts its suffixes.
struct SourceIndex {
  const std::uint8_t* bytes = nullptr;
  std::int64_t size = 0;
  std::int64_t base = 0;  // of `bytes` in the whole source
  std::vector<saidx_t> suffixes;
  // The ranks of the suffixes whose first `key_bytes` bytes (a suffix
  // shorter than that padded with zeros) read as k: [buckets[k],
  // buckets[k + 1]). Most searches start in their bucket, which spares the
  // first levels of the binary search and their cache misses.
  int key_bytes = 0;
  std::vector<saidx_t> buckets;

  std::int64_t lcp_at(std::int64_t rank, const std::uint8_t* query, std::int64_t query_size,
                      std::int64_t known) const {
    std::int64_t start = suffixes[rank];
    std::int64_t limit = std::min(query_size, size - start);
    return known + common_prefix(query + known, bytes + start + known, limit - known);
  }

  // The longest prefix of `query` found in the part; of equal ones, the
  // one the search meets first.
  Match longest(const std::uint8_t* query, std::int64_t query_size) const {
    if (size == 0 || query_size == 0) return {};
    if (key_bytes != 0 && query_size >= key_bytes) {
      std::size_t key = 0;
      for (int i = 0; i < key_bytes; ++i) key = key << 8 | query[i];
      std::int64_t first = buckets[key];
      std::int64_t last = buckets[key + 1];
      // A match of at least `key_bytes` lies in the bucket; one shorter is
      // looked for in the whole array.
      if (first < last) {
        Match match = longest_in(query, query_size, first, last - 1);
        if (match.length >= key_bytes) return match;
      }
    }
    return longest_in(query, query_size, 0, size - 1);
  }

  // As `longest`, among the suffixes ranked low to high.
  Match longest_in(const std::uint8_t* query, std::int64_t query_size, std::int64_t low,
                   std::int64_t high) const {
    std::int64_t lcp_low = lcp_at(low, query, query_size, 0);
    std::int64_t lcp_high = lcp_at(high, query, query_size, 0);
    // Every suffix ranked between low and high shares min(lcp_low,
    // lcp_high) bytes with the query, which the comparison skips.
    while (high - low > 1) {
      std::int64_t middle = low + (high - low) / 2;
      std::int64_t lcp = lcp_at(middle, query, query_size, std::min(lcp_low, lcp_high));
      if (lcp == query_size) return {suffixes[middle], lcp};
      std::int64_t start = suffixes[middle];
      if (start + lcp == size || bytes[start + lcp] < query[lcp]) {
        low = middle;
        lcp_low = lcp;
      } else {
        high = middle;
        lcp_high = lcp;
      }
    }
    if (lcp_high > lcp_low) return {suffixes[high], lcp_high};
    return {suffixes[low], lcp_low};
  }
};

// The index of source bytes [start, start + size). Errors: the suffix sort
// fails (out of memory).
Status index_source(const std::string& source, std::int64_t start, std::int64_t size, SourceIndex* index) {
  index->bytes = reinterpret_cast<const std::uint8_t*>(source.data()) + start;
  index->size = size;
  index->base = start;
  if (size == 0) return {};
  // Three bytes of key (64 MiB of buckets) where the source is large enough
  // to fill them, two (256 KiB) below that. They are counted from the bytes
  // alone, alongside the sort.
  index->key_bytes = size >= (std::int64_t{1} << 24) ? 3 : 2;
  const std::size_t keys = std::size_t{1} << (8 * index->key_bytes);
  index->buckets.assign(keys + 1, 0);
  index->suffixes.resize(static_cast<std::size_t>(size));
  ThreadGroup group;
  group.start([index, keys] {
    const std::uint8_t* bytes = index->bytes;
    const std::int64_t size = index->size;
    std::size_t key = 0;
    for (int i = 1; i < index->key_bytes; ++i) key = key << 8 | (i - 1 < size ? bytes[i - 1] : 0);
    for (std::int64_t p = 0; p < size; ++p) {
      const std::int64_t next = p + index->key_bytes - 1;
      key = (key << 8 | (next < size ? bytes[next] : 0)) & (keys - 1);
      ++index->buckets[key + 1];
    }
    for (std::size_t k = 0; k < keys; ++k) index->buckets[k + 1] += index->buckets[k];
  });
  const saint_t sorted = divsufsort(index->bytes, index->suffixes.data(), static_cast<saidx_t>(size));
  group.wait();
  // libdivsufsort: -2 when its own allocation fails, -1 for arguments it
  // refuses.
  if (sorted == -2) throw std::bad_alloc();
  if (sorted != 0)
    return Status::failed("the suffix sort of the old file failed (" + std::to_string(sorted) + ")");
  return {};
}

// Matches result bytes [begin, end) against `index`, appending blocks that
// cover them front to back. `start_offset` is the alignment assumed at
// `begin` (source position in the part minus result position).
void match_segment(const SourceIndex& index, const std::uint8_t* result, std::int64_t begin, std::int64_t end,
                   std::int64_t start_offset, std::vector<Block>& blocks) {
  const std::uint8_t* source = index.bytes;
  const std::int64_t source_size = index.size;
  auto agrees = [&](std::int64_t source_position, std::int64_t result_position) {
    return source_position >= 0 && source_position < source_size &&
           source[source_position] == result[result_position];
  };

  std::int64_t scan = begin;
  std::int64_t length = 0;
  std::int64_t position = 0;
  std::int64_t last_scan = begin;
  std::int64_t last_position = std::clamp<std::int64_t>(begin + start_offset, 0, source_size);
  std::int64_t last_offset = last_position - begin;
  while (scan < end) {
    // Bytes of [scan, scored) that the current alignment already agrees on.
    std::int64_t aligned_score = 0;
    scan += length;
    std::int64_t scored = scan;
    // A match found at `found` still holds, shorter, at each later place up
    // to its end: the steps there take it rather than search again, which
    // would compare it whole each time, quadratic where the alignment
    // disagrees with a long match on a few bytes only.
    std::int64_t found = scan;
    std::int64_t found_end = scan;
    std::int64_t found_position = 0;
    for (; scan < end; ++scan) {
      if (scan < found_end) {
        position = found_position + (scan - found);
        length = found_end - scan;
      } else {
        Match match = index.longest(result + scan, end - scan);
        position = found_position = match.position;
        length = match.length;
        found = scan;
        found_end = scan + length;
      }
      for (; scored < scan + length; ++scored) {
        if (agrees(scored + last_offset, scored)) ++aligned_score;
      }
      if ((length == aligned_score && length != 0) || length > aligned_score + kBetterBy) break;
      if (agrees(scan + last_offset, scan)) --aligned_score;
    }
    if (length == aligned_score && scan != end) continue;

    // Forward from the last match: the length with the most agreeing bytes
    // over disagreeing ones.
    std::int64_t forward = 0;
    {
      std::int64_t score = 0;
      std::int64_t best = 0;
      for (std::int64_t i = 0; last_scan + i < scan && last_position + i < source_size;) {
        if (source[last_position + i] == result[last_scan + i]) ++score;
        ++i;
        if (score * 2 - i > best * 2 - forward) {
          best = score;
          forward = i;
        }
      }
    }
    // Backward from the new match, in the same way.
    std::int64_t backward = 0;
    if (scan < end) {
      std::int64_t score = 0;
      std::int64_t best = 0;
      for (std::int64_t i = 1; scan >= last_scan + i && position >= i; ++i) {
        if (source[position - i] == result[scan - i]) ++score;
        if (score * 2 - i > best * 2 - backward) {
          best = score;
          backward = i;
        }
      }
    }
    // Where the two extensions overlap, the split that keeps the most
    // agreeing bytes.
    if (last_scan + forward > scan - backward) {
      std::int64_t overlap = (last_scan + forward) - (scan - backward);
      std::int64_t score = 0;
      std::int64_t best = 0;
      std::int64_t split = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (result[last_scan + forward - overlap + i] == source[last_position + forward - overlap + i])
          ++score;
        if (result[scan - backward + i] == source[position - backward + i]) --score;
        if (score > best) {
          best = score;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }

    blocks.push_back(
        {last_scan, index.base + last_position, forward, (scan - backward) - (last_scan + forward)});
    last_scan = scan - backward;
    last_position = position - backward;
    last_offset = position - scan;
  }
}

// The blocks of `result` against the part of the source that `index` holds,
// for the result bytes [begin, end), in segments over `threads` threads.
void match_range(const SourceIndex& index, const std::string& result, std::int64_t begin, std::int64_t end,
                 std::int64_t start_offset, unsigned threads, const DiffSettings& settings,
                 std::uint64_t* done, std::vector<Block>& blocks) {
  const auto segment = static_cast<std::int64_t>(std::max<std::uint64_t>(settings.segment, 1));
  std::int64_t count = (end - begin + segment - 1) / segment;
  std::vector<std::vector<Block>> parts(static_cast<std::size_t>(count));
  std::atomic<std::int64_t> next{0};
  std::mutex progress_lock;
  auto work = [&] {
    for (std::int64_t i = next++; i < count; i = next++) {
      std::int64_t segment_begin = begin + i * segment;
      std::int64_t segment_end = std::min(end, segment_begin + segment);
      match_segment(index, reinterpret_cast<const std::uint8_t*>(result.data()), segment_begin, segment_end,
                    start_offset, parts[static_cast<std::size_t>(i)]);
      if (settings.progress) {
        std::lock_guard<std::mutex> hold(progress_lock);
        *done += static_cast<std::uint64_t>(segment_end - segment_begin);
        settings.progress(*done, result.size());
      }
    }
  };
  unsigned used = static_cast<unsigned>(std::min<std::int64_t>(threads, count));
  ThreadGroup group;
  for (unsigned t = 1; t < used; ++t) group.start(work);
  work();
  group.wait();
  for (const std::vector<Block>& part : parts) blocks.insert(blocks.end(), part.begin(), part.end());
}

// Blocks to steps, joining a step to the next where no seek parts them.
RawDelta to_delta(const std::vector<Block>& blocks, const std::string& source, const std::string& result) {
  RawDelta delta;
  std::size_t diff_bytes = 0;
  std::size_t extra_bytes = 0;
  for (const Block& block : blocks) {
    diff_bytes += static_cast<std::size_t>(block.diff_length);
    extra_bytes += static_cast<std::size_t>(block.extra_length);
  }
  delta.diff.resize(diff_bytes);
  delta.extra.reserve(extra_bytes);
  std::size_t diff_at = 0;
  std::int64_t position = 0;  // of the source, after the last step
  for (const Block& block : blocks) {
    std::int64_t start = block.diff_length > 0 ? block.source_start : position;
    for (std::int64_t i = 0; i < block.diff_length; ++i) {
      delta.diff[diff_at++] = static_cast<char>(static_cast<std::uint8_t>(result[block.new_start + i]) -
                                                static_cast<std::uint8_t>(source[start + i]));
    }
    delta.extra.append(result, static_cast<std::size_t>(block.new_start + block.diff_length),
                       static_cast<std::size_t>(block.extra_length));
    if (block.diff_length == 0 && block.extra_length == 0) continue;
    // The source position starts at 0: a step of no bytes seeks to the first.
    if (delta.steps.empty() && start != 0) delta.steps.push_back({});
    if (!delta.steps.empty()) {
      DeltaStep& last = delta.steps.back();
      last.seek = start - position;
      if (last.seek == 0 && (last.extra_length == 0 || block.diff_length == 0)) {
        if (last.extra_length == 0) last.diff_length += static_cast<std::uint64_t>(block.diff_length);
        last.extra_length += static_cast<std::uint64_t>(block.extra_length);
        position = start + block.diff_length;
        continue;
      }
    }
    delta.steps.push_back(
        {static_cast<std::uint64_t>(block.diff_length), static_cast<std::uint64_t>(block.extra_length), 0});
    position = start + block.diff_length;
  }
  return delta;
}

// Whether the result is the source with few bytes changed in place, so that
// one step of differences is as good as matching and much faster.
bool mostly_in_place(const std::string& source, const std::string& result) {
  std::size_t common = std::min(source.size(), result.size());
  std::size_t larger = std::max(source.size(), result.size());
  if (common == 0) return false;
  std::size_t allowed = larger / 32;
  std::size_t differing = larger - common;
  for (std::size_t i = 0; i < common && differing <= allowed; ++i) differing += source[i] != result[i];
  return differing <= allowed;
}

Status diff_into(const std::string& old_bytes, const std::string& new_bytes, const DiffSettings& settings,
                 RawDelta* delta) {
  const auto source_size = static_cast<std::int64_t>(old_bytes.size());
  const auto result_size = static_cast<std::int64_t>(new_bytes.size());
  unsigned threads = settings.threads != 0 ? settings.threads : usable_cores();
  std::vector<Block> blocks;
  if (mostly_in_place(old_bytes, new_bytes)) {
    std::int64_t common = std::min(source_size, result_size);
    blocks.push_back({0, 0, common, result_size - common});
    if (settings.progress) settings.progress(new_bytes.size(), new_bytes.size());
    *delta = to_delta(blocks, old_bytes, new_bytes);
    return {};
  }

  std::uint64_t done = 0;
  const auto whole_limit = static_cast<std::int64_t>(std::max<std::uint64_t>(settings.whole_limit, 2));
  if (source_size <= whole_limit) {
    {
      SourceIndex index;
      if (Status status = index_source(old_bytes, 0, source_size, &index); !status.ok()) return status;
      match_range(index, new_bytes, 0, result_size, 0, threads, settings, &done, blocks);
    }
    *delta = to_delta(blocks, old_bytes, new_bytes);
    return {};
  }

  // Windows of the source overlapping by half; each piece of the result,
  // half a window long, is matched against the window whose middle is
  // nearest the piece's middle in proportion.
  const std::int64_t window = whole_limit / 2;
  const std::int64_t stride = window / 2;
  const std::int64_t windows = (source_size - window + stride - 1) / stride + 1;
  auto window_of = [&](std::int64_t piece_begin, std::int64_t piece_end) {
    long double middle =
        (piece_begin + piece_end) / 2.0L * source_size / std::max<std::int64_t>(result_size, 1);
    auto nearest = static_cast<std::int64_t>((middle - window / 2.0L) / stride + 0.5L);
    return std::clamp<std::int64_t>(nearest, 0, windows - 1);
  };
  for (std::int64_t piece = 0; piece * stride < result_size;) {
    std::int64_t w = window_of(piece * stride, std::min(result_size, (piece + 1) * stride));
    std::int64_t first = piece;
    while (piece * stride < result_size &&
           window_of(piece * stride, std::min(result_size, (piece + 1) * stride)) == w) {
      ++piece;
    }
    std::int64_t start = w * stride;
    SourceIndex index;
    if (Status status = index_source(old_bytes, start, std::min(window, source_size - start), &index);
        !status.ok())
      return status;
    match_range(index, new_bytes, first * stride, std::min(result_size, piece * stride), -start, threads,
                settings, &done, blocks);
  }
  *delta = to_delta(blocks, old_bytes, new_bytes);
  return {};
}

}  // namespace

Status make_delta(const std::string& old_bytes, const std::string& new_bytes, const DiffSettings& settings,
                  RawDelta* delta) {
  try {
    return diff_into(old_bytes, new_bytes, settings, delta);
  } catch (const std::bad_alloc&) {
    return Status::failed("out of memory comparing it with the old file");
  }
}

}  // namespace tessiver
