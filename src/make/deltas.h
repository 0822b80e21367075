// The delta of one file for the maker, where this build makes deltas: the
// POSIX one (deltas_posix.cc); the Windows build applies delta patches only
// (deltas_win32.cc). Internal to the make room.
#pragma once

#include <cstdint>
#include <string>

#include "delta/differ.h"
#include "delta/encode.h"
#include "platform/status.h"

namespace tessiver {

// Whether this build makes delta patches.
bool can_make_deltas();

// The default memory budget of a delta: a quarter of the machine's
// memory (1 GiB where that is not known).
std::uint64_t default_memory_budget();

// The delta from `old_bytes` to `new_bytes`; not_supported where no deltas
// are made.
Status file_delta(const std::string& old_bytes, const std::string& new_bytes, const DiffSettings& settings,
                  RawDelta* delta);

}  // namespace tessiver
