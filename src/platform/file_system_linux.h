// The Linux file system with the ways it can fall back, for the tests that
// show those ways on a real file system.
#pragma once

#include <memory>

#include "platform/file_system.h"

namespace tessiver {

struct LinuxOptions {
  bool unnamed_files = true;  // O_TMPFILE where the file system has it
  bool swap_names = true;     // RENAME_EXCHANGE where the file system has it
};

std::unique_ptr<FileSystem> make_linux_file_system(const LinuxOptions& options);

}  // namespace tessiver
