// Comparing two files of the same length into the byte ranges that differ,
// streamed in blocks so that memory does not grow with the files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace tessiver {

// A range of bytes to replace.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t end() const { return offset + length; }
};

struct DiffOptions {
  // Unchanged bytes between two changed ranges that are carried inside one
  // chunk rather than starting another. A chunk costs 16 bytes of header and
  // a 10 ms pause when applied; the pause is counted as about 1 KiB.
  std::uint64_t merge_gap = 1024;
  // The most chunks one file gets; beyond it the smallest gaps are merged.
  std::size_t max_chunks = 1000;
};

// Collects changed ranges in increasing order and keeps them within the
// options' limits, merging gaps as it goes.
class RunCollector {
 public:
  explicit RunCollector(const DiffOptions& options) : options_(options) {}

  // Adds the changed range [offset, offset + length), after all earlier ones.
  void add(std::uint64_t offset, std::uint64_t length);
  // The runs, merged down to at most max_chunks.
  std::vector<ByteRange> finish();

 private:
  void merge_smallest_gaps(std::size_t target);

  DiffOptions options_;
  std::vector<ByteRange> runs_;
};

struct FileDiff {
  std::vector<ByteRange> runs;  // empty when the files are identical
  std::string old_sha1;
  std::string new_sha1;  // only when asked for
  Status status;         // what went wrong reading; the rest is then unset
};

// Called with the bytes compared so far.
using DiffProgress = std::function<void(std::uint64_t done)>;

// Compares two files of equal length block by block; hashes the old one, and
// the new one when `hash_new` is set.
FileDiff diff_files(const std::string& old_path, const std::string& new_path, const DiffOptions& options,
                    bool hash_new, const DiffProgress& progress);

}  // namespace tessiver
