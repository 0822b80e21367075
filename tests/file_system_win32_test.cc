// The Windows file system layer on a real volume (under Wine in the cross
// build), in a scratch folder that is the current folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "apply_fixture.h"
#include "platform/file_system.h"
#include "platform/win32_text.h"
#include "test_support.h"

namespace tessiver {
namespace {

namespace fs = std::filesystem;

// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The directory iterator gives entries in no promised order, while the tests compare the result
  // with whole literal vectors, so it is sorted here. An empty folder gives an empty vector.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads through File::stream, joining the pieces in the order the visitor gets them. The size that
// the stream reports must equal the bytes it handed over. A failed read is recorded as a test
// failure, and the bytes gathered so far are still returned.
std::string bytes_of(File& file) {
  std::string bytes;
  const ByteVisitor keep = [&](const std::uint8_t* data, std::size_t size) {
    bytes.append(reinterpret_cast<const char*>(data), size);
  };
  const StreamResult result = file.stream(keep, nullptr);
  EXPECT_TRUE(result.read.ok()) << result.read.message();
  EXPECT_EQ(result.size, bytes.size());
  return bytes;
}

// A new file of `folder` holding `bytes`, flushed, not yet named.
std::unique_ptr<File> new_file(Folder& folder, const std::string& bytes) {
  std::unique_ptr<File> file;
  const Status made = folder.create_temp(&file);
  EXPECT_TRUE(made.ok()) << made.message();
  // EXPECT does not leave the function, so a missing file is handed back as null here instead of
  // being dereferenced below.
  if (!file) return file;
  EXPECT_TRUE(file->write_at(0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).ok());
  EXPECT_TRUE(file->sync().ok());
  return file;
}

// Opens a handle past the File layer, as another program would. It shares reading, writing and
// deleting, so that the handle itself does not stand in the way of other opens or renames. Gives
// INVALID_HANDLE_VALUE on failure; the caller closes the handle.
HANDLE open_by_path(const std::string& path, DWORD access) {
  return CreateFileW(widen(path)->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// Tries for an exclusive lock on one byte at offset 0xFFFFFFFF00000000, far past the contents,
// because a Windows lock blocks reads and writes of the range it covers. FAIL_IMMEDIATELY turns a
// lock held elsewhere into false instead of a wait. A lock that is won lasts until the handle is
// closed.
bool lock_at_once(HANDLE handle) {
  OVERLAPPED beyond_the_data{};
  beyond_the_data.OffsetHigh = 0xFFFFFFFF;
  return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &beyond_the_data) !=
         0;
}

// True for files and folders alike. A link is judged by its own attributes, not by those of its
// target.
bool exists(const std::string& path) {
  return GetFileAttributesW(widen(path)->c_str()) != INVALID_FILE_ATTRIBUTES;
}

DWORD attributes_of(const std::string& path) { return GetFileAttributesW(widen(path)->c_str()); }

// `path` as a "\\?\" path, which may be longer than 260 characters.
std::wstring long_form(const std::string& path) {
  std::wstring wide = *widen(path);
  // Windows passes a "\\?\" path on without the usual parsing, so a forward slash would not be
  // taken as a separator. For the same reason `path` must already be absolute.
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return L"\\\\?\\" + wide;
}

void write_long(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // ASSERT ends this helper alone; the calling test runs on with the failure recorded.
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

// The bytes of `path`, or "(missing)" when it cannot be opened.
std::string read_long(const std::string& path) {
  HANDLE file =
      CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(missing)";
  // One call reads up to 65536 bytes, plenty for the ten-byte targets here. The string is then cut
  // to the count read, so a failed read gives an empty string and not "(missing)".
  std::string bytes(1 << 16, '\0');
  DWORD read = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(file);
  bytes.resize(read);
  return bytes;
}

// Starts a Unix program under Wine and waits, as Wine gives no handle to
// wait on, until `path` exists (or not) as `want`.
bool run_unix_until(const std::string& command, const std::string& path, bool want) {
  // CreateProcessW may write into its command line, so it gets a buffer of its own that can be
  // changed.
  std::wstring line = *widen(command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  // Either handle can be null even though the call succeeded, so each is tested before it is
  // closed.
  if (process.hProcess) CloseHandle(process.hProcess);
  if (process.hThread) CloseHandle(process.hThread);
  // Polls up to 100 times, 50 ms apart, so it gives up after about five seconds. The state is read
  // once more for the result.
  for (int tries = 0; tries < 100 && exists(path) != want; ++tries) Sleep(50);
  return exists(path) == want;
}

// A link to a folder, in the current folder: a symbolic link where Windows
// may make one; under Wine, whose CreateSymbolicLinkW makes nothing, a Unix
// one, which Wine follows as Windows follows its own.
class FolderLink {
 public:
  FolderLink(const std::string& name, const std::string& target) : name_(name) {
    const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // The return value alone is not enough, since the call can report success without making a
    // link; the name must also be there.
    if (CreateSymbolicLinkW(widen(name)->c_str(), widen(target)->c_str(), flags) && exists(name)) {
      made_ = true;
    } else {
      // The target goes to ln as text, so "..\outside" has to become "../outside". Neither
      // argument is quoted, so names with spaces would not work.
      std::string unix_target = target;
      std::replace(unix_target.begin(), unix_target.end(), '\\', '/');
      // Both flags take the one result: made_ tells whether there is a link to remove, unix_ which
      // way to remove it. If ln fails both stay false and the destructor does nothing.
      made_ = unix_ = run_unix_until("/bin/ln -s " + unix_target + " " + name, name, true);
    }
  }
  // Removes the link and leaves the folder it points to. name_ is relative, so this must run while
  // the current folder is still the one the link was made in.
  ~FolderLink() {
    if (!made_) return;
    if (unix_) {
      run_unix_until("/bin/rm " + name_, name_, false);
    } else {
      RemoveDirectoryW(widen(name_)->c_str());
    }
  }
  // A copy would remove the same link a second time.
  FolderLink(const FolderLink&) = delete;
  FolderLink& operator=(const FolderLink&) = delete;

  bool made() const { return made_; }

 private:
  std::string name_;
  bool made_ = false;
  bool unix_ = false;
};

// Gives each test a fresh scratch folder as the current one, so relative names, the root from
// open_root and paths built with scratch_ all meet in the same place.
class FileSystemWin32 : public ::testing::Test {
 protected:
  FileSystemWin32() : current_(scratch_.path()) {}

  // The folder and leaf of `name`, failing the test when it is refused.
  std::unique_ptr<Folder> find(const std::string& name, std::string* leaf) {
    std::unique_ptr<Folder> folder;
    // The root lives only until the end of this statement, so the folder it hands out has to work
    // without it. After a refusal the result may be null, which is why callers assert on it.
    const Status status = test::open_root(fs_)->find_target(name, &folder, leaf);
    EXPECT_TRUE(status.ok()) << name << ": " << status.message();
    return folder;
  }

  FileSystem& fs_ = system_file_system();
  // Must stay above current_, which is built from its path. Members are destroyed in reverse, so
  // current_ goes before the folder it refers to.
  test::ScratchDir scratch_;
  test::CurrentDir current_;
};

// Both separators and a "." part are accepted, and the leaf comes back as spelled on disk:
// "SUB\B.BIN" gives "b.bin". For a file that does not exist yet the leaf is the name as given.
TEST_F(FileSystemWin32, FindTargetGivesTheFolderThatHoldsTheFile) {
  fs::create_directory(scratch_ / "sub");
  test::write_file(scratch_ / "a.bin", "A");
  test::write_file(scratch_ / "sub/b.bin", "B");
  const struct {
    std::string name;
    std::string folder;  // beneath the scratch folder
    std::string leaf;
    std::optional<std::string> bytes;  // none: the file does not exist yet
  } cases[] = {
      {"a.bin", ".", "a.bin", "A"},
      {"sub/b.bin", "sub", "b.bin", "B"},
      {"sub\\b.bin", "sub", "b.bin", "B"},
      {"SUB\\B.BIN", "sub", "b.bin", "B"},
      {"sub\\.\\b.bin", "sub", "b.bin", "B"},
      {"new.bin", ".", "new.bin", std::nullopt},
      {"sub/new.bin", "sub", "new.bin", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string leaf;
    std::unique_ptr<Folder> folder = find(c.name, &leaf);
    ASSERT_TRUE(folder);
    EXPECT_EQ(leaf, c.leaf);
    std::unique_ptr<File> file;
    const Status opened = folder->open(leaf, &file);
    if (c.bytes) {
      ASSERT_TRUE(opened.ok()) << opened.message();
      EXPECT_EQ(bytes_of(*file), *c.bytes);
    } else {
      // Finding the target succeeds even when the file is missing, as long as its folder exists;
      // opening it is what reports not_found.
      EXPECT_EQ(opened.code(), StatusCode::not_found);
    }
    // What the folder names lands in the expected place.
    std::unique_ptr<File> probe = new_file(*folder, "probe");
    ASSERT_TRUE(folder->install(*probe, "probe").ok());
    // Closes the handle first, since an open one could hold off the read by path or delay the
    // removal below.
    probe.reset();
    EXPECT_EQ(test::read_file(scratch_ / c.folder + "/probe"), "probe");
    // Several cases share a folder, so each one takes its probe away again.
    fs::remove(scratch_ / c.folder + "/probe");
  }

  // A folder is found as a file is, and refused when opened.
  std::string leaf;
  std::unique_ptr<Folder> folder = find("sub", &leaf);
  ASSERT_TRUE(folder);
  std::unique_ptr<File> file;
  EXPECT_EQ(folder->open(leaf, &file).code(), StatusCode::not_regular);
}

// A missing folder on the way is not_found, unlike a missing file at the end of the name. An
// absolute path counts as outside even when, as here, it points to a file beneath the root.
TEST_F(FileSystemWin32, FindTargetRefusesMissingFoldersAndNamesThatLeadOut) {
  test::write_file(scratch_ / "a.bin", "A");
  const struct {
    std::string name;
    StatusCode code;
  } cases[] = {
      {"nosub\\x.bin", StatusCode::not_found},
      {"nosub/deeper/x.bin", StatusCode::not_found},
      {"..\\x.bin", StatusCode::outside},
      {scratch_ / "a.bin", StatusCode::outside},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Folder> folder;
    std::string leaf;
    EXPECT_EQ(test::open_root(fs_)->find_target(c.name, &folder, &leaf).code(), c.code) << c.name;
  }
}

TEST_F(FileSystemWin32, FindTargetFollowsLinksThatStayInsideAndRefusesThoseThatLeadOut) {
  fs::create_directories(scratch_ / "inside/sub");
  fs::create_directory(scratch_ / "outside");
  test::write_file(scratch_ / "inside/sub/b.bin", "B");
  test::write_file(scratch_ / "outside/f.bin", "F");
  // Moves the root down to "inside", so that "outside" is a real sibling folder that can be
  // reached through a link but lies beyond the root.
  test::CurrentDir inside(scratch_ / "inside");
  // Declared after `inside`, so the links are destroyed before the current folder changes back and
  // their relative names still resolve.
  const FolderLink out("out", "..\\outside"), in("in", "sub");
  if (!out.made() || !in.made()) GTEST_SKIP() << "this system makes no folder links here";

  // An existing file, a missing one and the link itself all get the same answer, so the refusal
  // does not reveal whether the file beyond the link exists.
  for (const std::string name : {"out\\f.bin", "out\\missing.bin", "out"}) {
    std::unique_ptr<Folder> folder;
    std::string leaf;
    EXPECT_EQ(test::open_root(fs_)->find_target(name, &folder, &leaf).code(), StatusCode::outside) << name;
  }
  std::string leaf;
  std::unique_ptr<Folder> folder = find("in\\b.bin", &leaf);
  ASSERT_TRUE(folder);
  EXPECT_EQ(leaf, "b.bin");
  std::unique_ptr<File> file;
  ASSERT_TRUE(folder->open(leaf, &file).ok());
  EXPECT_EQ(bytes_of(*file), "B");
}

// Without a copy, the target's own file is renamed to "t.bak"; with one, the copy takes that name.
// The bytes are "old" either way, so the file identity is what tells the two apart.
TEST_F(FileSystemWin32, ReplaceKeepsTheOldFileAsTheBackup) {
  const struct {
    const char* what;
    std::optional<DWORD> earlier_backup;  // its attributes; none: no earlier backup
    bool copy_as_backup;
  } cases[] = {
      {"without a backup", std::nullopt, false},
      {"with an earlier backup", FILE_ATTRIBUTE_NORMAL, false},
      {"with an earlier read-only backup", FILE_ATTRIBUTE_READONLY, false},
      {"with a copy as the backup", std::nullopt, true},
      {"with a copy and an earlier read-only backup", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(scratch_ / "t", "old");
    if (c.earlier_backup) {
      test::write_file(scratch_ / "t.bak", "earlier");
      // Set after the contents are written, because a read-only file could not be opened for
      // writing.
      ASSERT_TRUE(SetFileAttributesW(widen(scratch_ / "t.bak")->c_str(), *c.earlier_backup));
    }
    std::string leaf;
    std::unique_ptr<Folder> folder = find("t", &leaf);
    ASSERT_TRUE(folder);
    std::unique_ptr<File> old;
    ASSERT_TRUE(folder->open(leaf, &old).ok());
    // The lock stays held through the replacement, which must succeed in spite of it.
    ASSERT_TRUE(old->lock().ok());
    FileIdentity old_identity;
    ASSERT_TRUE(old->identity(&old_identity).ok());
    std::unique_ptr<File> fresh = new_file(*folder, "new");
    // Holds the same bytes as the target, as a backup made by copying would.
    std::unique_ptr<File> copy = c.copy_as_backup ? new_file(*folder, "old") : nullptr;
    ASSERT_TRUE(fresh);

    const Status replaced = folder->replace(*fresh, *old, old_identity, leaf, "t.bak", copy.get());
    ASSERT_TRUE(replaced.ok()) << replaced.message();
    // All three handles are closed before the files are read and removed by path.
    fresh.reset();
    copy.reset();
    old.reset();
    EXPECT_EQ(test::read_file(scratch_ / "t"), "new");
    EXPECT_EQ(test::read_file(scratch_ / "t.bak"), "old");
    FileIdentity backup;
    ASSERT_TRUE(folder->identity_of("t.bak", &backup).ok());
    // True when the backup is the very file that was the target, false when it is the separate
    // copy.
    EXPECT_EQ(backup.same_file(old_identity), !c.copy_as_backup);
    // The earlier backup, whatever its attributes, is gone with no stray left.
    EXPECT_EQ(names_in(scratch_.path()), (std::vector<std::string>{"t", "t.bak"}));
    fs::remove(scratch_ / "t");
    fs::remove(scratch_ / "t.bak");
  }
}

// The new file has to be given the attributes explicitly. The backup needs that too when it is a
// copy, whereas the renamed target simply keeps its own.
TEST_F(FileSystemWin32, NewFileAndCopiedBackupKeepTheTargetsAttributes) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (const bool copy_as_backup : {false, true}) {
    SCOPED_TRACE(copy_as_backup ? "with a copy as the backup" : "with the target as the backup");
    test::write_file(scratch_ / "t", "old");
    ASSERT_TRUE(SetFileAttributesW(widen(scratch_ / "t")->c_str(), kKept));
    std::string leaf;
    std::unique_ptr<Folder> folder = find("t", &leaf);
    ASSERT_TRUE(folder);
    std::unique_ptr<File> old;
    ASSERT_TRUE(folder->open(leaf, &old).ok());
    FileIdentity checked;
    ASSERT_TRUE(old->identity(&checked).ok());
    std::unique_ptr<File> fresh = new_file(*folder, "new");
    ASSERT_TRUE(fresh);
    // Done before replace, so the file already carries the attributes when it takes the target's
    // name.
    ASSERT_TRUE(fresh->copy_metadata_from(*old, false).ok());
    std::unique_ptr<File> copy;
    if (copy_as_backup) {
      copy = new_file(*folder, "old");
      ASSERT_TRUE(copy && copy->copy_metadata_from(*old, true).ok());
    }

    const Status replaced = folder->replace(*fresh, *old, checked, leaf, "t.bak", copy.get());
    ASSERT_TRUE(replaced.ok()) << replaced.message();
    fresh.reset();
    copy.reset();
    old.reset();
    EXPECT_EQ(test::read_file(scratch_ / "t"), "new");
    // Masked, because other bits, such as the archive bit, may differ.
    EXPECT_EQ(attributes_of(scratch_ / "t") & kKept, kKept);
    EXPECT_EQ(attributes_of(scratch_ / "t.bak") & kKept, kKept);
    for (const char* name : {"t", "t.bak"}) {
      SetFileAttributesW(widen(scratch_ / name)->c_str(), FILE_ATTRIBUTE_NORMAL);
      fs::remove(scratch_ / name);
    }
  }
}

// Each case disturbs the target after its identity was taken and the new file written, but before
// replace runs. The refusal must leave the target, the earlier backup and the list of names as the
// disturbance left them.
TEST_F(FileSystemWin32, ReplaceThatCannotGoAheadChangesNothing) {
  const std::string target = scratch_ / "t";
  // Lives outside the table because the second case's lambda sets it by reference and the loop
  // closes it.
  HANDLE held = INVALID_HANDLE_VALUE;
  const struct {
    const char* what;
    std::function<void()> disturb;
    StatusCode code;
    const char* target_bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"another file put in its place",
       [&] {
         // `old` stays open on the moved file while the name "t" now leads to a different one, so
         // the identity check by name must fail with changed.
         ASSERT_TRUE(MoveFileExW(widen(target)->c_str(), widen(target + ".moved")->c_str(), 0));
         test::write_file(target, "other");
       },
       StatusCode::changed,
       "other",
       {"t", "t.bak", "t.moved"}},
      {"held open by a program that forbids renaming it",
       [&] {
         // The share mode leaves out FILE_SHARE_DELETE, which Windows requires of other open
         // handles before a file can be renamed. The identity still matches, so the answer is
         // failed and not changed.
         held = CreateFileW(widen(target)->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
         ASSERT_NE(held, INVALID_HANDLE_VALUE);
       },
       StatusCode::failed,
       "old",
       {"t", "t.bak"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(target, "old");
    test::write_file(scratch_ / "t.bak", "earlier");
    std::string leaf;
    std::unique_ptr<Folder> folder = find("t", &leaf);
    ASSERT_TRUE(folder);
    std::unique_ptr<File> old;
    ASSERT_TRUE(folder->open(leaf, &old).ok());
    FileIdentity checked;
    ASSERT_TRUE(old->identity(&checked).ok());
    std::unique_ptr<File> fresh = new_file(*folder, "new");
    ASSERT_TRUE(fresh);
    c.disturb();

    EXPECT_EQ(folder->replace(*fresh, *old, checked, leaf, "t.bak", nullptr).code(), c.code);
    fresh.reset();
    old.reset();
    // exchange resets the variable as the handle is closed, so another round cannot close it
    // twice. It stays open until replace has been tried, and must be gone before the cleanup
    // removes "t".
    if (held != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(held, INVALID_HANDLE_VALUE));
    EXPECT_EQ(test::read_file(target), c.target_bytes);
    EXPECT_EQ(test::read_file(scratch_ / "t.bak"), "earlier");
    // Also shows that the new file, dropped without a name, left nothing behind.
    EXPECT_EQ(names_in(scratch_.path()), c.names);
    for (const std::string& name : c.names) fs::remove(scratch_ / name);
  }
}

TEST_F(FileSystemWin32, TempFileThatIsNotNamedLeavesNothing) {
  std::string leaf;
  std::unique_ptr<Folder> folder = find("t", &leaf);
  ASSERT_TRUE(folder);
  // Two unnamed files are open in one folder at once, so their temporary names must not clash.
  std::unique_ptr<File> first = new_file(*folder, "one"), second = new_file(*folder, "two");
  ASSERT_TRUE(first && second);
  std::size_t got = 0;
  std::uint8_t buffer[8];
  // Asks for 8 bytes from offset 1 of "two". Only 2 remain, so `got` is 2 and the text "wo"; a
  // short read at the end of the file is a success.
  ASSERT_TRUE(second->read_at(1, buffer, sizeof buffer, &got).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "wo");
  first.reset();
  second.reset();
  EXPECT_EQ(names_in(scratch_.path()), std::vector<std::string>{});
}

// Unlike find_target, find_path accepts an absolute path.
TEST_F(FileSystemWin32, FindPathAndInstallNameANewFile) {
  fs::create_directory(scratch_ / "sub");
  const struct {
    std::string path;
    std::string lands_at;  // beneath the scratch folder
  } cases[] = {
      {"out.patch", "out.patch"},
      {"sub\\x.patch", "sub/x.patch"},
      {scratch_ / "sub/abs.patch", "sub/abs.patch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<Folder> folder;
    std::string leaf;
    ASSERT_TRUE(fs_.find_path(c.path, &folder, &leaf).ok());
    std::unique_ptr<File> file = new_file(*folder, "patch");
    ASSERT_TRUE(file);
    ASSERT_TRUE(folder->install(*file, leaf).ok());
    file.reset();
    EXPECT_EQ(test::read_file(scratch_ / c.lands_at), "patch");
  }
  EXPECT_EQ(names_in(scratch_.path()), (std::vector<std::string>{"out.patch", "sub"}));
  EXPECT_EQ(names_in(scratch_ / "sub"), (std::vector<std::string>{"abs.patch", "x.patch"}));
}

TEST_F(FileSystemWin32, IdentityChangesWhenAnotherHandleWrites) {
  // "XYZ" overwrites the three bytes in place, so the size stays 3 and the time has to show the
  // change. "abcdef" also makes the file grow to 6.
  for (const std::string written : {"XYZ", "abcdef"}) {
    SCOPED_TRACE(written);
    test::write_file(scratch_ / "t", "abc");
    std::string leaf;
    std::unique_ptr<Folder> folder = find("t", &leaf);
    ASSERT_TRUE(folder);
    std::unique_ptr<File> file;
    ASSERT_TRUE(folder->open(leaf, &file).ok());
    FileIdentity before, again, after, by_name;
    ASSERT_TRUE(file->identity(&before).ok());
    ASSERT_TRUE(file->identity(&again).ok());
    // Two readings with no write between them must be equal, or an untouched file would look
    // changed.
    EXPECT_EQ(before, again);
    EXPECT_EQ(before.size, 3u);
    EXPECT_EQ(before.links, 1u);

    Sleep(20);  // past the coarsest clock step of the file times
    HANDLE writer = open_by_path(scratch_ / "t", GENERIC_WRITE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(writer, written.data(), static_cast<DWORD>(written.size()), &done, nullptr));
    CloseHandle(writer);

    ASSERT_TRUE(file->identity(&after).ok());
    // Equality covers the file's state as well as which file it is, while same_file below ignores
    // the new size and time.
    EXPECT_NE(after, before);
    EXPECT_GT(after.modified_ns, before.modified_ns);
    EXPECT_TRUE(after.same_file(before));
    // The writer starts at offset 0 and does not truncate, so the size is the larger of 3 and the
    // length written.
    EXPECT_EQ(after.size, std::max<std::size_t>(3, written.size()));
    ASSERT_TRUE(folder->identity_of(leaf, &by_name).ok());
    EXPECT_TRUE(by_name.same_file(after));
  }
}

TEST_F(FileSystemWin32, LockHoldsOffAnotherLockButNotReaders) {
  test::write_file(scratch_ / "t", "data");
  std::string leaf;
  std::unique_ptr<Folder> folder = find("t", &leaf);
  ASSERT_TRUE(folder);
  std::unique_ptr<File> file;
  ASSERT_TRUE(folder->open(leaf, &file).ok());
  ASSERT_TRUE(file->lock().ok());

  HANDLE other = open_by_path(scratch_ / "t", GENERIC_READ);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  // Shows the lock seen from a second handle. The same handle can still read the data below, and
  // gets the lock once `file` is gone.
  EXPECT_FALSE(lock_at_once(other));
  char data[8];
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(other, data, sizeof data, &read, nullptr));
  EXPECT_EQ(std::string(data, read), "data");
  file.reset();
  EXPECT_TRUE(lock_at_once(other));
  CloseHandle(other);
}

// Past 260 characters, the folder alone, through the menu program and the
// maker's restore.
TEST_F(ApplyTest, TargetPastThePathLimitIsAppliedAndRestored) {
  // Each round adds 61 characters, 60 letters and a slash, until the path reaches 300. From a
  // scratch path of 40 it takes five: 40 + 5 * 61 = 345. Each part stays well below the 255 units
  // that one name may have.
  std::string name;
  while ((dir.path() + name).size() < 300) name += std::string(60, 'd') + "/";
  name += "t.bin";
  // CreateDirectoryW makes just the last folder of a path, so the parents are made one by one,
  // from the outermost in, by cutting the name at each slash.
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    ASSERT_TRUE(CreateDirectoryW(long_form(dir / name.substr(0, slash)).c_str(), nullptr));
  }
  write_long(dir / name, "0123456789");
  // The chunk puts "XY" at offset 2, turning "0123456789" into "01XY456789". The digest is that of
  // the contents before the change.
  write_patch({{name, sha1_of("0123456789"), {chunk(2, "XY")}}});

  const test::RunResult applied = run();
  EXPECT_EQ(applied.err, "");
  EXPECT_EQ(read_long(dir / name), "01XY456789");
  EXPECT_EQ(read_long(dir / name + ".bak"), "0123456789");

  const test::RunResult restored = test::run_maker({"restore", "u.patch"}, dir.path());
  EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(read_long(dir / name), "0123456789");
  // Restoring uses up the backup: its bytes are back under the target's name and no ".bak"
  // remains.
  EXPECT_EQ(read_long(dir / name + ".bak"), "(missing)");
}

// Having the right file is not enough for move: its contents must also be untouched since the
// identity was taken.
TEST_F(FileSystemWin32, MoveWantsTheFileExactlyAsChecked) {
  test::write_file(scratch_ / "t.bak", "old");
  test::write_file(scratch_ / "t", "new");
  std::unique_ptr<Folder> root = test::open_root(fs_);
  std::unique_ptr<File> backup;
  ASSERT_TRUE(root->open("t.bak", &backup).ok());
  FileIdentity checked;
  ASSERT_TRUE(backup->identity(&checked).ok());

  Sleep(20);  // past the coarsest clock step of the file times
  HANDLE writer = open_by_path(scratch_ / "t.bak", GENERIC_WRITE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  // Three bytes over three bytes, in the same file: the size and the file stay as they were, and
  // the newer modification time is what gives the write away.
  EXPECT_TRUE(WriteFile(writer, "OLD", 3, &done, nullptr));
  CloseHandle(writer);
  EXPECT_EQ(root->move(*backup, checked, "t.bak", "t").code(), StatusCode::changed);
  EXPECT_EQ(names_in(scratch_.path()), (std::vector<std::string>{"t", "t.bak"}));
  EXPECT_EQ(test::read_file(scratch_ / "t"), "new");

  // With the identity taken again, the same move goes through and replaces the existing "t".
  ASSERT_TRUE(backup->identity(&checked).ok());
  const Status moved = root->move(*backup, checked, "t.bak", "t");
  EXPECT_TRUE(moved.ok()) << moved.message();
  EXPECT_EQ(names_in(scratch_.path()), std::vector<std::string>{"t"});
  EXPECT_EQ(test::read_file(scratch_ / "t"), "OLD");
}

TEST_F(FileSystemWin32, MayNameCountsUtf16UnitsUpTo255) {
  std::unique_ptr<Folder> root = test::open_root(fs_);
  std::string e_acute;  // 2 bytes of UTF-8, 1 unit of UTF-16
  // Comes to 510 bytes but 255 units, so a limit counted in bytes would wrongly refuse it. Adding
  // one "a" makes 256 units, which is too many.
  for (int i = 0; i < 255; ++i) e_acute += "\xC3\xA9";
  EXPECT_TRUE(root->may_name(std::string(255, 'a')).ok());
  EXPECT_TRUE(root->may_name(e_acute).ok());
  EXPECT_FALSE(root->may_name(std::string(256, 'a')).ok());
  EXPECT_FALSE(root->may_name(e_acute + "a").ok());
}

TEST_F(FileSystemWin32, NewNamesAreMadeOnlyWhereFreeAndCheckedNamesMoveOrGo) {
  std::unique_ptr<Folder> root = test::open_root(fs_);
  std::unique_ptr<Folder> here;
  ASSERT_TRUE(root->find_folder(".", &here).ok());
  std::unique_ptr<File> fresh = new_file(*here, "new");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(here->install_new(*fresh, "a.bin").ok());
  fresh.reset();
  std::unique_ptr<File> second = new_file(*here, "other");
  // The name is taken, so the second file is refused, and "a.bin" still reads "new" below.
  EXPECT_EQ(here->install_new(*second, "a.bin").code(), StatusCode::changed);
  std::uint32_t mode = 0;
  // Windows has no Unix mode to report, so reading one is not_supported, while setting one is
  // accepted and returns ok.
  EXPECT_EQ(second->permissions(&mode).code(), StatusCode::not_supported);
  EXPECT_TRUE(second->set_permissions(0755).ok());
  second.reset();
  EXPECT_EQ(test::read_file(scratch_ / "a.bin"), "new");

  ASSERT_TRUE(here->make_folder("sub").ok());
  EXPECT_EQ(here->make_folder("sub").code(), StatusCode::changed);
  NameKind kind{};
  ASSERT_TRUE(here->kind_of("sub", &kind).ok());
  EXPECT_EQ(kind, NameKind::folder);
  std::unique_ptr<Folder> sub;
  ASSERT_TRUE(root->find_folder("sub", &sub).ok());
  EXPECT_EQ(root->find_folder("a.bin", &sub).code(), StatusCode::not_regular);
  EXPECT_EQ(root->find_folder("nowhere", &sub).code(), StatusCode::not_found);
  // Lets go of the open folder before "sub" is removed further down.
  sub.reset();

  FileIdentity checked;
  ASSERT_TRUE(here->identity_of("a.bin", &checked).ok());
  ASSERT_TRUE(here->rename_checked("a.bin", checked, "a.bin.bak").ok());
  EXPECT_EQ(names_in(scratch_.path()), (std::vector<std::string>{"a.bin.bak", "sub"}));
  // A default identity matches no real file, so the rename is refused although "a.bin" is free.
  EXPECT_EQ(here->rename_checked("a.bin.bak", FileIdentity{}, "a.bin").code(), StatusCode::changed);
  ASSERT_TRUE(here->identity_of("a.bin.bak", &checked).ok());
  ASSERT_TRUE(here->remove_name("a.bin.bak", checked).ok());

  test::write_file(scratch_ / "sub/x", "x");
  ASSERT_TRUE(here->identity_of("sub", &checked).ok());
  // A folder that still holds something is not removed. The identity taken while "x" was there is
  // accepted once "x" is gone, so emptying the folder does not count as a change to it.
  EXPECT_EQ(here->remove_folder("sub", checked).code(), StatusCode::changed);
  fs::remove(scratch_ / "sub/x");
  ASSERT_TRUE(here->remove_folder("sub", checked).ok());
  EXPECT_EQ(names_in(scratch_.path()), std::vector<std::string>{});
}

TEST_F(FileSystemWin32, ARenameToANewNameNeverReplacesOne) {
  std::unique_ptr<Folder> root = test::open_root(fs_);
  std::unique_ptr<Folder> here;
  ASSERT_TRUE(root->find_folder(".", &here).ok());
  test::write_file(scratch_ / "a.bak", "backup");
  test::write_file(scratch_ / "taken", "someone's");
  FileIdentity checked;
  ASSERT_TRUE(here->identity_of("a.bak", &checked).ok());
  // The identity is right here, so the taken name alone causes the refusal. Two lines on it is the
  // other way round: "a" is free and the identity is wrong.
  EXPECT_EQ(here->rename_checked_new("a.bak", checked, "taken").code(), StatusCode::changed);
  EXPECT_EQ(test::read_file(scratch_ / "taken"), "someone's");
  EXPECT_EQ(here->rename_checked_new("a.bak", FileIdentity{}, "a").code(), StatusCode::changed);
  // The refused attempts left the file as it was, so the identity taken at the start still holds.
  ASSERT_TRUE(here->rename_checked_new("a.bak", checked, "a").ok());
  EXPECT_EQ(names_in(scratch_.path()), (std::vector<std::string>{"a", "taken"}));
  EXPECT_EQ(test::read_file(scratch_ / "a"), "backup");
}

TEST_F(FileSystemWin32, LinksAreMadeOnlyInsideAndReadBack) {
  std::unique_ptr<Folder> root = test::open_root(fs_);
  fs::create_directories(scratch_ / "sub");
  test::write_file(scratch_ / "a.bin", "A");
  std::unique_ptr<Folder> sub;
  ASSERT_TRUE(root->find_folder("sub", &sub).ok());
  // Links are judged from the folder that holds them: from "sub", one ".." reaches the root and a
  // second leaves it. Absolute targets are refused as well, and backslashes count as separators.
  for (const std::string text : {"../../a.bin", "C:/a.bin", "/a.bin", "..\\..\\a.bin"}) {
    EXPECT_EQ(sub->make_link("out", text).code(), StatusCode::outside) << text;
  }
  const Status made = sub->make_link("ln", "../a.bin");
  if (!made.ok()) GTEST_SKIP() << "this system makes no links here: " << made.message();
  std::string text;
  const Status read = sub->read_link("ln", &text);
  // Wine makes links that it does not read back as reparse points.
  if (!read.ok()) GTEST_SKIP() << "this system reads no links back here: " << read.message();
  // The target comes back with forward slashes, just as it was given.
  EXPECT_EQ(text, "../a.bin");
  EXPECT_EQ(sub->make_link("ln", "../a.bin").code(), StatusCode::changed);
  EXPECT_EQ(root->read_link("a.bin", &text).code(), StatusCode::not_regular);
  NameKind kind{};
  ASSERT_TRUE(sub->kind_of("ln", &kind).ok());
  // The link is reported as itself, not as the file it leads to.
  EXPECT_EQ(kind, NameKind::link);
  FileIdentity checked;
  ASSERT_TRUE(sub->identity_of("ln", &checked).ok());
  ASSERT_TRUE(sub->remove_name("ln", checked).ok());
  // remove_name took away the link and left its target alone.
  EXPECT_EQ(test::read_file(scratch_ / "a.bin"), "A");
}

}  // namespace
}  // namespace tessiver
