/*
 * Asks the C runtime whether stderr's descriptor is a character device.
 */
#include <io.h>

#include <cstdio>

#include "make/terminal.h"

namespace tessiver {

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace tessiver
