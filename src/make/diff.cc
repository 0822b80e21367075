/*
 * Compares two files of equal length block by block and returns the byte ranges that differ, with
 * SHA-1 sums in hex. diff_files looks in turn for the next differing byte and the next agreeing
 * one, and hands each finished run to a RunCollector. The collector joins runs that lie close
 * together and, when it holds too many, closes the smallest gaps. Runs must reach it in increasing
 * order, and finish comes last because it gives the list away.
 */
#include "make/diff.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <numeric>

#include "crypto/digest.h"
#include "patchfile/patch_file.h"

namespace tessiver {

namespace {

// Blocks small enough to stay in the processor's cache: the kernel copies into
// them much faster than into megabyte buffers.
constexpr std::size_t kBlock = std::size_t{1} << 16;

// The first index in [from, size) where a and b differ, or size.
std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t from,
                             std::size_t size) {
  std::size_t i = from;
  // Eight bytes at a time, through memcpy because the offset need not be aligned for a 64-bit
  // load. The byte loop below finds the exact place in a differing word and covers a tail under
  // eight bytes.
  while (i + 8 <= size) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < size && a[i] == b[i]) ++i;
  return i;
}

// The first index in [from, size) where a and b agree, or size.
std::size_t first_agreement(const std::uint8_t* a, const std::uint8_t* b, std::size_t from,
                            std::size_t size) {
  std::size_t i = from;
  while (i < size && a[i] != b[i]) ++i;
  return i;
}

std::size_t read_full(std::ifstream& in, std::uint8_t* buffer, std::size_t size) {
  in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount());
}

}  // namespace

void RunCollector::add(std::uint64_t offset, std::uint64_t length) {
  // The subtraction is unsigned, so a run out of order would wrap to a huge gap. With a merge_gap
  // of 1024, [0, 10) and then [500, 510) become [0, 510), carrying 490 equal bytes.
  if (!runs_.empty() && offset - runs_.back().end() <= options_.merge_gap) {
    runs_.back().length = offset + length - runs_.back().offset;
  } else {
    runs_.push_back(ByteRange{offset, length});
  }
  // Merging early keeps memory bounded on files that differ everywhere.
  const std::size_t limit = std::max<std::size_t>(options_.max_chunks, 4096) * 2;
  // With max_chunks at 1000 the limit is 8192: the 8193rd run cuts the list to 1000, so merges
  // stay rare.
  if (runs_.size() > limit) merge_smallest_gaps(options_.max_chunks);
}

void RunCollector::merge_smallest_gaps(std::size_t target) {
  target = std::max<std::size_t>(target, 1);
  if (runs_.size() <= target) return;
  // Gap i lies between run i and run i + 1; ties go to the earlier gap, so
  // that the same input always gives the same chunks.
  std::vector<std::size_t> gaps(runs_.size() - 1);
  std::iota(gaps.begin(), gaps.end(), 0);
  const auto gap = [&](std::size_t i) { return runs_[i + 1].offset - runs_[i].end(); };
  const std::size_t to_merge = runs_.size() - target;
  // Five runs with a target of two must lose three of their four gaps; this puts the three
  // smallest in front without a full sort. A target of at least 1 keeps to_merge within the number
  // of gaps.
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(to_merge - 1), gaps.end(),
                   [&](std::size_t a, std::size_t b) { return gap(a) != gap(b) ? gap(a) < gap(b) : a < b; });
  std::vector<bool> merge(runs_.size() - 1, false);
  for (std::size_t k = 0; k < to_merge; ++k) merge[gaps[k]] = true;

  std::vector<ByteRange> merged;
  merged.reserve(target);
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (i > 0 && merge[i - 1]) {
      merged.back().length = runs_[i].end() - merged.back().offset;
    } else {
      merged.push_back(runs_[i]);
    }
  }
  runs_ = std::move(merged);
}

std::vector<ByteRange> RunCollector::finish() {
  // Between merges add lets the list grow past max_chunks, so the cap is enforced here.
  merge_smallest_gaps(options_.max_chunks);
  return std::move(runs_);
}

FileDiff diff_files(const std::string& old_path, const std::string& new_path, const DiffOptions& options,
                    bool hash_new, const DiffProgress& progress) {
  FileDiff diff;
  std::ifstream old_file(path_from_bytes(old_path), std::ios::binary);
  std::ifstream new_file(path_from_bytes(new_path), std::ios::binary);
  if (!old_file.is_open()) {
    diff.status = Status::error(StatusCode::failed, old_path + ": cannot be opened");
    return diff;
  }
  if (!new_file.is_open()) {
    diff.status = Status::error(StatusCode::failed, new_path + ": cannot be opened");
    return diff;
  }

  std::vector<std::uint8_t> old_block(kBlock), new_block(kBlock);
  Sha1 old_digest, new_digest;
  RunCollector collector(options);
  std::uint64_t position = 0;
  std::uint64_t run_start = 0;
  bool in_run = false;
  for (;;) {
    const std::size_t n = read_full(old_file, old_block.data(), kBlock);
    const std::size_t m = read_full(new_file, new_block.data(), kBlock);
    if (n != m) {
      diff.status = Status::error(
          StatusCode::failed, "the lengths of " + old_path + " and " + new_path + " changed while reading");
      return diff;
    }
    if (n == 0) break;
    old_digest.update(old_block.data(), n);
    if (hash_new) new_digest.update(new_block.data(), n);

    const std::uint8_t* a = old_block.data();
    const std::uint8_t* b = new_block.data();
    std::size_t i = 0;
    // A run still open at the end of a block goes on in the next, since run_start is a file
    // offset. Bytes 65530 to 65539 differing give one run: it closes at position 65536 plus i = 4,
    // with length 10.
    while (i < n) {
      if (!in_run) {
        i = first_difference(a, b, i, n);
        if (i == n) break;
        in_run = true;
        run_start = position + i;
      } else {
        i = first_agreement(a, b, i, n);
        if (i == n) break;
        collector.add(run_start, position + i - run_start);
        in_run = false;
      }
    }
    position += n;
    if (progress) progress(position);
  }
  // Reaching the end sets eofbit and failbit but not badbit, so a normal finish passes this check.
  if (old_file.bad() || new_file.bad()) {
    diff.status = Status::error(StatusCode::failed, "reading " + old_path + " or " + new_path + " failed");
    return diff;
  }
  // A run that reaches the end of the files has no agreeing byte to close it.
  if (in_run) collector.add(run_start, position - run_start);
  diff.runs = collector.finish();
  Sha1Digest old_sum, new_sum;
  if (!old_digest.finish(&old_sum).ok() || (hash_new && !new_digest.finish(&new_sum).ok())) {
    diff.status = Status::failed(old_path + " and " + new_path + " could not be hashed");
    return diff;
  }
  diff.old_sha1 = to_hex(old_sum);
  if (hash_new) diff.new_sha1 = to_hex(new_sum);
  return diff;
}

}  // namespace tessiver
