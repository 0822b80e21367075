// Check Online for Updates where only Windows differs: the job object that
// ends curl and all it started at the time-out, and the search for curl.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32_text.h"
#include "test_support.h"
#include "update/update_check.h"

namespace tessiver {
namespace {

// Sets PATH for this process until the object goes.
class PathOverride {
 public:
  // A first call with no buffer returns the length with its terminating null, the second the
  // length without it. For "C:\a" the sizes are 5 and then 4, so the second resize drops the null
  // from the saved value.
  explicit PathOverride(const std::string& path) {
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    saved_.resize(size);
    saved_.resize(GetEnvironmentVariableW(L"PATH", saved_.data(), size));
    SetEnvironmentVariableW(L"PATH", widen(path)->c_str());
  }
  ~PathOverride() { SetEnvironmentVariableW(L"PATH", saved_.c_str()); }

 private:
  std::wstring saved_;
};

// A process that can't be opened counts as ended. One that still runs gets 5 seconds, because
// ending a process takes effect a little after it is asked for.
bool ends_soon(DWORD pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

TEST(WindowsOnlineCheck, ACurlThatNeverEndsIsEndedWithAllItStartedAtTheTimeOut) {
  test::ScratchDir dir;
  std::filesystem::create_directory(dir / "bin");
  test::install_stand_in_curl(dir / "bin", dir.path());
  test::write_file(dir / "body.txt", "1.5\n");
  for (const char* hang : {"self", "child"}) {
    SCOPED_TRACE(hang);
    test::write_file(dir / "hang", hang);
    // Without this, the second round could read the process id left by the first.
    std::filesystem::remove(std::filesystem::path(dir / "pid"));
    OpenPatch patch;
    patch.header = {"http://h", "1", "", 0};
    // check_online runs in this process, so PATH has to change here and not in a child's
    // environment.
    PathOverride path(dir / "bin");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_online(patch, {.timeout = std::chrono::seconds(1)});
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // Both streams carry text: the version came through before the time-out, so 1.5 is still
    // compared with the patch's 1 and reported.
    EXPECT_EQ(err, "Online check timed out after 1 s.\n");
    EXPECT_EQ(out, "Checking online at: http://h\nLatest version online: 1.5\nAn update is available!\n");
    ASSERT_TRUE(test::file_exists(dir / "pid"));
    EXPECT_TRUE(ends_soon(static_cast<DWORD>(std::stoul(test::read_file(dir / "pid")))));
  }
}

TEST(WindowsOnlineCheck, EmptyAndRelativePathElementsNeverRunACurlFromThePatchFolder) {
  // Each stand-in records into the folder above its own: dir, dir/a or
  // dir/a/work.
  test::ScratchDir dir;
  // create_directory makes one level only, so each parent stands before its children.
  for (const char* folder : {"bin", "a", "a/work", "a/work/sub"})
    std::filesystem::create_directory(dir / folder);
  test::install_stand_in_curl(dir / "bin", dir.path());
  test::install_stand_in_curl(dir / "a/work", dir / "a");
  test::install_stand_in_curl(dir / "a/work/sub", dir / "a/work");
  test::write_file(dir / "body.txt", "1\n");
  test::write_file(dir / "a/work/u.patch", encode_patch({"http://h", "1", "", 0}, {}, obfuscation_key()));
  // From a/work, "." would reach the curl that records in dir/a, and "sub" the one that records in
  // dir/a/work. Only the absolute bin element may lead to a run, which leaves dir/args.
  const struct {
    std::string path;
    bool found;
  } cases[] = {
      {";" + dir / "bin", true},
      {".;sub;.\\sub;;" + dir / "bin", true},
      {";", false},
      {".;sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove(std::filesystem::path(dir / "args"));
    const test::RunResult result = test::run_tessiver(
        {"u.patch"}, {.cwd = dir / "a/work", .input = "2\n3\n", .env = {"PATH=" + c.path}});
    EXPECT_EQ(result.err, c.found ? "" : "Failed to run curl command.\n");
    EXPECT_EQ(test::file_exists(dir / "args"), c.found);
    EXPECT_FALSE(test::file_exists(dir / "a/args"));
    EXPECT_FALSE(test::file_exists(dir / "a/work/args"));
  }
}

}  // namespace
}  // namespace tessiver
