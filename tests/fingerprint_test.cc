/*
 * Checks sha1_hex against well-known SHA-1 digests, and checks that the size of the pieces the
 * content is taken in leaves the digest unchanged.
 */
#include "apply/fingerprint.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tessiver {
namespace {

TEST(Fingerprint, KnownDigestsInLowerCaseWithLeadingZeros) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha1_hex(test::to_bytes(c.input)), c.digest);
}

TEST(Fingerprint, PiecesGiveTheOneCallDigest) {
  Bytes content(10007);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::string whole = sha1_hex(content);
  ASSERT_EQ(whole.size(), 40u);
  // SHA-1 works on 64-byte blocks, so 1 and 7 split blocks; 10006 leaves one last byte, 10007 is
  // the whole content and 20000 exceeds it.
  for (const std::size_t piece : {1u, 7u, 64u, 10006u, 10007u, 20000u}) {
    EXPECT_EQ(sha1_hex(content, piece), whole) << piece;
  }
}

}  // namespace
}  // namespace tessiver
