// Check Online for Updates: the text handling, and a stand-in curl that
// records its arguments.
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"
#include "update/process.h"

namespace tessiver {
namespace {

using test::kMenu;

TEST(Process, AProgramThatCannotStartSaysWhy) {
  ChildProcess child;
  const Status missing = start_child({"tessiver-no-such-program"}, &child);
  EXPECT_EQ(missing.code(), StatusCode::not_found);
  EXPECT_EQ(missing.message(), "tessiver-no-such-program: not found along PATH");
  EXPECT_EQ(start_child({}, &child).code(), StatusCode::failed);
  // After either failure the ID is -1, so there is no process to wait for or end.
  EXPECT_EQ(child.id, -1);
}

TEST(FetchUrl, AppendsTheFileNameAndStopsAtAZeroByte) {
  EXPECT_EQ(fetch_url("http://h/app"), "http://h/app/version.txt");
  // The name is appended with its own slash, and one already at the end of the URL is kept, hence
  // two.
  EXPECT_EQ(fetch_url("http://h/app/"), "http://h/app//version.txt");
  EXPECT_EQ(fetch_url(std::string("http://h/a\0b", 12)), "http://h/a");
  EXPECT_EQ(fetch_url(std::string("\0", 1)), "");
}

TEST(VersionText, PiecesLineEndsAndZeroBytes) {
  const std::string x126(126, 'x'), x127(127, 'x');
  // A piece ends after a line feed or when it is full, and a zero byte drops the rest of its
  // piece. "ab\0cd\nef" has the pieces "ab\0cd\n" and "ef", which leave "abef". After 127 x the
  // piece is full, so the zero byte opens the next one and drops the y. After 126 x it is the last
  // byte of its piece, so "yz" is kept.
  const struct {
    std::string output;
    std::string text;
  } cases[] = {
      {"", ""},
      {"1.0\r\n", "1.0"},
      {"1.\n0\r", "1.0"},
      {"\r\na\rb\nc\n\r", "abc"},
      {"1.0 \t\n", "1.0 \t"},
      {std::string("ab\0cd\nef", 8), "abef"},
      {std::string("\0", 1), ""},
      // A piece holds at most 127 bytes: a zero byte only cuts its own piece.
      {x127 + std::string("\0y\nz", 4), x127 + "z"},
      {x126 + std::string("\0yz", 3), x126 + "yz"},
      {std::string(300, 'v'), std::string(300, 'v')},
  };
  for (const auto& c : cases) {
    VersionTextReader whole;
    whole.feed(c.output);
    EXPECT_EQ(whole.text(), c.text) << testing::PrintToString(c.output);
    VersionTextReader bytewise;  // pipe reads may split the output anywhere
    for (const char b : c.output) bytewise.feed(std::string_view(&b, 1));
    // The same text must come out when each byte is fed alone, so the reader has to carry the
    // state of a piece from one call to the next.
    EXPECT_EQ(bytewise.text(), c.text);
  }
}

TEST(VersionText, KeepsAtMost64KiBAndThenIsCut) {
  const std::string limit(kVersionTextLimit, 'v');
  // Reaching the limit exactly does not count as a cut; the first byte of text beyond it does, and
  // that byte is not kept.
  const struct {
    std::string output;
    std::size_t kept;
    bool cut;
  } cases[] = {
      {limit, kVersionTextLimit, false},
      {limit + "\r\n\n", kVersionTextLimit, false},  // dropped bytes do not count
      {limit + "w", kVersionTextLimit, true},
      {std::string(3 * kVersionTextLimit, 'v'), kVersionTextLimit, true},
  };
  for (const auto& c : cases) {
    VersionTextReader reader;
    reader.feed(c.output);
    EXPECT_EQ(reader.text(), std::string(c.kept, 'v'));
    EXPECT_EQ(reader.cut(), c.cut);
  }
}

TEST(VersionText, ACutTextOnlyMatchesALongerVersionThatBeginsWithIt) {
  VersionTextReader cut;
  // One byte over the limit: the reader keeps the first kVersionTextLimit bytes and marks the text
  // as cut.
  cut.feed(std::string(kVersionTextLimit + 1, 'v'));
  const std::string kept(kVersionTextLimit, 'v');
  // The version equals the kept text, but more text followed it, so the two cannot be the same.
  EXPECT_FALSE(is_latest(kept, cut));
  EXPECT_FALSE(is_latest("v", cut));
  // What came after the cut is not known, so a longer version matches when it begins with all of
  // the kept text.
  EXPECT_TRUE(is_latest(kept + "v", cut));
  EXPECT_FALSE(is_latest("w" + kept, cut));

  VersionTextReader whole;
  whole.feed("1.0\n");
  EXPECT_TRUE(is_latest("1.0", whole));
  EXPECT_FALSE(is_latest("1.0.1", whole));
}

std::string patch_with(const std::string& url, const std::string& version) {
  return encode_patch({url, version, "", 0}, {}, obfuscation_key());
}

std::string checked(const std::string& version, const std::string& middle) {
  return "Patch version: " + version + "\n" + kMenu + middle + kMenu + "Exiting.\n";
}

// A scratch folder whose bin/curl prints body.txt and records its arguments,
// each followed by a zero byte, in args.
class StandInCurl : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "bin");
    test::install_stand_in_curl(dir / "bin", dir.path());
  }
  test::RunResult check(const std::string& url, const std::string& version, const std::string& body,
                        const std::string& path_dirs = "") {
    test::write_file(dir / "body.txt", body);
    test::write_file(dir / "u.patch", patch_with(url, version));
    const std::string path = path_dirs.empty() ? dir / "bin" : path_dirs;
    return test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = "2\n3\n", .env = {"PATH=" + path}});
  }
  std::string args() { return test::read_file(dir / "args"); }

  test::ScratchDir dir;
};

