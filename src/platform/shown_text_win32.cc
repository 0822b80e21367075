#include <windows.h>

#include "platform/shown_text.h"

namespace tessiver {

// A console handle, not merely a character device: NUL is one of those too.
bool is_terminal(StdStream stream) {
  const HANDLE handle = GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace tessiver
