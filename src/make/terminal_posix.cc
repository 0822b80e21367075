/*
 * Asks POSIX whether the descriptor of standard error is a terminal.
 */
#include <unistd.h>

#include "make/terminal.h"

namespace tessiver {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace tessiver
