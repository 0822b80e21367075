// The differ: the delta that turns OLD into NEW, small on executables whose
// code moved (a difference stream of small changes in addresses compresses
// well), in bounded memory, deterministic whatever the number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "delta/encode.h"
#include "platform/status.h"

namespace tessiver {

struct DiffSettings {
  int level = 19;        // zstd level of the encoded streams
  unsigned threads = 0;  // 0: every core; the output does not depend on it
  // The largest source indexed whole (4 bytes of index a byte). A larger one
  // is indexed in segments of at most this size, one after another; a coarse
  // index of samples of the whole source tells each run of the result which
  // segment holds its matches, and the run is matched against that one.
  std::uint64_t whole_limit = (std::uint64_t{1} << 31) - 1;
  // Segments indexed at once, each on a thread of its own; the output does
  // not depend on it.
  unsigned indexes_at_once = 1;
  // The result is matched in pieces of this many bytes, each on its own,
  // so that threads can take them in any order. Smaller ones lose matches
  // at their edges (a quarter of a MiB cost 6 % on a 4.7 MB library).
  std::uint64_t piece = std::uint64_t{4} << 20;
  // The most memory the maker gives one file's delta, its inputs and their
  // encoding included; 0: no bound. The maker's plan fits `whole_limit` and
  // `indexes_at_once` to it, or carries the file whole where no segment
  // fits.
  std::uint64_t memory = 0;
  // Told the bytes of the result done so far and in all, from one thread at
  // a time; may be empty.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress = nullptr;
};

// The delta from `old_bytes` to `new_bytes` into `*delta`. The same inputs,
// `whole_limit` and `piece` give the same delta whatever `threads` and
// `indexes_at_once` are. Offsets and sizes are 64-bit throughout.
// Errors (failed): out of memory, or the suffix sort fails; every thread has
// ended by then.
Status make_delta(std::string_view old_bytes, std::string_view new_bytes, const DiffSettings& settings,
                  RawDelta* delta);

}  // namespace tessiver
