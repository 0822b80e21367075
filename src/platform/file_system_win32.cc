// The file system of the Windows build. Folders are held open and named by
// their final path (the "\\?\" form), so that names given to a Folder are
// never parsed or resolved through a link again; every path this layer
// builds is in that form, so that none is held to 260 characters.
//
// Longer than most files here: it is the whole of one implementation of
// file_system.h, whose classes share the handle, path and error helpers of
// this file, which no other file is to see.
//
// Nothing is kept for the whole process: temporary names are drawn at random
// rather than counted, and a temporary file goes with the process that made
// it, so that no clean-up on a signal is needed.
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/signal_cleanup.h"
#include "platform/win32_text.h"

namespace tessiver {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kStreamPiece = std::size_t{1} << 20;
constexpr std::size_t kLargestIo = std::size_t{1} << 30;

Status status_of(DWORD code) {
  const StatusCode kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? StatusCode::not_found
                                                                                       : StatusCode::failed;
  return Status::error(kind, error_text(code));
}

Status last_status() { return status_of(GetLastError()); }

// Closes a handle on every path out of a function.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE value) : handle_(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE value) {
    close();
    handle_ = value;
  }
  void close() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The folder and the file itself open only for their attributes, which no
// sharing mode of another handle refuses.
HANDLE open_for_attributes(const std::wstring& path, DWORD flags) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// A folder held so that, on Windows, it can be neither renamed nor removed
// while the handle lives; files in it may still be created and renamed.
HANDLE open_folder(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The object manager's name for `handle` where it is a "\\??\" path, as a
// "\\?\" path. For systems whose GetFinalPathNameByHandleW gives up past
// 260 characters (Wine does), where that name is the same path.
Status object_path(HANDLE handle, std::wstring* out) {
  std::vector<std::uint8_t> buffer(sizeof(OBJECT_NAME_INFORMATION) + 65536);
  ULONG length = 0;
  if (NtQueryObject(handle, ObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                    &length) < 0) {
    return status_of(ERROR_MORE_DATA);
  }
  const auto* info = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.data());
  const std::wstring_view name(info->Name.Buffer, info->Name.Length / sizeof(wchar_t));
  if (!name.starts_with(L"\\??\\")) return status_of(ERROR_MORE_DATA);
  *out = L"\\\\?\\" + std::wstring(name.substr(4));
  return {};
}

// The path the system ended at for `handle`, links resolved, without a
// trailing separator (a drive root comes back as "\\?\C:").
Status final_path(HANDLE handle, std::wstring* out) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 && GetLastError() == ERROR_MORE_DATA) {
      if (Status status = object_path(handle, &path); !status.ok()) return status;
      break;
    }
    if (length == 0) return last_status();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length);
  }
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  *out = std::move(path);
  return {};
}

