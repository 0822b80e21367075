/*
 * Checks that patch files survive a round trip through their writer and reader, and that damaged
 * ones are turned down with a reason. Most tests build bytes with encode_patch or the block and
 * le32 helpers, write them to a scratch file and open it, which reads the header. check_entries
 * then walks the entries ahead of use, and read_file_entry hands them out one after another from
 * the stream's position. Errors stay in the stream, so a test looks at patch.stream after reading.
 */
#include "patchfile/patch_file.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

namespace tessiver {
namespace {

using test::block;
using test::le32;
using test::le64;

constexpr std::string_view kKey = "BasicWord456";

// The size goes in beside the stream because declared lengths and counts are checked against the
// bytes that remain.
PatchStream stream_of(const std::string& bytes) {
  return make_patch_stream(std::make_unique<std::istringstream>(bytes), bytes.size());
}

std::string all_byte_values() {
  std::string bytes;
  // The counter is an int because an 8-bit one could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// A damaged header still gives a patch here, with the error in its stream; callers must check that
// before they trust the header. Each call writes the same p.patch again.
OpenPatch open_bytes(const test::ScratchDir& dir, const std::string& bytes) {
  test::write_file(dir / "p.patch", bytes);
  std::optional<OpenPatch> patch = open_patch(dir / "p.patch", kKey);
  EXPECT_TRUE(patch.has_value());
  return std::move(*patch);
}

TEST(PatchFile, EveryByteValueSurvivesEveryField) {
  const std::string all = all_byte_values();
  const Bytes all_bytes = test::to_bytes(all);
  // The count of 0 is not what gets written: the header read back says 2, taken from the entries
  // passed along.
  PatchHeader header{all, all, all, 0};
  // The offset has its top bit set and eight different bytes, so a lost half or a swapped byte
  // order would show. The second chunk is empty and the second entry has no chunks.
  std::vector<FileEntry> entries = {
      {all, all, {{0xfedcba9876543210ULL, all_bytes, all_bytes}, {0, {}, {}}}},
      {"second", "", {}},
  };
  test::ScratchDir dir;
  OpenPatch patch = open_bytes(dir, encode_patch(header, entries, kKey));
  ASSERT_FALSE(patch.stream.failed()) << patch.stream.error();
  EXPECT_EQ(patch.header.update_url, all);
  EXPECT_EQ(patch.header.version, all);
  EXPECT_EQ(patch.header.whats_new, all);
  ASSERT_EQ(patch.header.entry_count, 2u);
  // The check must leave the stream at the first entry, since the loop below reads from there
  // without rewinding.
  EXPECT_TRUE(check_entries(patch).ok());
  for (const FileEntry& expected : entries) {
    const FileEntry entry = read_file_entry(patch);
    ASSERT_FALSE(patch.stream.failed()) << patch.stream.error();
    EXPECT_EQ(entry.target_name, expected.target_name);
    EXPECT_EQ(entry.expected_sha1, expected.expected_sha1);
    ASSERT_EQ(entry.chunks.size(), expected.chunks.size());
    for (std::size_t j = 0; j < entry.chunks.size(); ++j) {
      EXPECT_EQ(entry.chunks[j].offset, expected.chunks[j].offset);
      EXPECT_EQ(entry.chunks[j].first_block, expected.chunks[j].first_block);
      EXPECT_EQ(entry.chunks[j].replacement, expected.chunks[j].replacement);
    }
  }
  EXPECT_EQ(patch.stream.remaining(), 0u);
}

TEST(PatchFile, OnlyUrlAndNotesAreObfuscatedAndTheKeyRestartsInEach) {
  // The key has 12 bytes, so these lengths fall just before, on and just after its end, and 25
  // goes round it twice.
  for (const std::size_t length : {0u, 1u, 11u, 12u, 13u, 25u}) {
    SCOPED_TRACE(length);
    std::string url, notes;
    for (std::size_t i = 0; i < length; ++i) {
      url += static_cast<char>('a' + i % 26);
      notes += static_cast<char>('A' + i % 26);
    }
    const std::string bytes = encode_patch({url, "v1", notes, 0}, {}, kKey);
    // The expected bytes are worked out apart from the encoder, with the key index starting at 0
    // in both texts. At length 13, a key that ran on from the URL would meet the notes at its
    // second byte and fail here.
    std::string stored_url = url, stored_notes = notes;
    for (std::size_t i = 0; i < length; ++i) {
      stored_url[i] = static_cast<char>(url[i] ^ kKey[i % kKey.size()]);
      stored_notes[i] = static_cast<char>(notes[i] ^ kKey[i % kKey.size()]);
    }
    EXPECT_EQ(bytes, block(stored_url) + block("v1") + block(stored_notes) + le32(0));

    PatchStream stream = stream_of(bytes);
    const PatchHeader header = read_patch_header(stream, kKey);
    EXPECT_EQ(header.update_url, url);
    EXPECT_EQ(header.whats_new, notes);
  }
}

TEST(PatchFile, XorIsItsOwnInverse) {
  std::string text = all_byte_values();
  xor_obfuscate(text, "k");
  EXPECT_NE(text, all_byte_values());
  xor_obfuscate(text, "k");
  EXPECT_EQ(text, all_byte_values());
}

// A small valid file: a header and two entries, the first with two chunks.
std::string sample_patch() {
  return encode_patch({"http://h/x", "2.0", "notes", 0},
                      {{"a.bin",
                        std::string(40, 'f'),
                        {{3, test::to_bytes("xy"), test::to_bytes("AB")}, {9, {}, test::to_bytes("C")}}},
                       {"b.bin", "", {}}},
                      kKey);
}

TEST(PatchFile, EveryTruncationIsReportedAndNothingIsActedOn) {
  const std::string full = sample_patch();
  // Each text has a 4-byte length before it and the entry count takes 4 more: 14 + 7 + 9 + 4 = 34
  // bytes.
  const std::size_t header_size = (4 + 10) + (4 + 3) + (4 + 5) + 4;
  test::ScratchDir dir;
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    OpenPatch patch = open_bytes(dir, full.substr(0, cut));
    if (cut < header_size) {
      EXPECT_TRUE(patch.stream.failed());
      // The version is whole from byte 21 on, yet a cut at 30 must still leave it empty: a header
      // that fails hands out none of it.
      EXPECT_EQ(patch.header.version, "");
      continue;
    }
    ASSERT_FALSE(patch.stream.failed()) << patch.stream.error();
    EXPECT_FALSE(check_entries(patch).ok());
    // Reading regardless stops at the cut with an error, never past it.
    read_file_entry(patch);
    // A cut inside the second entry leaves the first readable, so it takes two reads to be sure of
    // meeting the cut.
    read_file_entry(patch);
    EXPECT_TRUE(patch.stream.failed());
    EXPECT_LE(patch.stream.position, cut);
  }
  OpenPatch whole = open_bytes(dir, full);
  EXPECT_TRUE(check_entries(whole).ok());
}

TEST(PatchFile, HostileLengthsAndCountsFailAtOnceWithTheirReason) {
  const std::string header_rest = block("1") + block("") + le32(1);
  struct Case {
    const char* name;
    std::string bytes;
    // Empty means that the header must be read without an error.
    const char* header_error;  // from open_patch
    const char* entry_error;   // from check_entries, when the header is whole
  };
  // The chunk count is far beyond what the 60 bytes after it could hold, as a chunk takes at least
  // 16: an offset and two lengths.
  const std::string chunks_4g =
      header_rest + block("a") + block("") + le32(4000000000u) + std::string(60, '\0');
  const Case cases[] = {
      {"url length", le32(0xffffffffu) + std::string(96, 'x'),
       "update URL: 4294967295 bytes declared, but only 96 remain", ""},
      {"version cut", block("") + le32(5) + "ab", "version: 5 bytes declared, but only 2 remain", ""},
      {"length cut", block("") + "\x01\x00", "version length: cut short by the end of the file", ""},
      {"no entry count", block("") + block("1") + block(""), "entry count: cut short by the end of the file",
       ""},
      {"entry count", block("") + block("1") + block("") + le32(4000000000u) + std::string(20, '\0'), "",
       "entry count: 4000000000 entries declared, but only 20 bytes remain"},
      {"chunk count", block("") + chunks_4g, "",
       "entry 1: chunk count: 4000000000 chunks declared, but only 60 bytes remain"},
      {"replacement",
       block("") + header_rest + block("a") + block("") + le32(1) + le64(0) + block("") + le32(7) + "abc", "",
       "entry 1: chunk 1 replacement: 7 bytes declared, but only 3 remain"},
  };
  test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPatch patch = open_bytes(dir, c.bytes);
    EXPECT_EQ(patch.stream.error(), c.header_error);
    if (!patch.stream.failed()) {
      EXPECT_EQ(check_entries(patch).message(), c.entry_error);
    }
  }
}

TEST(PatchFile, AChunkCountBeyondTheFileIsRefusedBeforeAnyChunkIsRead) {
  PatchStream stream = stream_of(block("a") + block("") + le32(4000000000u) + le64(0));
  OpenPatch patch;
  patch.stream = std::move(stream);
  const FileEntry entry = read_file_entry(patch);
  EXPECT_TRUE(entry.chunks.empty());
  // No capacity shows that no memory was set aside on the word of the declared count.
  EXPECT_EQ(entry.chunks.capacity(), 0u);
  EXPECT_EQ(patch.stream.error(), "chunk count: 4000000000 chunks declared, but only 8 bytes remain");
}

TEST(PatchFile, EntriesCanBeReadAgainFromTheFirst) {
  test::ScratchDir dir;
  // The entry count ends the reading, so bytes after the last entry do no harm.
  OpenPatch patch = open_bytes(dir, sample_patch() + "trailing bytes are ignored");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // On the second pass this has to bring the stream back from behind b.bin to a.bin.
    rewind_to_entries(patch);
    EXPECT_EQ(read_file_entry(patch).target_name, "a.bin");
    EXPECT_EQ(read_file_entry(patch).target_name, "b.bin");
    EXPECT_FALSE(patch.stream.failed());
  }
}

// What cannot be opened as a file gives no patch at all, unlike a damaged file, which gives one
// with a failed stream.
TEST(PatchFile, OpenRefusesWhatIsNotARegularFile) {
  test::ScratchDir dir;
  EXPECT_FALSE(open_patch(dir / "missing.patch", kKey).has_value());
  EXPECT_FALSE(open_patch(dir.path(), kKey).has_value());
  EXPECT_FALSE(open_patch("", kKey).has_value());
}

}  // namespace
}  // namespace tessiver
