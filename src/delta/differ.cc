// Matching through a suffix array of the source: at each place of the
// result, the longest match in the source by binary search; a match is taken
// when it beats the current alignment (source offset minus result offset) by
// more than a few bytes, and the bytes between two taken matches are split
// into an approximate extension of the first (forward), an approximate
// extension of the second (backward), both kept where most bytes agree, and
// extra bytes between. Bytes that nearly agree go to the diff stream as
// differences, which are mostly zero and compress well.
// A source too large for one index is indexed in segments, each run of the
// result matched against the segment that a coarse index of sampled hashes
// says holds it.
#include "delta/differ.h"

#include <divsufsort.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "delta/thread_group.h"
#include "platform/cores.h"
#include "platform/pages.h"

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

// Memory in pages of its own (platform/pages.h). The differ's large arrays
// come and go segment after segment: from the heap, the allocator would keep
// their pages (a freed mapping raises its threshold for the next ones) and
// the process's peak would grow past what the budget counts.
template <typename T>
struct PagedAllocator {
  using value_type = T;
  PagedAllocator() = default;
  template <typename U>
  explicit PagedAllocator(const PagedAllocator<U>&) {}
  // Errors: throws std::bad_alloc when the pages cannot be had.
  T* allocate(std::size_t count) {
    void* pages = allocate_pages(count * sizeof(T));
    if (pages == nullptr) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }
  void deallocate(T* data, std::size_t count) { free_pages(data, count * sizeof(T)); }
  template <typename U>
  bool operator==(const PagedAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const PagedAllocator<U>&) const {
    return false;
  }
};

template <typename T>
using PagedVector = std::vector<T, PagedAllocator<T>>;

