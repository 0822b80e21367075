#include <windows.h>

#include "patchfile/win32_text.h"
#include "update/process.h"
#include "update/process_win32.h"

namespace tessiver {

namespace {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  quoted += L'"';
  return quoted;
}

// The full path of `program` on the command search path. The current folder,
// which holds the files being patched, is not searched.
std::wstring find_on_path(const std::wstring& program) {
  std::wstring file = program;
  if (file.find(L'.') == std::wstring::npos) file += L".exe";
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    const std::wstring candidate = dir + L"\\" + file;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return {};
}

HANDLE inheritable(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

}  // namespace

std::wstring command_line_for(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) {
    if (!line.empty()) line += L' ';
    line += quote_argument(argument);
  }
  return line;
}

std::optional<ChildProcess> start_child(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  std::vector<std::wstring> wide;
  for (const std::string& argument : arguments) {
    std::optional<std::wstring> converted = widen(argument);
    if (!converted) return std::nullopt;
    wide.push_back(*converted);
  }
  const std::wstring program = find_on_path(wide.front());
  if (program.empty()) return std::nullopt;

  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &security, 0)) return std::nullopt;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring line = command_line_for(wide);
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return std::nullopt;
  }
  CloseHandle(process.hThread);
  return ChildProcess{reinterpret_cast<long long>(process.hProcess), reinterpret_cast<long long>(read_end)};
}

std::size_t read_child_output(ChildProcess& child, char* buffer, std::size_t size) {
  DWORD read = 0;
  const DWORD piece = static_cast<DWORD>(size > 0x7fffffff ? 0x7fffffff : size);
  if (!ReadFile(reinterpret_cast<HANDLE>(child.output), buffer, piece, &read, nullptr)) return 0;
  return read;
}

void wait_child(ChildProcess& child) {
  if (child.output != -1) CloseHandle(reinterpret_cast<HANDLE>(child.output));
  child.output = -1;
  if (child.id != -1) {
    const HANDLE process = reinterpret_cast<HANDLE>(child.id);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
  child.id = -1;
}

}  // namespace tessiver
