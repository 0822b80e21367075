// What the maker takes from the platform it runs on: the default memory
// budget of a delta and the permission bits of the trees it reads
// (deltas_posix.cc, deltas_win32.cc), and the delta of one file (deltas.cc),
// the same on both. Internal to the make room.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "delta/differ.h"
#include "delta/encode.h"
#include "platform/status.h"

namespace tessiver {

// The default memory budget of a delta: a quarter of the machine's
// memory (1 GiB where that is not known).
std::uint64_t default_memory_budget();

// The read, write and execute bits (`*mode`) and the set-user-ID,
// set-group-ID and sticky bits (`*special`) that create takes for a file or
// folder of OLD or NEW with `status`.
void node_modes(const std::filesystem::file_status& status, std::uint32_t* mode, std::uint32_t* special);

// The delta from `old_bytes` to `new_bytes`.
Status file_delta(const std::string& old_bytes, const std::string& new_bytes, const DiffSettings& settings,
                  RawDelta* delta);

}  // namespace tessiver