// A part of the source with the suffix array that sorts its suffixes.
struct SourceIndex {
  const std::uint8_t* bytes = nullptr;
  std::int64_t size = 0;
  std::int64_t base = 0;  // of `bytes` in the whole source
  PagedVector<saidx_t> suffixes;
  // The ranks of the suffixes whose first `key_bytes` bytes (a suffix
  // shorter than that padded with zeros) read as k: [buckets[k],
  // buckets[k + 1]). Most searches start in their bucket, which spares the
  // first levels of the binary search and their cache misses.
  int key_bytes = 0;
  PagedVector<saidx_t> buckets;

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
Status index_source(std::string_view source, std::int64_t start, std::int64_t size, SourceIndex* index) {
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

// A piece of the result, [begin, end), matched against one segment of the
// source.
struct Piece {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::uint32_t segment = 0;
};

// The blocks of each piece into `parts` (by the piece's number), the pieces
// numbered in `numbers` matched on `threads` threads against
// `indexes[segment - first]`.
void match_pieces(const std::vector<Piece>& pieces, const std::vector<std::size_t>& numbers,
                  const std::vector<SourceIndex>& indexes, std::uint32_t first, std::string_view result,
                  unsigned threads, const DiffSettings& settings, std::uint64_t* done,
                  std::vector<std::vector<Block>>& parts) {
  std::atomic<std::size_t> next{0};
  std::mutex progress_lock;
  auto work = [&] {
    for (std::size_t i = next++; i < numbers.size(); i = next++) {
      const Piece& piece = pieces[numbers[i]];
      const SourceIndex& index = indexes[piece.segment - first];
      match_segment(index, reinterpret_cast<const std::uint8_t*>(result.data()), piece.begin, piece.end,
                    -index.base, parts[numbers[i]]);
      if (settings.progress) {
        std::lock_guard<std::mutex> hold(progress_lock);
        *done += static_cast<std::uint64_t>(piece.end - piece.begin);
        settings.progress(*done, result.size());
      }
    }
  };
  const auto used = static_cast<unsigned>(std::min<std::size_t>(threads, numbers.size()));
  ThreadGroup group;
  for (unsigned t = 1; t < used; ++t) group.start(work);
  work();
  group.wait();
}

// The coarse index samples a hash of 32-byte windows where its low six bits
// are zero (one window in 64) and it differs from the hashes of the 32
// windows before it, so that a run of one byte, or of a period up to 32
// bytes, gives one sample rather than one a byte. A sample depends only on
// the 64 bytes around it: the same bytes give the same samples wherever
// they lie, in the source or the result.
constexpr std::int64_t kSampleWindow = 32;
constexpr std::uint32_t kSampleMask = 63;
constexpr std::uint64_t kHashBase = 0x100000001b3;
constexpr int kDirectoryBits = 20;
// Bytes of the next segment indexed with each.
constexpr std::int64_t kSegmentMargin = std::int64_t{64} << 10;

// Calls visit(position, hash) for each sample of the windows that start in
// [from, to) of `bytes`, in order.
template <typename Visit>
void for_each_sample(const std::uint8_t* bytes, std::int64_t size, std::int64_t from, std::int64_t to,
                     Visit visit) {
  to = std::min(to, size - kSampleWindow + 1);
  if (to <= from) return;
  const std::int64_t start = std::max<std::int64_t>(0, from - kSampleWindow);
  std::uint64_t top = 1;  // kHashBase to the 31st, the weight of a window's first byte
  for (int i = 1; i < kSampleWindow; ++i) top *= kHashBase;
  std::uint64_t hash = 0;
  for (std::int64_t i = 0; i < kSampleWindow; ++i) hash = hash * kHashBase + bytes[start + i];
  std::uint32_t before[kSampleWindow] = {};
  std::int64_t known = 0;  // of the windows before, whose hashes are in `before`
  for (std::int64_t p = start;; ++p) {
    const auto mixed = static_cast<std::uint32_t>((hash * 0x9E3779B97F4A7C15u) >> 32);
    if (p >= from && (mixed & kSampleMask) == 0 &&
        std::find(before, before + known, mixed) == before + known) {
      visit(p, mixed);
    }
    before[p % kSampleWindow] = mixed;
    known = std::min<std::int64_t>(known + 1, kSampleWindow);
    if (p + 1 >= to) break;
    hash = (hash - bytes[p] * top) * kHashBase + bytes[p + kSampleWindow];
  }
}

// Which segments of the source hold each sampled hash: the hashes of each
// segment once, at most one for 64 of its bytes (where it has more, only
// those with more low bits zero are kept, the fewest bits that fit), as
// hash << 32 | segment, sorted, with the first entry of each value of the
// hash's top bits.
struct CoarseIndex {
  PagedVector<std::uint64_t> entries;
  PagedVector<std::size_t> directory;

  // The entries of `hash`: its segments in increasing order.
  std::pair<const std::uint64_t*, const std::uint64_t*> find(std::uint32_t hash) const {
    const std::size_t bucket = hash >> (32 - kDirectoryBits);
    const std::uint64_t* first = entries.data() + directory[bucket];
    const std::uint64_t* last = entries.data() + directory[bucket + 1];
    const std::uint64_t key = std::uint64_t{hash} << 32;
    first = std::lower_bound(first, last, key);
    return {first, std::upper_bound(first, last, key | 0xffffffffu)};
  }
};

// The coarse index of `source` cut in `segments` segments of
// `segment_size` bytes, the segments sampled on `threads` threads.
void build_coarse_index(std::string_view source, std::int64_t segment_size, std::uint32_t segments,
                        unsigned threads, CoarseIndex* coarse) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.data());
  const auto size = static_cast<std::int64_t>(source.size());
  std::vector<PagedVector<std::uint32_t>> hashes(segments);
  std::atomic<std::uint32_t> next{0};
  auto work = [&] {
    for (std::uint32_t s = next++; s < segments; s = next++) {
      PagedVector<std::uint32_t>& found = hashes[s];
      const std::int64_t begin = std::int64_t{s} * segment_size;
      const std::int64_t end = std::min(size, begin + segment_size);
      for_each_sample(bytes, size, begin, end,
                      [&](std::int64_t, std::uint32_t hash) { found.push_back(hash); });
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      const auto most = static_cast<std::size_t>(std::max<std::int64_t>(1024, (end - begin) / 64));
      for (std::uint32_t mask = kSampleMask << 1 | 1; found.size() > most; mask = mask << 1 | 1)
        found.erase(
            std::remove_if(found.begin(), found.end(), [mask](std::uint32_t h) { return (h & mask) != 0; }),
            found.end());
      found.shrink_to_fit();
    }
  };
  {
    const auto used = std::min<unsigned>(threads, segments);
    ThreadGroup group;
    for (unsigned t = 1; t < used; ++t) group.start(work);
    work();
    group.wait();
  }
  // Placed by the hash's top bits, segment after segment, then each bucket
  // sorted.
  coarse->directory.assign((std::size_t{1} << kDirectoryBits) + 1, 0);
  for (const auto& found : hashes)
    for (std::uint32_t hash : found) ++coarse->directory[(hash >> (32 - kDirectoryBits)) + 1];
  for (std::size_t b = 0; b + 1 < coarse->directory.size(); ++b)
    coarse->directory[b + 1] += coarse->directory[b];
  coarse->entries.resize(coarse->directory.back());
  PagedVector<std::size_t> at(coarse->directory.begin(), coarse->directory.end() - 1);
  for (std::uint32_t s = 0; s < segments; ++s) {
    for (std::uint32_t hash : hashes[s])
      coarse->entries[at[hash >> (32 - kDirectoryBits)]++] = std::uint64_t{hash} << 32 | s;
    PagedVector<std::uint32_t>().swap(hashes[s]);
  }
  for (std::size_t b = 0; b + 1 < coarse->directory.size(); ++b)
    std::sort(coarse->entries.begin() + static_cast<std::ptrdiff_t>(coarse->directory[b]),
              coarse->entries.begin() + static_cast<std::ptrdiff_t>(coarse->directory[b + 1]));
}

