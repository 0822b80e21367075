// Start-up where it meets the POSIX file system: symbolic links and files
// the user may not read; and text from the patch and the server on a
// terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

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

// Runs the tessiver binary in `cwd` with PATH=`path`, standard output and
// error on a pseudo-terminal in raw mode (no line-end translation), and
// returns all that reached the terminal.
std::string run_on_terminal(const std::string& cwd, const std::string& path, const std::string& input) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  int in[2];
  if (::pipe(in) != 0) throw std::runtime_error("pipe failed");
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("write to pipe failed");
  }
  ::close(in[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("PATH", path.c_str(), 1);
    ::execl(TESSIVER_BINARY, TESSIVER_BINARY, "u.patch", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(slave);
  std::string shown;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the last writer has gone
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return shown;
}

TEST(Console, OnATerminalPatchAndServerTextIsEscapedAndThroughAPipeItIsNot) {
  const std::string url = "http://h/\x1b]0;title\x07";
  const std::string version = "1.0\nPatching game.exe complete.\r";
  const std::string notes =
      "Fixed.\n\x1b[2J\x1b]52;c;cHduZWQ=\x07\x9b"
      "caf\xc3\xa9\t\xc2\x9b";
  const std::string online = "2.0\x1b[H\x7f";
  test::ScratchDir dir;
  std::filesystem::create_directory(dir / "bin");
  test::install_stand_in_curl(dir / "bin", dir.path());
  test::write_file(dir / "body.txt", online);
  test::write_file(dir / "u.patch", encode_patch({url, version, notes, 0}, {}, obfuscation_key()));
  const auto report = [](const std::string& u, const std::string& v, const std::string& n,
                         const std::string& o) {
    return "Patch version: " + v + "\nWhat's new:\n" + n + "\n" + test::kMenu + "Checking online at: " + u +
           "\nLatest version online: " + o + "\nAn update is available!\n" + test::kMenu + "Exiting.\n";
  };

  EXPECT_EQ(
      run_on_terminal(dir.path(), dir / "bin", "2\n3\n"),
      report("http://h/\\x1B]0;title\\x07", "1.0\\x0APatching game.exe complete.\\x0D",
             "Fixed.\n\\x1B[2J\\x1B]52;c;cHduZWQ=\\x07\\x9Bcaf\xc3\xa9\t\\xC2\\x9B", "2.0\\x1B[H\\x7F"));

  const test::RunResult piped =
      test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = "2\n3\n", .env = {"PATH=" + dir / "bin"}});
  EXPECT_EQ(piped.out, report(url, version, notes, online));
  EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace tessiver
