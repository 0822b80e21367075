// Process set-up that differs between platforms.
#pragma once

namespace tessiver {

// Prepares the process before any file is touched. On POSIX systems a write
// past the file-size limit then fails with an error instead of killing the
// process, so that the failure can be reported and cleaned up.
void init_console();

}  // namespace tessiver