TEST_F(StandInCurl, ReportsAndComparesExactly) {
  // The comparison is for equality, not for order: 1.9 counts as an update to 2.0. Line ends are
  // dropped from the fetched text only, so a patch version "1.0\n" does not equal "1.0", and a
  // space at the end still makes a difference.
  const struct {
    std::string version;
    std::string body;
    std::string latest;
    bool same;
  } cases[] = {
      {"1.0", "1.0\r\n", "1.0", true},
      {"1.0", "1.\r\n0", "1.0", true},
      {"1.0", "1.0 \n", "1.0 ", false},
      {"1.0", "", "", false},
      {"", "", "", true},
      {"2.0", "1.9\n", "1.9", false},
      {"1.0", "v1.0", "v1.0", false},
      {"1.0\n", "1.0\n", "1.0", false},
      {"1.0", "<html>404 Not Found</html>\n", "<html>404 Not Found</html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const test::RunResult result = check("http://example.invalid/app", c.version, c.body);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              checked(c.version,
                      "Checking online at: http://example.invalid/app\n"
                      "Latest version online: " +
                          c.latest + "\n" +
                          (c.same ? "You have the latest version.\n" : "An update is available!\n")));
  }
}

TEST_F(StandInCurl, ALongTextIsCutAfter64KiBAndMarked) {
  const std::string kept(kVersionTextLimit, '7');
  // The extra 7 is one byte over the limit. The version "1" does not begin with the kept text, so
  // an update is reported.
  const test::RunResult result = check("http://h", "1", kept + "7\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, checked("1", "Checking online at: http://h\nLatest version online: " + kept +
                                         " [cut: more than 64 KiB]\nAn update is available!\n"));
}

TEST_F(StandInCurl, TheUrlArrivesAsOneArgumentAfterTheOptions) {
  // Holds spaces, quotes, backslashes and the special characters of both sh and the Windows
  // command line, so any shell or wrong quoting on the way would change the argument.
  const std::string url = "http://h/a b\"c'$(touch pwned);|&`id`*\\\"\\\\\t%PATH%^&\\";
  check(url, "1", "1\n");
  // The length is given because the text contains zero bytes: 3 for "-s", 8 for "--proto", 12 for
  // "=http,https" and 3 for "--", each with its zero byte, make 26.
  EXPECT_EQ(args(),
            std::string("-s\0--proto\0=http,https\0--\0", 26) + url + "/version.txt" + std::string("\0", 1));
  EXPECT_FALSE(test::file_exists(dir / "pwned"));
}

TEST_F(StandInCurl, AZeroByteEndsTheFetchUrlButNotTheShownUrl) {
  const std::string url("http://h/a\0tail", 15);
  const test::RunResult result = check(url, "1", "1\n");
  EXPECT_EQ(args(), std::string("-s\0--proto\0=http,https\0--\0http://h/a\0", 37));
  EXPECT_EQ(result.out, checked("1", "Checking online at: " + url +
                                         "\nLatest version online: 1\nYou have the latest version.\n"));
}

TEST_F(StandInCurl, NoUrlStartsNothing) {
  const test::RunResult result = check("", "1", "1\n");
  EXPECT_EQ(result.out, checked("1", "No update URL provided in the patch file.\n"));
  EXPECT_FALSE(test::file_exists(dir / "args"));
}

TEST_F(StandInCurl, ACurlThatIsNotOnThePathFailsToStart) {
  std::filesystem::create_directory(dir / "empty");
  const test::RunResult result = check("http://h", "1", "", dir / "empty");
  EXPECT_EQ(result.err, "Failed to run curl command.\n");
  // The failure is reported on standard error only, and the menu returns for the next choice.
  EXPECT_EQ(result.out, checked("1", "Checking online at: http://h\n"));
}

}  // namespace
}  // namespace tessiver