// `path`, a full path, as a "\\?\" path, which the system neither parses
// again nor holds to 260 characters.
std::wstring long_form(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return path;
  if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

// The full "\\?\" path of `path`, resolved against the current folder
// when it is relative.
Status full_path_of(const std::wstring& path, std::wstring* out) {
  if (path.empty()) return status_of(ERROR_INVALID_NAME);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return last_status();
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  *out = long_form(full);
  return {};
}

Status full_path(const std::string& name, std::wstring* out) {
  const std::optional<std::wstring> wide = widen(name);
  if (!wide) return status_of(ERROR_INVALID_NAME);
  return full_path_of(*wide, out);
}

// A final path ("\\?\C:\dir", "\\?\UNC\server\share") as the plain path
// that names are parsed against.
std::wstring plain_form(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + path.substr(7);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

// Splits a path at its last separator.
void split_last(const std::wstring& path, std::wstring* folder, std::wstring* leaf) {
  const std::size_t slash = path.find_last_of(L'\\');
  *folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
  *leaf = slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool same_text_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                      static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether `path` is `folder` (when `may_equal`) or lies beneath it.
bool within(const std::wstring& path, const std::wstring& folder, bool may_equal) {
  if (path.size() == folder.size()) return may_equal && same_text_ignoring_case(path, folder);
  return path.size() > folder.size() && path[folder.size()] == L'\\' &&
         same_text_ignoring_case(std::wstring_view(path).substr(0, folder.size()), folder);
}

// Windows times count 100 ns from 1601; these count nanoseconds from 1970.
std::int64_t unix_ns(const LARGE_INTEGER& time) {
  constexpr std::int64_t kFrom1601To1970 = 116444736000000000;
  return (time.QuadPart - kFrom1601To1970) * 100;
}

Status identity_of_handle(HANDLE handle, FileIdentity* out) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return last_status();
  }
  out->device = info.dwVolumeSerialNumber;
  out->file_id = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  out->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  out->modified_ns = unix_ns(basic.LastWriteTime);
  out->changed_ns = unix_ns(basic.ChangeTime);
  out->links = info.nNumberOfLinks;
  return {};
}

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// Reads until `size` bytes or the end of the file.
Status read_piece(HANDLE handle, std::uint64_t offset, std::uint8_t* buffer, std::size_t size,
                  std::size_t* got) {
  *got = 0;
  while (*got < size) {
    OVERLAPPED overlapped = at_offset(offset + *got);
    DWORD read = 0;
    const DWORD piece = static_cast<DWORD>(std::min(size - *got, kLargestIo));
    if (!ReadFile(handle, buffer + *got, piece, &read, &overlapped)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return last_status();
    }
    if (read == 0) break;
    *got += read;
  }
  return {};
}

Status write_piece(HANDLE handle, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    OVERLAPPED overlapped = at_offset(offset);
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min(size, kLargestIo));
    if (!WriteFile(handle, data, piece, &written, &overlapped)) return last_status();
    if (written == 0) return status_of(ERROR_WRITE_FAULT);
    data += written;
    offset += written;
    size -= written;
  }
  return {};
}

// Marks the file to be removed when its last handle closes, or clears that.
bool set_delete_on_close(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// A fresh name for a file of this process in `folder`, unlikely to be taken:
// 64 bits from the system's random source. Should that fail, the clock and
// the thread stand in; a name taken by chance is tried again by the callers.
std::wstring temp_path_in(const std::wstring& folder) {
  ULONG noise[2] = {};
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(noise), sizeof noise,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    noise[0] = GetCurrentThreadId();
    noise[1] = static_cast<ULONG>(now.QuadPart);
  }
  wchar_t letters[17];
  (void)std::swprintf(letters, 17, L"%08lx%08lx", noise[0], noise[1]);
  return folder + L"\\.tessiver-" + std::to_wstring(GetCurrentProcessId()) + L"-" + letters + L".tmp";
}

