// Console queries of the patch maker that differ between platforms.
#pragma once

namespace tessiver {

// True when standard error is a terminal, where progress lines belong.
bool stderr_is_terminal();

}  // namespace tessiver
