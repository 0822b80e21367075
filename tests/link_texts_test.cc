// The rule on where a tree's links lead: each text resolved through the
// other links of the tree, as the system resolves it.
#include "patchfile/link_texts.h"

#include <gtest/gtest.h>

namespace tessiver {
namespace {

// Each case maps link paths to their texts. A text is followed from the link's own folder: with l
// naming ".", the text "l/.." leads above the root, though read as plain text it would cancel out.
TEST(LinkSet, EachLinkIsResolvedThroughTheOthers) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> links;
    // Where several links fail, this is the first in the map's sorted order: in the chain a, b, c
    // the name is a, although c holds the "..".
    std::string failing;  // empty: every link stays inside
    bool loop = false;
  };
  const Case cases[] = {
      {"a link to its own folder", {{"l", "."}}, ""},
      {"a link to a sibling's folder", {{"sub/l", "../other/x"}}, ""},
      {"a link to the parent of the root", {{"l", ".."}}, "l"},
      {"the parent of the folder a link names", {{"l", "."}, {"esc", "l/.."}}, "esc"},
      {"through a folder link, then up too far", {{"deep", "a/b/c"}, {"up", "deep/../../.."}}, "up"},
      {"through a folder link and up, inside", {{"deep", "a/b"}, {"up", "deep/../x"}}, ""},
      {"a chain that climbs at its end", {{"a", "b"}, {"b", "c"}, {"c", ".."}}, "a"},
      {"a link in a folder to one that climbs", {{"sub/l", "../top"}, {"top", "."}}, ""},
      {"backslashes separate", {{"l", "..\\..\\outside"}}, "l"},
      {"backslashes through a link", {{"l", "."}, {"esc", "l\\.."}}, "esc"},
      {"an absolute link on the way", {{"abs", "x"}, {"x", "/etc"}}, "abs"},
      {"a link to itself", {{"self", "self"}}, "self", true},
      {"two links to each other", {{"a", "b"}, {"b", "a"}}, "a", true},
      {"a loop through a folder", {{"l", "l/x"}}, "l", true},
      {"the same link many times, no loop", {{"l", "."}, {"m", "l/l/l/l/l/l/l/l/x"}}, ""},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure reported inside the loop.
    SCOPED_TRACE(c.name);
    std::string failing;
    const Status status = check_link_set(c.links, &failing);
    EXPECT_EQ(failing, c.failing);
    EXPECT_EQ(status.ok(), c.failing.empty());
    if (!status.ok()) {
      EXPECT_EQ(status.code(), StatusCode::outside);
      // Loops and links that lead out share the code outside, so only the message tells them
      // apart.
      EXPECT_EQ(status.message() == kLinkLoop, c.loop) << status.message();
    }
  }
}

}  // namespace
}  // namespace tessiver
