// A stand-in curl.exe for the online-check tests: writes each argument after
// the program name, as UTF-8 followed by a zero byte, to ..\args beside its
// own folder, and prints ..\body.txt.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "patchfile/win32_text.h"

int main() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path data = std::filesystem::path(self).parent_path().parent_path();
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::ofstream record(data / "args", std::ios::binary);
  for (int i = 1; i < count; ++i) record << tessiver::narrow(args[i]) << '\0';
  std::ifstream body(data / "body.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
