/*
 * Tests how a patch file is recognised by name, how one is picked from the current folder, and how
 * menu choices are read from a stream. The name and choice tests run tables of inputs; the folder
 * test compares with a listing it makes itself.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "test_support.h"

namespace tessiver {
namespace {

// The last dot must start exactly ".patch" and have something before it: "..patch" passes with "."
// in front, while ".patch" has nothing there.
TEST(PatchExtension, FollowsTheLastDotRule) {
  const struct {
    const char* name;
    bool qualifies;
  } cases[] = {
      {"update.patch", true},   {"a.b.patch", true},     {".x.patch", true},          {".patch", false},
      {"update.PATCH", false},  {"update.Patch", false}, {"update.patch.bak", false}, {"updatepatch", false},
      {"update.patch ", false}, {"..patch", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_patch_extension(c.name), c.qualifies) << c.name;
}

// directory_iterator promises no particular order, so the expected first name is taken from a real
// listing rather than from the alphabet.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(SelectPatchFile, TakesTheFirstInListingOrder) {
  test::ScratchDir dir;
  for (const char* name : {"one.patch", "two.patch", "three.patch", "four.patch"}) {
    test::write_file(dir / name, "x");
  }
  std::string first;
  for (const std::string& name : listing_order(dir.path())) {
    if (first.empty()) first = name;
  }
  test::CurrentDir here(dir.path());
  testing::internal::CaptureStdout();
  EXPECT_EQ(select_patch_file(), "." + test::kSeparator + first);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Auto-detected patch file: ." + test::kSeparator + first + "\n");
}

std::vector<std::string> choices_of(const std::string& input) {
  std::istringstream in(input);
  std::vector<std::string> seen;
  // Only end_of_input leaves the loop, so a reader that kept reporting the same bad text would
  // hang the test.
  for (;;) {
    const Choice choice = read_choice(in);
    if (choice.kind == Choice::end_of_input) break;
    seen.push_back(choice.kind == Choice::number ? std::to_string(choice.value) : "invalid");
  }
  return seen;
}

TEST(ReadChoice, TakesNumbersLikeFormattedInputAndNeverSpins) {
  using V = std::vector<std::string>;
  // An invalid entry takes the rest of its line with it, a valid one does not: "2 3" gives both
  // numbers, but "1x 2" gives 1, then "invalid" for the x, and the 2 is lost. Numbers one past
  // either end of a 32-bit int are invalid.
  const struct {
    const char* input;
    V choices;
  } cases[] = {
      {"", V{}},
      {" \n\t\n", V{}},
      {"1\n", V{"1"}},
      {"  \n\n 2", V{"2"}},
      {"2 3\n", V{"2", "3"}},
      {"+2\n-1\n0\n42\n", V{"2", "-1", "0", "42"}},
      {"abc 1\n3\n", V{"invalid", "3"}},
      {"1x 2\n3\n", V{"1", "invalid", "3"}},
      {"1.5\n", V{"1", "invalid"}},
      {"-\n2", V{"invalid", "2"}},
      {"2147483647 -2147483648\n", V{"2147483647", "-2147483648"}},
      {"2147483648\n1\n", V{"invalid", "1"}},
      {"-2147483649\n1\n", V{"invalid", "1"}},
      {"99999999999999999999999999 3\n1", V{"invalid", "1"}},
      {"abc", V{"invalid"}},
  };
  for (const auto& c : cases) EXPECT_EQ(choices_of(c.input), c.choices) << c.input;
}

}  // namespace
}  // namespace tessiver
