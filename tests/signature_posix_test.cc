// Making keys and signing, which only the POSIX maker does, and a trusting
// menu run whose patch file is rewritten while it waits for a choice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "patchfile/signature.h"
#include "test_support.h"

namespace tessiver {
namespace {

unsigned mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The key id a maker report names after its last "key ".
std::string reported_key(const std::string& out) {
  const std::size_t at = out.rfind("key ");
  return at == std::string::npos ? std::string() : out.substr(at + 4, 64);
}

std::string key_id_of(const std::string& pub_path) {
  std::vector<PublicKey> keys;
  const Status read = read_public_keys(test::read_file(pub_path), &keys);
  EXPECT_TRUE(read.ok()) << read.message();
  return keys.empty() ? std::string() : key_id_hex(keys[0].id);
}

TEST(SignaturePosix, KeygenWritesAPrivateKeyForItsOwnerAloneAndNeverReplacesOne) {
  test::ScratchDir dir;
  const mode_t mask = umask(022);
  const test::RunResult made = test::run_maker({"keygen", "-o", "pub"}, dir.path());
  umask(mask);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(mode_of(dir / "pub.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "pub.pub"), 0644u);
  EXPECT_EQ(reported_key(made.out), key_id_of(dir / "pub.pub"));
  EXPECT_EQ(test::read_file(dir / "pub.key").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  const std::string private_key = test::read_file(dir / "pub.key");
  test::write_file(dir / "only.pub", "kept");
  for (const char* name : {"pub", "only"}) {
    SCOPED_TRACE(name);
    const test::RunResult again = test::run_maker({"keygen", "-o", name}, dir.path());
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_NE(again.err.find("exists; nothing was written"), std::string::npos) << again.err;
  }
  EXPECT_EQ(test::read_file(dir / "pub.key"), private_key);
  EXPECT_EQ(test::read_file(dir / "only.pub"), "kept");
  EXPECT_FALSE(test::file_exists(dir / "only.key"));
}

TEST(SignaturePosix, CreateAndSignWriteTrailersThatVerify) {
  test::ScratchDir dir;
  test::write_file(dir / "old.bin", "0123456789abcdefghij");
  test::write_file(dir / "new.bin", "01X3456789abcdefghiY");
  ASSERT_EQ(test::run_maker({"keygen", "-o", "a"}, dir.path()).exit_code, 0);
  ASSERT_EQ(test::run_maker({"keygen", "-o", "b"}, dir.path()).exit_code, 0);
  ASSERT_EQ(
      test::run_maker({"create", "old.bin", "new.bin", "-o", "plain.patch", "--reverse", "plain-back.patch"},
                      dir.path())
          .exit_code,
      0);
  ASSERT_EQ(test::run_maker({"create", "old.bin", "new.bin", "-o", "s.patch", "--reverse", "back.patch",
                             "--sign", "a.key"},
                            dir.path())
                .exit_code,
            0);
  const std::string plain = test::read_file(dir / "plain.patch");
  // create --sign writes the unsigned patch's bytes and the trailer after them.
  for (const auto& [signed_name, plain_name] :
       {std::pair{"s.patch", "plain.patch"}, {"back.patch", "plain-back.patch"}}) {
    SCOPED_TRACE(signed_name);
    const std::string bytes = test::read_file(dir / signed_name);
    const std::string unsigned_bytes = test::read_file(dir / plain_name);
    EXPECT_EQ(bytes.substr(0, unsigned_bytes.size()), unsigned_bytes);
    EXPECT_EQ(bytes.size(), unsigned_bytes.size() + kTrailerBytes);
    EXPECT_EQ(test::run_maker({"inspect", signed_name, "--trusted", "a.pub"}, dir.path()).exit_code, 0);
    EXPECT_NE(test::run_maker({"inspect", signed_name, "--trusted", "a.pub"}, dir.path())
                  .out.find("Signature: signed by " + key_id_of(dir / "a.pub") + ", verified\n"),
              std::string::npos);
  }

  // sign adds a trailer, replaces one, and replaces bytes that are no trailer.
  struct Case {
    const char* name;
    std::string before;
    const char* key;
  };
  const Case cases[] = {
      {"unsigned", plain, "a"},
      {"signed by another key", test::read_file(dir / "s.patch"), "b"},
      {"followed by other bytes", plain + "trailing notes", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / "u.patch", c.before);
    ::chmod((dir / "u.patch").c_str(), 0640);
    const test::RunResult signed_run =
        test::run_maker({"sign", "u.patch", "--key", std::string(c.key) + ".key"}, dir.path());
    ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
    const std::string pub = std::string(c.key) + ".pub";
    EXPECT_EQ(reported_key(signed_run.out), key_id_of(dir / pub));
    const std::string after = test::read_file(dir / "u.patch");
    EXPECT_EQ(after.substr(0, plain.size()), plain);
    EXPECT_EQ(after.size(), plain.size() + kTrailerBytes);
    EXPECT_EQ(mode_of(dir / "u.patch"), 0640u);
    test::write_file(dir / "old.bin", "0123456789abcdefghij");
    EXPECT_EQ(test::run_maker({"verify", "u.patch", "--trusted", pub}, dir.path()).exit_code, 0);
  }
}

TEST(SignaturePosix, SignRefusesWhatIsNoP256PrivateKeyAndLeavesThePatch) {
  test::ScratchDir dir;
  test::write_file(dir / "old.bin", "0123456789");
  test::write_file(dir / "new.bin", "0123456X89");
  ASSERT_EQ(test::run_maker({"keygen", "-o", "a"}, dir.path()).exit_code, 0);
  ASSERT_EQ(test::run_maker({"create", "old.bin", "new.bin", "-o", "u.patch"}, dir.path()).exit_code, 0);
  const std::string before = test::read_file(dir / "u.patch");
  struct Case {
    const char* key;
    const char* error;
  };
  const Case cases[] = {
      {"a.pub", "a.pub: not a PEM private key"},
      {"missing.key", "missing.key: cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const test::RunResult run = test::run_maker({"sign", "u.patch", "--key", c.key}, dir.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    const test::RunResult create =
        test::run_maker({"create", "old.bin", "new.bin", "-o", "v.patch", "--sign", c.key}, dir.path());
    EXPECT_EQ(create.exit_code, 1);
    EXPECT_FALSE(test::file_exists(dir / "v.patch"));
  }
  EXPECT_EQ(test::read_file(dir / "u.patch"), before);
}

// Someone who may write the patch file rewrites it while the trusting menu
// waits at its first choice: what Apply Patch writes is what was checked.
TEST(SignaturePosix, ATrustingMenuAppliesTheBytesItCheckedNotThoseWrittenMeanwhile) {
  test::ScratchDir dir;
  const std::string signed_bytes = test::read_file(test::test_binary_dir() + "/test-data/signed.patch");
  std::string forged = signed_bytes;
  forged.replace(forged.find("YYY"), 3, "ZZZ");
  test::write_file(dir / "t.bin", "0123456789abcdefghijklmnopqrstuvwxyz");
  test::write_file(dir / "signed.patch", signed_bytes);
  const std::string program = test::program_path("tessiver_trusting");

  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chdir(dir.path().c_str()) != 0 || ::dup2(input[0], 0) < 0 || ::dup2(output[1], 1) < 0) ::_exit(126);
    ::close(input[1]);
    ::close(output[0]);
    ::execl(program.c_str(), program.c_str(), "signed.patch", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  std::string shown;
  char piece[4096];
  while (shown.find("Choice: ") == std::string::npos) {
    const ssize_t got = ::read(output[0], piece, sizeof piece);
    if (got <= 0) break;
    shown.append(piece, static_cast<std::size_t>(got));
  }
  // In place, as a program that opens the file for writing does.
  const int fd = ::open((dir / "signed.patch").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, forged.data(), forged.size(), 0), static_cast<ssize_t>(forged.size()));
  ::close(fd);
  ASSERT_EQ(::write(input[1], "1\n3\n", 4), 4);
  ::close(input[1]);
  for (ssize_t got; (got = ::read(output[0], piece, sizeof piece)) > 0;) {
    shown.append(piece, static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("Patching t.bin complete."), std::string::npos) << shown;
  EXPECT_EQ(test::read_file(dir / "t.bin"), "01X3456789abcdefghijklmnopqrsYYYwxyz");
}

}  // namespace
}  // namespace tessiver
