/*
 * Checks target names, and writes files so that a target or backup changes in one step. New
 * content goes into a temporary file in the destination's own folder, is flushed and closed, and
 * only then takes the destination's name, so a write that fails part-way leaves the old file as it
 * was. copy_to_backup and replace_file_contents share that path: create_temp_beside, write_all,
 * then commit_temp, or fail_temp when filling the file fails. Results are texts in which empty
 * means success.
 */
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "apply/target_files.h"
#include "patchfile/win32_text.h"

namespace tessiver {

namespace {

// Has to run straight after the failing call, before another Windows call replaces the thread's
// error code.
std::string last_error() { return error_text(GetLastError()); }

// Closes a handle on every path out of a function.
struct Handle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE value) : handle(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  // Reports whether the close worked, which the destructor cannot, and clears the handle so that
  // the destructor does not close it again.
  bool close() {
    const bool ok = CloseHandle(handle) != 0;
    handle = INVALID_HANDLE_VALUE;
    return ok;
  }
};

// "a/b\c" gives "a/b"; a name without a separator lies in the current folder, hence ".".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A device name counts with an extension too, and with spaces before it: "nul.txt" and "com1 .log"
// reduce to "NUL" and "COM1" and are refused, while "COM10" and "console" pass.
bool is_reserved_device(std::string_view component) {
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
         base[3] <= '9';
}

// Windows drops trailing dots and spaces, so "..." and ". ." also climb.
bool climbs(std::string_view component) {
  // Two dots or more and nothing but dots and spaces: "." and an empty component pass, and so does
  // "a..", which holds a letter.
  return component.find_first_not_of(". ") == std::string_view::npos &&
         std::count(component.begin(), component.end(), '.') >= 2;
}

// A new, empty file beside `destination`, opened for writing.
HANDLE create_temp_beside(const std::string& destination, std::wstring& temp_path) {
  // Goes up on each attempt, so that a retry gets a new name; the process id keeps running
  // processes apart.
  static unsigned counter = 0;
  const std::wstring folder = widen(folder_of(destination)).value_or(L".");
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path = folder + L"\\.tessiver-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter) + L".tmp";
    // CREATE_NEW fails on an existing file instead of opening it, and share mode 0 keeps others
    // from opening this one until it is closed.
    HANDLE file =
        CreateFileW(temp_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name already taken is worth another try; other errors, such as a missing folder, go
    // back at once.
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

bool write_all(HANDLE file, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length: 2.5 GiB goes as 1, 1 and 0.5 GiB. A short write goes on
    // from where it stopped, and one of zero bytes counts as a failure, since it would repeat
    // forever.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    if (!WriteFile(file, data, piece, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// Flushes and closes the filled temporary file and moves it over
// `destination`; deletes it on failure. Returns the reason, or empty.
std::string commit_temp(Handle& file, const std::wstring& temp, const std::wstring& destination,
                        bool keep_attributes) {
  std::string error;
  // An unshared open file cannot be renamed, so the close comes before the move, and the flush
  // before both, so that the new name does not stand for data still in memory. When ReplaceFileW
  // is not wanted or fails, MoveFileExW replaces the destination; it also works when none exists
  // yet, as with a first backup.
  if (!FlushFileBuffers(file.handle) || !file.close()) {
    error = last_error();
  } else if (!(keep_attributes && ReplaceFileW(destination.c_str(), temp.c_str(), nullptr,
                                               REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) &&
             !MoveFileExW(temp.c_str(), destination.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = last_error();
  }
  if (!error.empty()) DeleteFileW(temp.c_str());
  return error;
}

// Callers pass last_error() as an argument, so the code is read before the calls here can change
// it. The close comes first because an unshared open file cannot be deleted.
std::string fail_temp(Handle& file, const std::wstring& temp, std::string error) {
  file.close();
  DeleteFileW(temp.c_str());
  return error;
}

}  // namespace

std::string unsafe_target_reason(std::string_view name) {
  if (name.empty()) return "the target name is empty";
  if (name.find('\0') != std::string_view::npos) return "the target name holds a zero byte";
  if (!widen(name)) return "the target name is not valid UTF-8";
  // A leading separator also starts UNC ("\\server") and device ("\\?\") paths.
  if (name.front() == '/' || name.front() == '\\') return "the target name is an absolute path";
  if (name.find(':') != std::string_view::npos) return "the target name names a drive or a data stream";
  std::size_t start = 0;
  // Either separator splits: "a\..\b" gives "a", then "..", which is refused. The last component
  // moves start to size() + 1, which ends the loop; a trailing separator adds an empty component,
  // which passes.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (climbs(component)) return "the target name leads out of this folder";
    if (is_reserved_device(component)) return "the target name is a reserved device name";
    start = end + 1;
  }
  return {};
}

// The backup is a separate copy from the start, which leaves detach_backup nothing to do.
std::string back_up_file(const std::string& target, const std::string& backup) {
  return copy_to_backup(target, backup);
}

void detach_backup(const std::string&, const std::string&) {}

std::string copy_to_backup(const std::string& target, const std::string& backup) {
  const std::optional<std::wstring> from = widen(target), to = widen(backup);
  if (!from || !to) return "the name is not valid UTF-8";
  // Not shared for deletion, so the source cannot be deleted or renamed during the copy.
  Handle source(CreateFileW(from->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (source.handle == INVALID_HANDLE_VALUE) return last_error();
  if (GetFileType(source.handle) != FILE_TYPE_DISK) return "it is not a regular file";

  std::wstring temp;
  Handle out(create_temp_beside(backup, temp));
  if (out.handle == INVALID_HANDLE_VALUE) return last_error();
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(source.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return fail_temp(out, temp, last_error());
    }
    // A successful read of zero bytes marks the end of the file.
    if (read == 0) break;
    if (!write_all(out.handle, buffer.data(), read)) return fail_temp(out, temp, last_error());
  }
  return commit_temp(out, temp, *to, false);
}

std::string replace_file_contents(const std::string& target, const Bytes& content) {
  const std::optional<std::wstring> path = widen(target);
  if (!path) return "the name is not valid UTF-8";
  // Opening for writing, without creating or truncating, tells whether the
  // user may write the target before anything else is done.
  Handle existing(CreateFileW(path->c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (existing.handle == INVALID_HANDLE_VALUE) return last_error();
  if (GetFileType(existing.handle) != FILE_TYPE_DISK) return "it is not a regular file";
  // Closed before the replacement, which an open handle on the target can make fail.
  existing.close();

  std::wstring temp;
  Handle out(create_temp_beside(target, temp));
  if (out.handle == INVALID_HANDLE_VALUE) return last_error();
  if (!write_all(out.handle, content.data(), content.size())) return fail_temp(out, temp, last_error());
  // ReplaceFileW keeps the target's attributes and access rights.
  return commit_temp(out, temp, *path, true);
}

}  // namespace tessiver
