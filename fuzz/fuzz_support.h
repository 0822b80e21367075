// A scratch folder for the fuzz targets that work on files, and a check that
// nothing outside it changes.
#pragma once

#include <cstdint>
#include <string>

namespace tessiver::fuzz {

// Makes, once, a folder ROOT holding "work" (the current folder from then on)
// and a sentinel file beside it, on a memory file system where there is one.
// Standard output and error are silenced.
void set_up_scratch();

// Empties the work folder and fills it with the targets t.bin and sub/s.bin.
void reset_work_folder();

// Traps unless ROOT still holds exactly the work folder and the unchanged
// sentinel.
void check_outside_unchanged();

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size);

// The content of t.bin before each run.
extern const std::string kTarget;

}  // namespace tessiver::fuzz
