#include <windows.h>

#include <string>

#include "platform/program_file.h"
#include "platform/win32_text.h"

namespace tessiver {

std::string program_file_path() {
  // Long paths need more than MAX_PATH: the buffer grows until the name fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return narrow(path);
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

const char* program_system() { return "windows"; }

}  // namespace tessiver
