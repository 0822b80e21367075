#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/shown_text.h"
#include "platform/win32_text.h"

namespace tessiver {

std::vector<std::string> command_line(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

namespace {

UINT g_saved_output_code_page = 0;

void restore_output_code_page() {
  if (g_saved_output_code_page != 0) SetConsoleOutputCP(g_saved_output_code_page);
}

// Ctrl-C and closing the window skip atexit; the code page belongs to the
// console, which outlives the run.
BOOL WINAPI restore_on_signal(DWORD) {
  restore_output_code_page();
  return FALSE;
}

}  // namespace

void init_console() {
  // Names and notes are UTF-8: a console shows them as characters only in its
  // UTF-8 code page, and only when the C runtime hands it the bytes as they
  // are rather than reading them in its own locale first. Redirected output
  // is left as it was. A buffer keeps each character's bytes in one write,
  // which the console needs to decode it; every line ends with a flush.
  const bool out_console = is_terminal(StdStream::out);
  for (std::FILE* stream : {stdout, stderr}) {
    if (stream == stdout ? out_console : is_terminal(StdStream::err)) {
      _setmode(_fileno(stream), _O_BINARY);
      // Without the buffer the stream stays as it was: characters may reach
      // the console split, which shows them wrongly but loses nothing.
      (void)std::setvbuf(stream, nullptr, _IOFBF, 1 << 16);
    }
  }
  if (!out_console) return;
  const UINT current = GetConsoleOutputCP();
  if (current == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
  g_saved_output_code_page = current;
  // Should registering fail, the code page is still restored on Ctrl-C and
  // on closing the window, and an ordinary exit leaves the console in UTF-8,
  // which only changes how later programs' output looks.
  (void)std::atexit(restore_output_code_page);
  SetConsoleCtrlHandler(restore_on_signal, TRUE);
}

void use_bytes(ByteStream stream) {
  FILE* file = stream == ByteStream::in ? stdin : stdout;
  // Nothing has been written yet, and a mode that cannot be set leaves text
  // mode, which only changes line ends: neither result decides anything.
  if (file == stdout) (void)std::fflush(file);
  (void)_setmode(_fileno(file), _O_BINARY);
}

bool console_closes_at_exit() {
  DWORD processes[2] = {};
  DWORD mode = 0;
  return GetConsoleProcessList(processes, 2) == 1 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

void wait_for_key() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  INPUT_RECORD record{};
  DWORD read = 0;
  while (ReadConsoleInputW(input, &record, 1, &read) && read == 1) {
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

}  // namespace tessiver
