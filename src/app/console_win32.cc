/*
 * Takes arguments from the wide command line, falling back to argv when parsing fails.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "app/console.h"
#include "patchfile/win32_text.h"

namespace tessiver {

std::vector<std::string> command_line(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  // One block holds the pointer array and its strings, so one call frees both.
  LocalFree(wide);
  return args;
}

void init_console() {}

}  // namespace tessiver
