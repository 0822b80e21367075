// Apply Patch: checks, backs up and patches every target of the patch file.
#pragma once

#include "patchfile/patch_file.h"

namespace tessiver {

// Checks the whole entry structure against the file, then reads the entries
// from the first one and handles each in turn. A damaged patch file is refused
// with one line on standard error before any target is touched.
void apply_all_entries(OpenPatch& patch);

// Handles one entry: refuses an unsafe name, skips a target whose SHA-1 does
// not match or whose chunks do not fit, backs the target up to NAME.bak,
// writes the chunks under the progress bar and replaces the target. Reports on
// the console only.
void apply_file_entry(const FileEntry& entry);

// The index of the first chunk that does not fit in `size` bytes, or -1.
long long first_misfit_chunk(const FileEntry& entry, std::uint64_t size);

}  // namespace tessiver
