// A stand-in curl.exe for the online-check tests: writes each argument after
// the program name, as UTF-8 followed by a zero byte, to ..\args beside its
// own folder, and prints ..\body.txt. When ..\hang says "self", it then
// lingers for 30 s; when it says "child", it starts a copy of itself that
// lingers holding the output pipe, and ends. The lingering process writes its
// id to ..\pid.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/win32_text.h"

namespace {

void linger(const std::filesystem::path& data) {
  std::ofstream(data / "pid") << GetCurrentProcessId();
  Sleep(30000);
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path data = std::filesystem::path(self).parent_path().parent_path();
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count == 2 && std::wstring(args[1]) == L"--hold") {
    linger(data);
    return 0;
  }
  {
    std::ofstream record(data / "args", std::ios::binary);
    for (int i = 1; i < count; ++i) record << tessiver::narrow(args[i]) << '\0';
  }
  std::ifstream body(data / "body.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  std::string hang;
  std::ifstream(data / "hang") >> hang;
  if (hang == "self") linger(data);
  if (hang == "child") {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    PROCESS_INFORMATION process{};
    std::wstring line = L"curl.exe --hold";
    if (CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
  }
  return 0;
}
