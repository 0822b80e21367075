// Streaming a file on Linux, for File::stream().
#pragma once

#include "platform/file_system.h"

namespace tessiver {

// Reads the file `fd` from its start, handing every byte to `visit` (which
// may be empty); with `copy` (a new empty file of the same file system, or
// -1 for none) it also makes `copy` a duplicate, alongside the reading.
StreamResult stream_file(int fd, const ByteVisitor& visit, int copy);

}  // namespace tessiver
