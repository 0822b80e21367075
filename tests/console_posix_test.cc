// Start-up where it meets the POSIX file system: symbolic links and files
// the user may not read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "test_support.h"

namespace tessiver {
namespace {

TEST(SelectPatchFile, SkipsFoldersBrokenLinksAndOtherNames) {
  test::ScratchDir dir;
  std::filesystem::create_directory(dir / "folder.patch");
  ::symlink("nowhere", (dir / "broken.patch").c_str());
  test::write_file(dir / ".patch", "x");
  test::write_file(dir / "upper.PATCH", "x");
  test::write_file(dir / "real.bin", "x");
  test::CurrentDir here(dir.path());
  testing::internal::CaptureStdout();
  EXPECT_EQ(select_patch_file(), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ::symlink("real.bin", (dir / "link.patch").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(select_patch_file(), "./link.patch");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Auto-detected patch file: ./link.patch\n");
}

TEST(Console, AFoundFileThatCannotBeOpenedPrintsBothLines) {
  test::ScratchDir dir;
  std::filesystem::create_directory(dir / "work");
  test::write_file(dir / "work/u.patch", encode_patch({"", "1.0", "", 0}, {}, obfuscation_key()));
  ::chmod((dir / "work/u.patch").c_str(), 0);
  // Root opens any file, so the run drops to the user "nobody" then, with a
  // copy of the program that such a user can reach.
  std::filesystem::copy_file(TESSIVER_BINARY, dir / "tessiver");
  const test::RunResult result =
      test::run_program({dir / "tessiver"}, {.cwd = dir / "work", .as_unprivileged_user = true});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "Auto-detected patch file: ./u.patch\n");
  EXPECT_EQ(result.err, "Could not open patch file.\n");
}

}  // namespace
}  // namespace tessiver
