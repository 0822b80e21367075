/*
 * Asks isatty about descriptor 1 or 2; a closed one gives false.
 */
#include <unistd.h>

#include "platform/shown_text.h"

namespace tessiver {

bool is_terminal(StdStream stream) {
  return ::isatty(stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace tessiver
