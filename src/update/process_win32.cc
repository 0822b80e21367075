#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/win32_text.h"
#include "update/process.h"
#include "update/process_win32.h"

namespace tessiver {

namespace {

Status last_error() {
  return Status::failed(std::system_category().message(static_cast<int>(GetLastError())));
}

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

// A drive path, "C:\dir" or "C:/dir", or a UNC path, "\\server\share".
bool is_absolute(const std::wstring& dir) {
  const auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (dir.size() >= 3 && dir[1] == L':' && slash(dir[2])) return true;
  return dir.size() >= 3 && slash(dir[0]) && slash(dir[1]);
}

// The full path of `program` on the command search path. The current folder,
// which holds the files being patched, is not searched: neither are empty
// elements, nor relative ones, which would name a folder inside it.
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
    if (!is_absolute(dir)) continue;
    std::wstring candidate = dir + L"\\" + file;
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

Status start_child(const std::vector<std::string>& arguments, ChildProcess* child) {
  if (arguments.empty()) return Status::failed("no program to start");
  std::vector<std::wstring> wide;
  for (const std::string& argument : arguments) {
    std::optional<std::wstring> converted = widen(argument);
    if (!converted) return Status::failed("an argument is not valid UTF-8");
    wide.push_back(*converted);
  }
  const std::wstring program = find_on_path(wide.front());
  if (program.empty()) return Status::not_found(arguments.front() + ": not found along PATH");

  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &security, 0)) return last_error();
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  // Closing the job's last handle ends every process in it.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring line = command_line_for(wide);
  // Suspended until it is in the job, so that all it starts is in there too.
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                      nullptr, nullptr, &startup, &process);
  Status start_error = started ? Status() : last_error();
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    if (job != nullptr) CloseHandle(job);
    return start_error;
  }
  if (job != nullptr && !AssignProcessToJobObject(job, process.hProcess)) {
    // Without a job, only the child itself can be ended.
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  *child = ChildProcess{reinterpret_cast<long long>(process.hProcess), reinterpret_cast<long long>(read_end),
                        job != nullptr ? reinterpret_cast<long long>(job) : -1};
  return {};
}

namespace {

// ChildProcess keeps each handle in the integer field that holds a pid or a
// descriptor on POSIX; every value in it came from a HANDLE, so the cast back
// gives that same handle.
HANDLE handle_of(long long value) {
  return reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr): see above
}

DWORD milliseconds_until(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), 0x7fffffff));
}

void close_output(ChildProcess& child) {
  if (child.output != -1) CloseHandle(handle_of(child.output));
  child.output = -1;
}

// Closes the handles; closing the job ends what the child left running.
void release(ChildProcess& child) {
  if (child.id != -1) CloseHandle(handle_of(child.id));
  if (child.job != -1) CloseHandle(handle_of(child.job));
  child.id = -1;
  child.job = -1;
}

}  // namespace

ChildRead read_child_output(ChildProcess& child, char* buffer, std::size_t size, Deadline deadline) {
  // Anonymous pipes have no timed read: wait for bytes by peeking.
  const HANDLE pipe = handle_of(child.output);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return {};  // ended or broken
    if (available > 0) {
      DWORD read = 0;
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>({size, available, 0x7fffffff}));
      if (!ReadFile(pipe, buffer, piece, &read, nullptr)) return {};
      return {read, false};
    }
    const DWORD left = milliseconds_until(deadline);
    if (left == 0) return {0, true};
    Sleep(std::min<DWORD>(left, 10));
  }
}

Status wait_child(ChildProcess& child, Deadline deadline) {
  close_output(child);
  if (child.id != -1 &&
      WaitForSingleObject(handle_of(child.id), milliseconds_until(deadline)) == WAIT_TIMEOUT) {
    end_child(child);
    return Status::timed_out("it did not end in time");
  }
  release(child);
  return {};
}

void end_child(ChildProcess& child) {
  close_output(child);
  if (child.job != -1) {
    TerminateJobObject(handle_of(child.job), 1);
  } else if (child.id != -1) {
    TerminateProcess(handle_of(child.id), 1);
  }
  if (child.id != -1) WaitForSingleObject(handle_of(child.id), 5000);
  release(child);
}

}  // namespace tessiver