// A segment's run of the result, [begin, end).
struct Run {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::uint32_t segment = 0;
};

// A sample of the result found in the coarse index: its entries.
struct Found {
  std::int64_t position = 0;
  const std::uint64_t* first = nullptr;
  const std::uint64_t* last = nullptr;
};

// The result is sampled in chunks of this many bytes, one a thread, and the
// samples found are then read in order.
constexpr std::int64_t kRouteChunk = std::int64_t{4} << 20;

// The result cut in runs, each given the segment that holds its samples. A
// run keeps its segment while its samples are found there or nowhere; it
// ends at the first of two samples in a row that are found elsewhere, and
// the next run takes the first segment they share. Samples found nowhere
// (new bytes) stay with the run they are in. The result is sampled on
// `threads` threads; the runs do not depend on them.
std::vector<Run> route(const CoarseIndex& coarse, std::string_view result, unsigned threads) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(result.data());
  const auto size = static_cast<std::int64_t>(result.size());
  std::vector<Run> runs;
  std::int64_t run_begin = 0;
  std::int64_t current = -1;
  std::vector<std::uint32_t> pending;  // the segments shared by the samples found elsewhere
  std::int64_t pending_at = 0;
  std::vector<std::uint32_t> shared;
  auto segment_of = [](std::uint64_t entry) { return static_cast<std::uint32_t>(entry); };
  auto take = [&](const Found& found) {
    if (current < 0) {
      current = segment_of(*found.first);
      return;
    }
    if (std::any_of(found.first, found.last, [&](std::uint64_t e) { return segment_of(e) == current; })) {
      pending.clear();
      return;
    }
    shared.clear();
    for (const std::uint64_t* e = found.first; e != found.last; ++e) {
      if (pending.empty() || std::binary_search(pending.begin(), pending.end(), segment_of(*e)))
        shared.push_back(segment_of(*e));
    }
    if (pending.empty() || shared.empty()) {
      pending.clear();
      for (const std::uint64_t* e = found.first; e != found.last; ++e) pending.push_back(segment_of(*e));
      pending_at = found.position;
      return;
    }
    runs.push_back({run_begin, pending_at, static_cast<std::uint32_t>(current)});
    run_begin = pending_at;
    current = shared.front();
    pending.clear();
  };
  const std::int64_t chunks = (size + kRouteChunk - 1) / kRouteChunk;
  const std::int64_t at_once = std::max(1u, threads);
  std::vector<std::vector<Found>> found(static_cast<std::size_t>(std::min(chunks, at_once)));
  for (std::int64_t batch = 0; batch < chunks; batch += at_once) {
    const std::int64_t count = std::min(at_once, chunks - batch);
    std::atomic<std::int64_t> next{0};
    auto work = [&] {
      for (std::int64_t i = next++; i < count; i = next++) {
        std::vector<Found>& own = found[static_cast<std::size_t>(i)];
        own.clear();
        const std::int64_t begin = (batch + i) * kRouteChunk;
        for_each_sample(bytes, size, begin, std::min(size, begin + kRouteChunk),
                        [&](std::int64_t position, std::uint32_t hash) {
                          const auto [first, last] = coarse.find(hash);
                          if (first != last) own.push_back({position, first, last});
                        });
      }
    };
    {
      ThreadGroup group;
      for (std::int64_t t = 1; t < count; ++t) group.start(work);
      work();
      group.wait();
    }
    for (std::int64_t i = 0; i < count; ++i)
      for (const Found& one : found[static_cast<std::size_t>(i)]) take(one);
  }
  runs.push_back({run_begin, size, static_cast<std::uint32_t>(std::max<std::int64_t>(current, 0))});
  return runs;
}

