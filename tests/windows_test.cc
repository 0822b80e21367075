// What only the Windows build does: its command-line quoting, its rules for
// unsafe target names, its digest fed in several provider calls, and the
// manifest of its programs.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "platform/file_system.h"
#include "platform/win32_text.h"
#include "test_support.h"
#include "update/process_win32.h"

namespace tessiver {
namespace {

std::vector<std::wstring> split_again(const std::wstring& line) {
  int count = 0;
  wchar_t** parts = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> args(parts, parts + count);
  LocalFree(parts);
  return args;
}

TEST(Windows, QuotedArgumentsComeBackUnchanged) {
  const std::vector<std::wstring> args = {
      L"curl.exe",   L"-s",
      L"--",         L"http://h/a b",
      L"",           L"\"",
      L"a\\\"b",     L"trailing\\",
      L"two\\\\",    L"\\\\server\\share\\",
      L"tab\there",  L"%PATH% ^& | < > ( )",
      L"\\\"\\\\\"", L"caf\u00e9 \u4e2d",
  };
  EXPECT_EQ(split_again(command_line_for(args)), args);
}

TEST(Windows, UnsafeTargetNames) {
  const struct {
    std::string name;
    const char* reason;
  } cases[] = {
      {"C:x", "the target name names a drive or a data stream"},
      {"C:\\Windows\\win.ini", "the target name names a drive or a data stream"},
      {"\\\\server\\share\\a", "the target name is an absolute path"},
      {"\\\\?\\C:\\a", "the target name is an absolute path"},
      {"\\\\.\\PhysicalDrive0", "the target name is an absolute path"},
      {"\\a.bin", "the target name is an absolute path"},
      {"a.bin:stream", "the target name names a drive or a data stream"},
      {"..\\a.bin", "the target name leads out of this folder"},
      {"sub\\..\\..\\a.bin", "the target name leads out of this folder"},
      {"sub/...", "the target name leads out of this folder"},
      {"CON", "the target name is a reserved device name"},
      {"sub\\nul.txt", "the target name is a reserved device name"},
      {"Com1.log", "the target name is a reserved device name"},
      {"lpt9", "the target name is a reserved device name"},
      {"bad\xff.bin", "the target name is not valid UTF-8"},
      {"sub\\a.bin", ""},
      {"console.txt", ""},
      {"com10", ""},
      {"caf\xc3\xa9.bin", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check_target_name(c.name).message(), c.reason) << c.name;
}

TEST(Windows, DigestInSeveralProviderCallsEqualsOneCall) {
  Bytes content(100003);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::string whole = sha1_hex(content);
  ASSERT_EQ(whole.size(), 40u);
  for (const std::size_t piece : {1u, 4096u, 65537u}) EXPECT_EQ(sha1_hex(content, piece), whole) << piece;
  EXPECT_EQ(sha1_hex(Bytes{'a', 'b', 'c'}), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Windows, ProgramsDeclareThemselvesLongPathAware) {
  for (const char* program : {"tessiver", "tessiver-make"}) {
    SCOPED_TRACE(program);
    const HMODULE image = LoadLibraryExW(widen(test::program_path(program))->c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "no application manifest";
    const HGLOBAL loaded = LoadResource(image, found);
    const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(image, found));
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    FreeLibrary(image);
  }
}

// Delta patches are made by the POSIX build; this one writes classic
// patches by default and refuses to write a delta patch.
TEST(Windows, CreateMakesNoDeltaPatches) {
  test::ScratchDir dir;
  test::write_file(dir / "old.bin", "0123456789");
  test::write_file(dir / "new.bin", "0123X56789");
  const test::RunResult delta =
      test::run_maker({"create", "old.bin", "new.bin", "-o", "d.patch", "--format", "delta"}, dir.path());
  EXPECT_EQ(delta.exit_code, 1);
  EXPECT_EQ(delta.err,
            "tessiver-make: making delta patches needs the POSIX build of tessiver-make; this build applies "
            "them only\n");
  EXPECT_FALSE(test::file_exists(dir / "d.patch"));
  const test::RunResult automatic =
      test::run_maker({"create", "old.bin", "new.bin", "-o", "a.patch"}, dir.path());
  EXPECT_EQ(automatic.exit_code, 0) << automatic.err;
  EXPECT_EQ(automatic.out, "Wrote a.patch: 1 of 1 file changed, 1 chunk.\n");
}

}  // namespace
}  // namespace tessiver
