/*
 * Checks the digest code against known SHA-1 and SHA-256 answers and against itself. The
 * Fingerprint tests call the one-step sha1_hex, with and without a piece size; the Digest tests
 * drive a hash object through update and finish. Each expected text is lower-case hex, so a lost
 * leading zero or a wrong case also fails. The last test covers the two ways finish is expected to
 * refuse.
 */
#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <vector>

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
  // 131 is odd, so the bytes take all 256 values before they repeat, and a piece skipped or read
  // twice shows in the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::string whole = sha1_hex(content);
  ASSERT_EQ(whole.size(), 40u);
  // A piece of 10006 leaves one last byte, 10007 takes everything at once, and 20000 is more than
  // there is.
  for (const std::size_t piece : {1u, 7u, 64u, 10006u, 10007u, 20000u}) {
    EXPECT_EQ(sha1_hex(content, piece), whole) << piece;
  }
}

// Known answers of both algorithms, fed to the provider whole and in pieces
// that straddle their 64-byte blocks.
TEST(Digest, KnownAnswersInPieces) {
  // These are 56 bytes: with the padding byte and the 8-byte length they no longer fit one 64-byte
  // block.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const struct {
    HashAlgorithm algorithm;
    std::string input;
    const char* digest;
  } cases[] = {
      {HashAlgorithm::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {HashAlgorithm::sha1, two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {HashAlgorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {HashAlgorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::sha256, two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {HashAlgorithm::sha256, std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const Bytes input = test::to_bytes(c.input);
    // For the empty input the last size becomes 1 and the loop below makes no update, so finish
    // runs on a hash that was fed nothing.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{65},
                                    std::max<std::size_t>(input.size(), 1)}) {
      SCOPED_TRACE(c.input.substr(0, 8) + ", pieces of " + std::to_string(piece));
      Hash hash(c.algorithm);
      for (std::size_t done = 0; done < input.size(); done += piece) {
        hash.update(input.data() + done, std::min(piece, input.size() - done));
      }
      std::vector<std::uint8_t> digest(digest_size(c.algorithm));
      ASSERT_TRUE(hash.finish(digest).ok());
      EXPECT_EQ(to_hex(digest), c.digest);
    }
  }
}

// A digest asked for in the wrong size, or a second time, fails as a provider
// failure does, rather than giving bytes that are no digest.
TEST(Digest, FinishFailsForAWrongSizeAndASecondCall) {
  // A buffer of 32 bytes is offered for a digest of 20.
  Hash wrong_size(HashAlgorithm::sha1);
  std::vector<std::uint8_t> digest(digest_size(HashAlgorithm::sha256));
  EXPECT_FALSE(wrong_size.finish(digest).ok());

  Sha256 twice;
  twice.update(reinterpret_cast<const std::uint8_t*>("abc"), 3);
  Sha256Digest first{}, second{};
  ASSERT_TRUE(twice.finish(&first).ok());
  EXPECT_FALSE(twice.finish(&second).ok());
}

}  // namespace
}  // namespace tessiver