// Blocks to steps, joining a step to the next where no seek parts them.
RawDelta to_delta(const std::vector<Block>& blocks, std::string_view source, std::string_view result) {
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
    delta.extra.append(result.data() + block.new_start + block.diff_length,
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
bool mostly_in_place(std::string_view source, std::string_view result) {
  std::size_t common = std::min(source.size(), result.size());
  std::size_t larger = std::max(source.size(), result.size());
  if (common == 0) return false;
  std::size_t allowed = larger / 32;
  std::size_t differing = larger - common;
  for (std::size_t i = 0; i < common && differing <= allowed; ++i) differing += source[i] != result[i];
  return differing <= allowed;
}

Status diff_into(std::string_view old_bytes, std::string_view new_bytes, const DiffSettings& settings,
                 RawDelta* delta) {
  const auto source_size = static_cast<std::int64_t>(old_bytes.size());
  const auto result_size = static_cast<std::int64_t>(new_bytes.size());
  const unsigned threads = settings.threads != 0 ? settings.threads : usable_cores();
  if (mostly_in_place(old_bytes, new_bytes)) {
    std::int64_t common = std::min(source_size, result_size);
    const std::vector<Block> blocks = {{0, 0, common, result_size - common}};
    if (settings.progress) settings.progress(new_bytes.size(), new_bytes.size());
    *delta = to_delta(blocks, old_bytes, new_bytes);
    return {};
  }

  // One segment where the whole source fits, else segments of the limit,
  // each run of the result given the one its samples are found in.
  const auto segment_size = static_cast<std::int64_t>(std::max<std::uint64_t>(settings.whole_limit, 2));
  const auto segments =
      static_cast<std::uint32_t>(std::max<std::int64_t>(1, (source_size + segment_size - 1) / segment_size));
  std::vector<Run> runs;
  if (segments == 1) {
    runs.push_back({0, result_size, 0});
  } else {
    CoarseIndex coarse;
    build_coarse_index(old_bytes, segment_size, segments, threads, &coarse);
    runs = route(coarse, new_bytes, threads);
  }
  const auto piece_size = static_cast<std::int64_t>(std::max<std::uint64_t>(settings.piece, 1));
  std::vector<Piece> pieces;
  for (const Run& run : runs) {
    for (std::int64_t at = run.begin; at < run.end; at += piece_size)
      pieces.push_back({at, std::min(run.end, at + piece_size), run.segment});
  }
  // The pieces of each segment, which is indexed only when some are.
  std::vector<std::vector<std::size_t>> of_segment(segments);
  for (std::size_t i = 0; i < pieces.size(); ++i) of_segment[pieces[i].segment].push_back(i);
  std::vector<std::uint32_t> used;
  for (std::uint32_t s = 0; s < segments; ++s)
    if (!of_segment[s].empty()) used.push_back(s);

  // Each segment is indexed with a margin of the next, so that a run that
  // crosses into it, up to the first sample that tells, still matches.
  const std::int64_t indexed = segments == 1 ? segment_size : segment_size + kSegmentMargin;
  std::vector<std::vector<Block>> parts(pieces.size());
  std::uint64_t done = 0;
  const std::size_t at_once = std::max<std::size_t>(1, std::min(settings.indexes_at_once, threads));
  for (std::size_t batch = 0; batch < used.size(); batch += at_once) {
    const std::size_t count = std::min(at_once, used.size() - batch);
    // The segments of the batch, indexed side by side; indexes[i] is
    // segment used[batch] + i, with those that no piece needs left empty.
    const std::uint32_t first = used[batch];
    const std::uint32_t last = used[batch + count - 1];
    std::vector<SourceIndex> indexes(last - first + 1);
    std::vector<Status> statuses(indexes.size());
    {
      ThreadGroup group;
      for (std::size_t i = 1; i < count; ++i) {
        const std::uint32_t s = used[batch + i];
        group.start([&, s] {
          const std::int64_t start = std::int64_t{s} * segment_size;
          statuses[s - first] =
              index_source(old_bytes, start, std::min(indexed, source_size - start), &indexes[s - first]);
        });
      }
      const std::int64_t start = std::int64_t{first} * segment_size;
      statuses[0] = index_source(old_bytes, start, std::min(indexed, source_size - start), &indexes[0]);
      group.wait();
    }
    for (const Status& status : statuses)
      if (!status.ok()) return status;
    std::vector<std::size_t> numbers;
    for (std::size_t i = 0; i < count; ++i) {
      const std::vector<std::size_t>& own = of_segment[used[batch + i]];
      numbers.insert(numbers.end(), own.begin(), own.end());
    }
    std::sort(numbers.begin(), numbers.end());
    match_pieces(pieces, numbers, indexes, first, new_bytes, threads, settings, &done, parts);
  }
  std::vector<Block> blocks;
  for (std::vector<Block>& part : parts) {
    blocks.insert(blocks.end(), part.begin(), part.end());
    std::vector<Block>().swap(part);
  }
  *delta = to_delta(blocks, old_bytes, new_bytes);
  return {};
}

}  // namespace

Status make_delta(std::string_view old_bytes, std::string_view new_bytes, const DiffSettings& settings,
                  RawDelta* delta) {
  try {
    return diff_into(old_bytes, new_bytes, settings, delta);
  } catch (const std::bad_alloc&) {
    return Status::failed("out of memory comparing it with the old file");
  }
}

}  // namespace tessiver
