// Making keys and signing, which only the POSIX maker does.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace tessiver
