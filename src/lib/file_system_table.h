// The engine's FileSystem as a tsv_file_system, for the project's programs,
// which take one (the platform's, or a test's double) and run patches
// through the C API.
#pragma once

#include "platform/file_system.h"
#include "tessiver.h"

namespace tessiver {

// A table whose every call is one call of `fs`, which must outlive it and
// the runs given it. Codes the table has no number for are TSV_FS_FAILED.
tsv_file_system file_system_table(FileSystem& fs);

}  // namespace tessiver