bool name_taken(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

// The codes with which a volume that cannot swap names refuses ReplaceFileW.
bool replace_unsupported(DWORD code) {
  return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

class Win32File : public File {
 public:
  // `temp_path` is set for a file made by create_temp(), which goes with the
  // object unless replace() or install() named it.
  Win32File(HANDLE handle, std::wstring temp_path) : handle_(handle), temp_path_(std::move(temp_path)) {
    if (is_temp()) delete_on_close_ = set_delete_on_close(handle_.get(), true);
  }

  ~Win32File() override {
    if (!is_temp()) return;
    if (!(handle_.valid() && set_delete_on_close(handle_.get(), true))) {
      handle_.close();
      DeleteFileW(temp_path_.c_str());
    }
  }

  Status lock() override {
    // Far beyond any end of file, so that no read or write of the data meets it.
    OVERLAPPED overlapped = at_offset(0xFFFFFFFF00000000);
    if (!LockFileEx(handle_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &overlapped)) return last_status();
    return {};
  }

  Status identity(FileIdentity* out) override { return identity_of_handle(handle_.get(), out); }

  Status read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) override {
    return read_piece(handle_.get(), offset, buffer, size, got);
  }

  StreamResult stream(const ByteVisitor& visit, File* copy) override {
    StreamResult result;
    std::vector<std::uint8_t> buffer(kStreamPiece);
    for (;;) {
      std::size_t got = 0;
      result.read = read_piece(handle_.get(), result.size, buffer.data(), buffer.size(), &got);
      if (!result.read.ok() || got == 0) break;
      if (visit) visit(buffer.data(), got);
      // After a failed copy the reading goes on, so that `visit` still sees it all.
      if (copy && result.copy.ok()) result.copy = copy->write_at(result.size, buffer.data(), got);
      result.size += got;
    }
    return result;
  }

  Status write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
    return write_piece(handle_.get(), offset, data, size);
  }

  // The attributes and the creation time, which ReplaceFileW is documented
  // to carry but not every system does, and a move does not. Never the
  // read-only attribute: a read-only target is not written, and a read-only
  // temp file could not be removed. Windows has no set-user-ID bits to drop.
  Status copy_metadata_from(File& source, bool) override {
    auto* from = dynamic_cast<Win32File*>(&source);
    if (!from) return status_of(ERROR_INVALID_HANDLE);
    FILE_BASIC_INFO theirs;
    if (!GetFileInformationByHandleEx(from->handle_.get(), FileBasicInfo, &theirs, sizeof theirs)) {
      return last_status();
    }
    constexpr DWORD kCopied = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO mine{};  // times left at zero stay as they are
    mine.CreationTime = theirs.CreationTime;
    mine.FileAttributes = theirs.FileAttributes & kCopied;
    if (mine.FileAttributes == 0) mine.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // A target opened for reading is given the attributes through a second handle.
    Handle writer(ReOpenFile(handle_.get(), FILE_WRITE_ATTRIBUTES, kShareAll, 0));
    if (!writer.valid()) return last_status();
    if (!SetFileInformationByHandle(writer.get(), FileBasicInfo, &mine, sizeof mine)) return last_status();
    return {};
  }

  Status sync() override {
    // Only a new file not yet named is written through its handle here
    // (copy_metadata_from writes nothing), and FlushFileBuffers wants a
    // handle open for writing, which a target opened for reading is not.
    if (!is_temp()) return {};
    if (!FlushFileBuffers(handle_.get())) return last_status();
    return {};
  }

  // Windows files have no permission bits.
  Status permissions(std::uint32_t*) override {
    return Status::not_supported("files have no permission bits here");
  }
  Status set_permissions(std::uint32_t) override { return {}; }

  bool is_temp() const { return !temp_path_.empty(); }
  const std::wstring& temp_path() const { return temp_path_; }

  // Lets the temp file's name outlive the handle; undone by abandon_commit().
  bool prepare_commit() { return !delete_on_close_ || set_delete_on_close(handle_.get(), false); }
  void abandon_commit() {
    if (delete_on_close_) set_delete_on_close(handle_.get(), true);
  }

  // ReplaceFileW opens the new file without sharing: the handle is closed
  // first, the file kept.
  bool close_for_replace() {
    if (!prepare_commit()) return false;
    handle_.close();
    return true;
  }

  // After a replace that failed: the temp file open again, to go with the object.
  void reopen_temp() {
    handle_.reset(CreateFileW(temp_path_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
    delete_on_close_ = handle_.valid() && set_delete_on_close(handle_.get(), true);
  }

  // The file now has the name `path`; the object keeps it open there.
  void committed(const std::wstring& path) {
    temp_path_.clear();
    delete_on_close_ = false;
    if (!handle_.valid()) {
      handle_.reset(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    }
  }

 private:
  Handle handle_;
  std::wstring temp_path_;
  bool delete_on_close_ = false;
};

class Win32Folder : public Folder {
 public:
  // `path` is the folder's final path, `handle` the folder held open.
  Win32Folder(HANDLE handle, std::wstring path) : handle_(handle), path_(std::move(path)) {}

  Status open(const std::string& leaf, std::unique_ptr<File>* file) override {
    std::wstring path;
    if (Status status = path_of(leaf, &path); !status.ok()) return status;
    Handle handle(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) {
      const DWORD code = GetLastError();
      // A folder opened without backup semantics is refused as access denied.
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return not_regular();
      }
      return status_of(code);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) return not_regular();
    if (!GetFileInformationByHandle(handle.get(), &info)) return last_status();
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      return not_regular();
    }
    *file = std::make_unique<Win32File>(handle.release(), std::wstring());
    return {};
  }

  Status identity_of(const std::string& leaf, FileIdentity* out) override {
    std::wstring path;
    if (Status status = path_of(leaf, &path); !status.ok()) return status;
    Handle handle(open_for_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!handle.valid()) return last_status();
    return identity_of_handle(handle.get(), out);
  }

  Status may_write(const std::string& leaf) override {
    std::wstring path;
    if (Status status = path_of(leaf, &path); !status.ok()) return status;
    Handle handle(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return last_status();
    return {};
  }

  Status create_temp(std::unique_ptr<File>* file) override {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring path = temp_path_in(path_);
      // Shared for deleting, so that install() can rename it while it is open.
      const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        *file = std::make_unique<Win32File>(handle, std::move(path));
        return {};
      }
      if (!name_taken(GetLastError())) return last_status();
    }
    return status_of(ERROR_FILE_EXISTS);
  }

  Status replace(File& fresh, File& old, const FileIdentity& checked, const std::string& leaf,
                 const std::string& backup_leaf, File* backup_copy) override {
    auto* temp = dynamic_cast<Win32File*>(&fresh);
    if (!temp || !temp->is_temp()) return status_of(ERROR_INVALID_HANDLE);
    std::wstring target, backup;
    if (Status status = path_of(leaf, &target); !status.ok()) return status;
    if (Status status = path_of(backup_leaf, &backup); !status.ok()) return status;
    if (Status status = still_names(leaf, old); !status.ok()) return status;
    if (Status status = still_checked(*this, leaf, checked); !status.ok()) return status;
    if (backup_copy != nullptr) return replace_keeping_copy(*temp, *backup_copy, target, backup);

    // ReplaceFileW would overwrite an earlier backup before it knows whether
    // the rest succeeds: that backup waits under a temp name until it does.
    std::wstring aside;
    if (Status status = move_aside(backup, &aside); !status.ok()) return status;
    if (!temp->close_for_replace()) {
      Status status = last_status();
      put_back_aside(aside, backup);
      return status;
    }
    if (ReplaceFileW(target.c_str(), temp->temp_path().c_str(), backup.c_str(),
                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
      temp->committed(target);
      return remove_aside(aside);
    }
    const DWORD code = GetLastError();
    // The old file was renamed to the backup name but the new one did not follow.
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) MoveFileExW(backup.c_str(), target.c_str(), 0);
    put_back_aside(aside, backup);
    temp->reopen_temp();
    if (replace_unsupported(code)) return Status::error(StatusCode::not_supported, error_text(code));
    return status_of(code);
  }

  Status install(File& fresh, const std::string& leaf) override {
    auto* temp = dynamic_cast<Win32File*>(&fresh);
    if (!temp || !temp->is_temp()) return status_of(ERROR_INVALID_HANDLE);
    std::wstring target;
    if (Status status = path_of(leaf, &target); !status.ok()) return status;
    if (!temp->prepare_commit()) return last_status();
    if (!MoveFileExW(temp->temp_path().c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      Status status = last_status();
      temp->abandon_commit();
      return status;
    }
    temp->committed(target);
    return {};
  }

  Status move(File& file, const FileIdentity& checked, const std::string& from,
              const std::string& to) override {
    std::wstring source, target;
    if (Status status = path_of(from, &source); !status.ok()) return status;
    if (Status status = path_of(to, &target); !status.ok()) return status;
    if (Status status = still_names(from, file); !status.ok()) return status;
    FileIdentity held, named;
    if (Status status = file.identity(&held); !status.ok()) return status;
    if (Status status = identity_of(from, &named); !status.ok()) return status;
    if (!(held == checked && named == checked))
      return Status::error(StatusCode::changed, "it changed meanwhile");
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return last_status();
    }
    return {};
  }

  // MOVEFILE_WRITE_THROUGH has already put the names on disk.
  Status sync() override { return {}; }

  Status find_target(const std::string& name, std::unique_ptr<Folder>* folder, std::string* leaf) override;

 private:
  static Status not_regular() { return Status::error(StatusCode::not_regular, "it is not a regular file"); }

  // The full name of the single component `leaf` in this folder.
  Status path_of(const std::string& leaf, std::wstring* out) const {
    const std::optional<std::wstring> wide = widen(leaf);
    if (!wide || wide->empty() || *wide == L"." || *wide == L".." ||
        wide->find_first_of(L"\\/:") != std::wstring::npos) {
      return status_of(ERROR_INVALID_NAME);
    }
    *out = path_ + L"\\" + *wide;
    return {};
  }

  Status still_names(const std::string& leaf, File& old) {
    FileIdentity expected, now;
    if (Status status = old.identity(&expected); !status.ok()) return status;
    Status status = identity_of(leaf, &now);
    if (status.code() == StatusCode::not_found || (status.ok() && !now.same_file(expected))) {
      return Status::error(StatusCode::changed, "it was replaced by another file");
    }
    return status;
  }

  // replace() with a flushed copy as the backup: the copy takes the backup's
  // name, then the new file the target's; the earlier backup waits aside
  // until both are done.
  Status replace_keeping_copy(Win32File& fresh, File& copy_file, const std::wstring& target,
                              const std::wstring& backup) {
    auto* copy = dynamic_cast<Win32File*>(&copy_file);
    if (!copy || !copy->is_temp()) return status_of(ERROR_INVALID_HANDLE);
    std::wstring aside;
    if (Status status = move_aside(backup, &aside); !status.ok()) return status;
    if (!copy->prepare_commit() || !MoveFileExW(copy->temp_path().c_str(), backup.c_str(),
                                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      Status status = last_status();
      copy->abandon_commit();
      put_back_aside(aside, backup);
      return status;
    }
    copy->committed(backup);
    if (!fresh.close_for_replace() || !ReplaceFileW(target.c_str(), fresh.temp_path().c_str(), nullptr,
                                                    REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
      Status status = last_status();
      DeleteFileW(backup.c_str());
      put_back_aside(aside, backup);
      fresh.reopen_temp();
      return status;
    }
    fresh.committed(target);
    return remove_aside(aside);
  }

  // Renames what `path` holds to a new temp name in `*aside`, which stays
  // empty when the name held nothing.
  Status move_aside(const std::wstring& path, std::wstring* aside) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = GetLastError();
      return code == ERROR_FILE_NOT_FOUND ? Status() : status_of(code);
    }
    // A folder in the way cannot be replaced by a file.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return status_of(ERROR_ACCESS_DENIED);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring candidate = temp_path_in(path_);
      if (MoveFileExW(path.c_str(), candidate.c_str(), MOVEFILE_WRITE_THROUGH)) {
        *aside = std::move(candidate);
        return {};
      }
      if (!name_taken(GetLastError())) return last_status();
    }
    return status_of(ERROR_FILE_EXISTS);
  }

  // Removes the earlier backup set aside by a replace() that succeeded,
  // read-only or not. When it stays, the new names stand and the error says
  // where the earlier backup is left.
  Status remove_aside(const std::wstring& aside) const {
    if (aside.empty()) return {};
    const DWORD attributes = GetFileAttributesW(aside.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      SetFileAttributesW(aside.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (DeleteFileW(aside.c_str())) return {};
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};
    std::wstring folder, leaf;
    split_last(aside, &folder, &leaf);
    return Status::error(StatusCode::failed, "the earlier backup could not be removed and is left as " +
                                                 narrow(leaf) + ": " + error_text(code));
  }

  static void put_back_aside(const std::wstring& aside, const std::wstring& path) {
    if (!aside.empty()) {
      MoveFileExW(aside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
  }

  Handle handle_;
  std::wstring path_;

 public:
  // Windows allows 255 UTF-16 units in one component.
  Status may_name(const std::string& leaf) override {
    const std::optional<std::wstring> wide = widen(leaf);
    return !wide || wide->size() <= 255 ? Status() : status_of(ERROR_FILENAME_EXCED_RANGE);
  }

  Status kind_of(const std::string& leaf, NameKind* kind) override {
    std::wstring path;
    if (Status status = path_of(leaf, &path); !status.ok()) return status;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_status();
    *kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? NameKind::link
            : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? NameKind::folder
                                                        : NameKind::file;
    return {};
  }

  // A move without MOVEFILE_REPLACE_EXISTING fails where the name is taken.
  Status install_new(File& fresh, const std::string& leaf) override {
    auto* temp = dynamic_cast<Win32File*>(&fresh);
    if (!temp || !temp->is_temp()) return status_of(ERROR_INVALID_HANDLE);
    std::wstring target;
    if (Status status = path_of(leaf, &target); !status.ok()) return status;
    if (!temp->prepare_commit()) return last_status();
    if (!MoveFileExW(temp->temp_path().c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD code = GetLastError();
      temp->abandon_commit();
      return name_taken(code) ? Status::changed("something else has the name now") : status_of(code);
    }
    temp->committed(target);
    return {};
  }

  Status make_folder(const std::string& leaf) override {
    std::wstring path;
    if (Status status = path_of(leaf, &path); !status.ok()) return status;
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    const DWORD code = GetLastError();
    return name_taken(code) ? Status::changed("something else has the name now") : status_of(code);
  }

  Status remove_folder(const std::string& leaf, const FileIdentity& checked) override {
    std::wstring path;
    if (Status status = path_of(leaf, &path); !status.ok()) return status;
    FileIdentity now;
    if (Status status = identity_of(leaf, &now); !status.ok()) return status;
    if (!now.same_file(checked)) return Status::changed("it changed meanwhile");
    if (RemoveDirectoryW(path.c_str())) return {};
    const DWORD code = GetLastError();
    return code == ERROR_DIR_NOT_EMPTY ? Status::changed("the folder is not empty") : status_of(code);
  }

  Status names(std::vector<std::string>* out) override {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return last_status();
    out->clear();
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") out->push_back(narrow(name));
    } while (FindNextFileW(search, &found));
    const DWORD code = GetLastError();
    FindClose(search);
    return code == ERROR_NO_MORE_FILES ? Status() : status_of(code);
  }

  // A move without MOVEFILE_REPLACE_EXISTING fails where the name is taken.
  Status rename_folder(const std::string& from, const FileIdentity& checked, const std::string& to) override {
    std::wstring source, target;
    if (Status status = path_of(from, &source); !status.ok()) return status;
    if (Status status = path_of(to, &target); !status.ok()) return status;
    FileIdentity now;
    if (Status status = identity_of(from, &now); !status.ok()) return status;
    if (!now.same_file(checked)) return Status::changed("it changed meanwhile");
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    return name_taken(code) ? Status::changed("something else has the name now") : status_of(code);
  }

  // The link is made with the system's separators; a text that names a
  // drive or a stream is refused with the rest that lead out.
  Status make_link(const std::string& leaf, const std::string& text) override {
    if (Status inside = check_link_text(text, depth()); !inside.ok()) return inside;
    if (text.find(':') != std::string::npos)
      return Status::outside("the link leads out of the current folder");
    std::wstring path;
    if (Status status = path_of(leaf, &path); !status.ok()) return status;
    std::optional<std::wstring> wide = widen(text);
    if (!wide) return status_of(ERROR_INVALID_NAME);
    std::replace(wide->begin(), wide->end(), L'/', L'\\');
    const DWORD pointed = GetFileAttributesW((path_ + L"\\" + *wide).c_str());
    DWORD flags = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (pointed != INVALID_FILE_ATTRIBUTES && (pointed & FILE_ATTRIBUTE_DIRECTORY)) flags |= 0x1;
    if (CreateSymbolicLinkW(path.c_str(), wide->c_str(), flags)) return {};
    const DWORD code = GetLastError();
    return name_taken(code) ? Status::changed("something else has the name now") : status_of(code);
  }

  Status read_link(const std::string& leaf, std::string* text) override {
    std::wstring path;
    if (Status status = path_of(leaf, &path); !status.ok()) return status;
    NameKind kind{};
    if (Status status = kind_of(leaf, &kind); !status.ok()) return status;
    if (kind != NameKind::link) return Status::not_regular("it is not a symbolic link");
    Handle handle(open_for_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!handle.valid()) return last_status();
    std::vector<std::uint8_t> buffer(std::size_t{16} * 1024);
    DWORD got = 0;
    if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return last_status();
    }
    // REPARSE_DATA_BUFFER of a symbolic link: tag, lengths, offsets, flags,
    // then the names.
    constexpr std::size_t kNames = 20;
    const auto u16 = [&](std::size_t at) {
      return static_cast<std::size_t>(buffer[at] | (buffer[at + 1] << 8));
    };
    const std::uint32_t tag =
        buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (static_cast<std::uint32_t>(buffer[3]) << 24);
    if (got < kNames || tag != IO_REPARSE_TAG_SYMLINK)
      return Status::not_regular("it is not a symbolic link");
    const std::size_t offset = u16(8), length = u16(10);
    if (kNames + offset + length > got) return status_of(ERROR_INVALID_DATA);
    std::wstring wide(length / 2, L'\0');
    std::memcpy(wide.data(), buffer.data() + kNames + offset, length);
    std::replace(wide.begin(), wide.end(), L'\\', L'/');
    *text = narrow(wide);
    return {};
  }

  Status rename_checked(const std::string& from, const FileIdentity& checked,
                        const std::string& to) override {
    std::wstring source, target;
    if (Status status = path_of(from, &source); !status.ok()) return status;
    if (Status status = path_of(to, &target); !status.ok()) return status;
    if (Status status = still_checked(*this, from, checked); !status.ok()) return status;
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return last_status();
    return {};
  }

  Status remove_name(const std::string& leaf, const FileIdentity& checked) override {
    std::wstring path;
    if (Status status = path_of(leaf, &path); !status.ok()) return status;
    if (Status status = still_checked(*this, leaf, checked); !status.ok()) return status;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A link to a folder is itself removed as a folder.
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return {};
    return last_status();
  }

  Status find_folder(const std::string& name, std::unique_ptr<Folder>* folder) override;

  Status rename_checked_new(const std::string& from, const FileIdentity& checked,
                            const std::string& to) override {
    std::wstring source, target;
    if (Status status = path_of(from, &source); !status.ok()) return status;
    if (Status status = path_of(to, &target); !status.ok()) return status;
    if (Status status = still_checked(*this, from, checked); !status.ok()) return status;
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    return name_taken(code) ? Status::changed("something else has the name now") : status_of(code);
  }

 private:
  // How many folders this one is beneath the root it was found beneath.
  std::size_t depth() const {
    if (path_.size() <= root_.size()) return 0;
    return static_cast<std::size_t>(
        std::count(path_.begin() + static_cast<std::ptrdiff_t>(root_.size()), path_.end(), L'\\'));
  }

  std::wstring root_ = path_;  // of the root this folder was found beneath
};

// Opens the folder at `path` and makes a Folder of its final path.
Status open_folder_at(const std::wstring& path, std::unique_ptr<Folder>* folder, std::wstring* final) {
  // A drive root is only opened as a folder with its separator.
  Handle handle(open_folder(path + L"\\"));
  if (!handle.valid()) return last_status();
  if (Status status = final_path(handle.get(), final); !status.ok()) return status;
  *folder = std::make_unique<Win32Folder>(handle.release(), *final);
  return {};
}

Status outside() { return Status::error(StatusCode::outside, "it leads out of the current folder"); }

// Joins `name` to this folder's path as Windows parses a relative name (its
// separators either way, "." and trailing dots and spaces dropped), opens
// what it names with every link on the way resolved, and accepts it only
// when it ends inside this folder.
Status Win32Folder::find_target(const std::string& name, std::unique_ptr<Folder>* folder, std::string* leaf) {
  if (const Status safe = check_target_name(name); !safe.ok()) return Status::outside(safe.message());
  const std::wstring& base = path_;
  std::wstring path;
  if (Status status = full_path_of(plain_form(base) + L"\\" + *widen(name), &path); !status.ok()) {
    return status;
  }

  std::wstring final, parent, last;
  Handle target(open_for_attributes(path, 0));
  if (target.valid()) {
    // The name and every link on its way end at `final`.
    if (Status status = final_path(target.get(), &final); !status.ok()) return status;
    if (!within(final, base, false)) return outside();
    split_last(final, &parent, &last);
  } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
    split_last(path, &parent, &last);
    if (last.empty()) return Status::error(StatusCode::not_regular, error_text(ERROR_DIRECTORY));
  } else {
    return last_status();
  }
  std::wstring folder_final;
  if (Status status = open_folder_at(parent, folder, &folder_final); !status.ok()) return status;
  if (!within(folder_final, base, true)) {
    folder->reset();
    return outside();
  }
  static_cast<Win32Folder&>(**folder).root_ = root_;
  *leaf = narrow(last);
  return {};
}

