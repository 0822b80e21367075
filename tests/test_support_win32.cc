/*
 * Runs programs through CreateProcessW with their standard streams redirected to files in a
 * scratch folder, and reads the output files once the program has ended. Arguments, paths and
 * environment changes are widened from the tests' narrow strings first. There is no fork to build
 * on here, so run_in_child throws, and only the folder, the input and the environment are taken
 * from the options.
 */
#include <windows.h>

#include <filesystem>

#include "platform/win32_text.h"
#include "test_support.h"
#include "update/process_win32.h"

namespace tessiver::test {

const char* const kExecutableSuffix = ".exe";

std::string test_binary_dir() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return narrow(std::filesystem::path(self).parent_path().wstring());
}

void install_stand_in_curl(const std::string& bin_dir, const std::string& data_dir) {
  // The stand-in finds its data one folder up from its own.
  if (std::filesystem::path(bin_dir).parent_path() != std::filesystem::path(data_dir)) {
    throw std::runtime_error("the stand-in curl lives in a folder of its data folder");
  }
  std::filesystem::copy_file(program_path("fake_curl"), std::filesystem::path(bin_dir) / "curl.exe");
}

namespace {

HANDLE open_inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable; without it the child could not use it as a standard stream.
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &security, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The environment block of this process with `changes` (NAME=VALUE) applied.
std::wstring environment_with(const std::vector<std::string>& changes) {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a row of zero-terminated strings that ends with an empty one, so each step skips
  // a string and its terminator.
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) entries.emplace_back(e);
  FreeEnvironmentStringsW(block);
  for (const std::string& change : changes) {
    const std::wstring wide = *widen(change);
    const std::wstring name = wide.substr(0, wide.find(L'='));
    // Windows ignores case in variable names, so a change PATH=x must also remove an inherited
    // Path=y.
    std::erase_if(entries, [&](const std::wstring& entry) {
      return _wcsicmp(entry.substr(0, entry.find(L'=')).c_str(), name.c_str()) == 0;
    });
    entries.push_back(wide);
  }
  std::wstring joined;
  for (const std::wstring& entry : entries) joined += entry + L'\0';
  // One more zero ends the block: A=1 and B=2 become "A=1\0B=2\0\0".
  return joined + L'\0';
}

std::string without_carriage_returns_before_line_feeds(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the '\r' directly before a '\n' is dropped: "a\r\r\nb\r" becomes "a\r\nb\r".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result += text[i];
  }
  return result;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  ScratchDir io;
  write_file(io / "in", options.input);
  const HANDLE in = open_inheritable(*widen(io / "in"), GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = open_inheritable(*widen(io / "out"), GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = open_inheritable(*widen(io / "err"), GENERIC_WRITE, CREATE_ALWAYS);

  std::vector<std::wstring> wide;
  for (const std::string& arg : argv) wide.push_back(*widen(arg));
  // CreateProcessW may write to the command line it is given, so it gets a buffer of its own that
  // can be changed.
  std::wstring line = command_line_for(wide);
  std::wstring environment = environment_with(options.env);
  const std::optional<std::wstring> cwd = widen(options.cwd);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  RunResult result;
  // When the program cannot be started, exit_code keeps its -1 and both output files stay empty.
  if (CreateProcessW(wide[0].c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     environment.data(), options.cwd.empty() ? nullptr : cwd->c_str(), &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exit_code = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // The handles were opened without sharing deletion, so they must be closed before io removes its
  // folder on return.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  result.out = without_carriage_returns_before_line_feeds(read_file(io / "out"));
  result.err = without_carriage_returns_before_line_feeds(read_file(io / "err"));
  return result;
}

RunResult run_in_child(const std::function<int()>&, const RunOptions&) {
  throw std::logic_error("run_in_child needs fork");
}

}  // namespace tessiver::test