// Opens what `name` leads to, every link on the way resolved, and accepts
// it only when it is this folder or a folder inside it.
Status Win32Folder::find_folder(const std::string& name, std::unique_ptr<Folder>* folder) {
  std::wstring path = path_;
  if (name != ".") {
    if (const Status safe = check_target_name(name); !safe.ok()) return Status::outside(safe.message());
    if (Status status = full_path_of(plain_form(path_) + L"\\" + *widen(name), &path); !status.ok()) {
      return status;
    }
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_status();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Status::not_regular("it is not a folder");
  std::wstring final;
  if (Status status = open_folder_at(path, folder, &final); !status.ok()) return status;
  if (!within(final, path_, true)) {
    folder->reset();
    return outside();
  }
  static_cast<Win32Folder&>(**folder).root_ = root_;
  return {};
}

class Win32FileSystem : public FileSystem {
 public:
  Status open_root(const std::string& path, std::unique_ptr<Folder>* root) override {
    std::wstring full, final;
    if (Status status = full_path(path, &full); !status.ok()) return status;
    while (!full.empty() && full.back() == L'\\') full.pop_back();
    // A drive root is only a folder with its separator.
    const DWORD attributes = GetFileAttributesW((full.ends_with(L":") ? full + L"\\" : full).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_status();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Status::error(StatusCode::not_regular, error_text(ERROR_DIRECTORY));
    }
    return open_folder_at(full, root, &final);
  }

  Status find_path(const std::string& path, std::unique_ptr<Folder>* folder, std::string* leaf) override {
    std::wstring full, parent, last;
    if (Status status = full_path(path, &full); !status.ok()) return status;
    split_last(full, &parent, &last);
    if (last.empty()) return Status::error(StatusCode::not_regular, error_text(ERROR_DIRECTORY));
    std::wstring final;
    if (Status status = open_folder_at(parent, folder, &final); !status.ok()) return status;
    *leaf = narrow(last);
    return {};
  }
};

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
  return component.find_first_not_of(". ") == std::string_view::npos &&
         std::count(component.begin(), component.end(), '.') >= 2;
}

}  // namespace

unsigned usable_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

FileSystem& system_file_system() {
  static Win32FileSystem file_system;
  return file_system;
}

std::unique_ptr<FileSystem> make_system_file_system() { return std::make_unique<Win32FileSystem>(); }

// A temporary file is marked to be removed when its last handle closes,
// which ending the process does.
void install_signal_cleanup() {}

Status check_target_name(std::string_view name) {
  if (name.empty()) return Status::unsafe_name("the target name is empty");
  if (name.find('\0') != std::string_view::npos)
    return Status::unsafe_name("the target name holds a zero byte");
  if (!widen(name)) return Status::unsafe_name("the target name is not valid UTF-8");
  // A leading separator also starts UNC ("\\server") and device ("\\?\") paths.
  if (name.front() == '/' || name.front() == '\\')
    return Status::unsafe_name("the target name is an absolute path");
  if (name.find(':') != std::string_view::npos)
    return Status::unsafe_name("the target name names a drive or a data stream");
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (climbs(component)) return Status::unsafe_name("the target name leads out of this folder");
    if (is_reserved_device(component))
      return Status::unsafe_name("the target name is a reserved device name");
    start = end + 1;
  }
  return {};
}

}  // namespace tessiver
