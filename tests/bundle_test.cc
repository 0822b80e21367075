#include "patchfile/bundle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.h"

namespace tessiver {
namespace {

void put16(std::string& bytes, std::size_t at, std::uint16_t value) { store_le(value, bytes.data() + at); }
void put32(std::string& bytes, std::size_t at, std::uint32_t value) { store_le(value, bytes.data() + at); }
void put64(std::string& bytes, std::size_t at, std::uint64_t value) { store_le(value, bytes.data() + at); }

// A 64-bit ELF file: its header, one segment [64, 120), and a table of two
// sections at 180, a null one and a no-bits one placed past the end, which
// takes no bytes of the file.
std::string elf64() {
  std::string bytes(308, '\0');
  bytes.replace(0, 4,
                "\x7f"
                "ELF");
  bytes[4] = 2;
  bytes[5] = 1;
  put64(bytes, 0x20, 64);   // segment table
  put64(bytes, 0x28, 180);  // section table
  put16(bytes, 0x34, 64);
  put16(bytes, 0x36, 56);
  put16(bytes, 0x38, 1);
  put16(bytes, 0x3A, 64);
  put16(bytes, 0x3C, 2);
  put64(bytes, 64 + 8, 64);  // the segment
  put64(bytes, 64 + 0x20, 56);
  put32(bytes, 180 + 64 + 4, 8);  // the no-bits section
  put64(bytes, 180 + 64 + 0x18, 1000);
  put64(bytes, 180 + 64 + 0x20, 1000);
  return bytes;
}

// elf64() with its section count in the first section's size, as files of
// many sections have it, and its second section taking [308, 400).
std::string elf64_counted_in_first_section() {
  std::string bytes = elf64();
  put16(bytes, 0x3C, 0);
  put64(bytes, 180 + 0x20, 2);
  put32(bytes, 180 + 64 + 4, 1);
  put64(bytes, 180 + 64 + 0x18, 308);
  put64(bytes, 180 + 64 + 0x20, 92);
  bytes.resize(400);
  return bytes;
}

// A 32-bit ELF file whose one section ends past its section table.
std::string elf32() {
  std::string bytes(200, '\0');
  bytes.replace(0, 4,
                "\x7f"
                "ELF");
  bytes[4] = 1;
  bytes[5] = 1;
  put32(bytes, 0x20, 52);  // section table
  put16(bytes, 0x28, 52);
  put16(bytes, 0x2E, 40);
  put16(bytes, 0x30, 1);
  put32(bytes, 52 + 4, 1);
  put32(bytes, 52 + 0x10, 100);
  put32(bytes, 52 + 0x14, 100);
  return bytes;
}

// A PE32+ file: headers of 0x200 bytes, one section of raw data [0x200,
// 0x300), and optionally a symbol table with its string table, or a
// certificate, after it.
std::string pe(bool symbols, bool certificate) {
  std::string bytes(0x400, '\0');
  bytes.replace(0, 2, "MZ");
  put32(bytes, 0x3C, 0x80);
  bytes.replace(0x80, 4, std::string("PE\0\0", 4));
  const std::size_t coff = 0x84;
  put16(bytes, coff + 2, 1);
  put16(bytes, coff + 16, 240);
  const std::size_t optional = coff + 20;
  put16(bytes, optional, 0x20B);
  put32(bytes, optional + 60, 0x200);
  put32(bytes, optional + 108, 16);
  const std::size_t section = optional + 240;
  put32(bytes, section + 16, 0x100);
  put32(bytes, section + 20, 0x200);
  if (symbols) {
    put32(bytes, coff + 8, 0x300);
    put32(bytes, coff + 12, 2);
    put32(bytes, 0x300 + 36, 10);  // string table of 10 bytes: ends at 0x32E
  }
  if (certificate) {
    put32(bytes, optional + 112 + 32, 0x380);
    put32(bytes, optional + 112 + 36, 0x40);
  }
  bytes.resize(certificate ? 0x3C0 : symbols ? 0x32E : 0x300);
  return bytes;
}

ProgramImage image_of(const std::string& bytes) {
  std::istringstream in(bytes);
  ProgramImage image;
  EXPECT_TRUE(read_program_image(in, bytes.size(), &image).ok());
  return image;
}

TEST(Bundle, ProgramImagesEndWhereTheirHeadersSay) {
  struct Case {
    const char* name;
    std::string bytes;
    ProgramKind kind;
    std::uint64_t end;
  };
  const Case cases[] = {
      {"ELF, 64 bits", elf64(), ProgramKind::elf, 308},
      {"ELF, 64 bits, the section count in the first section", elf64_counted_in_first_section(),
       ProgramKind::elf, 400},
      {"ELF, 32 bits, a section past the table", elf32(), ProgramKind::elf, 200},
      {"ELF cut inside its sections", elf32().substr(0, 150), ProgramKind::elf, 200},
      {"PE, sections only", pe(false, false), ProgramKind::pe, 0x300},
      {"PE with symbols", pe(true, false), ProgramKind::pe, 0x32E},
      {"PE with a certificate", pe(false, true), ProgramKind::pe, 0x3C0},
      {"PE cut inside its sections", pe(false, false).substr(0, 0x280), ProgramKind::pe, 0x300},
      {"text", std::string(100, 'x'), ProgramKind::unknown, 0},
      {"MZ without PE", "MZ" + std::string(100, '\0'), ProgramKind::unknown, 0},
  };
  for (const Case& c : cases) {
    const ProgramImage image = image_of(c.bytes);
    EXPECT_EQ(image.kind, c.kind) << c.name;
    EXPECT_EQ(image.end, c.end) << c.name;
  }
}

TEST(Bundle, ThisBuildsProgramsHoldNothingAfterTheirImages) {
  for (const char* name : {"tessiver", "tessiver-make"}) {
    const std::string bytes = test::read_file(test::program_path(name));
    const ProgramImage image = image_of(bytes);
    EXPECT_NE(image.kind, ProgramKind::unknown) << name;
    EXPECT_EQ(image.end, bytes.size()) << name;
  }
}

constexpr std::string_view kKey = "BasicWord456";

std::string patch_bytes() {
  return encode_patch({"", "3.1", "notes", 0},
                      {{"a.txt", std::string(40, '0'), {{2, {}, test::to_bytes("XY")}}}}, kKey);
}

// A program of `program` bytes with `patch` appended and its trailer.
std::string bundle_of(const std::string& program, const std::string& patch) {
  BundleTrailer trailer{program.size(), patch.size(), {}};
  Sha256 sha;
  sha.update(reinterpret_cast<const std::uint8_t*>(patch.data()), patch.size());
  EXPECT_TRUE(sha.finish(&trailer.sha256).ok());
  return program + patch + encode_bundle_trailer(trailer);
}

// What open_embedded_patch() makes of `bytes` as a program file, both
// read in place and from a private copy, which must agree.
Status open_bundle(const test::ScratchDir& dir, const std::string& bytes, std::optional<OpenPatch>* patch) {
  test::write_file(dir / "program", bytes);
  Status in_place, copied;
  *patch = open_embedded_patch(dir / "program", kKey, false, system_file_system(), &in_place);
  const std::optional<OpenPatch> copy =
      open_embedded_patch(dir / "program", kKey, true, system_file_system(), &copied);
  EXPECT_EQ(in_place.code(), copied.code()) << in_place.message() << " / " << copied.message();
  EXPECT_EQ(patch->has_value(), copy.has_value());
  return in_place;
}

TEST(Bundle, TheEmbeddedPatchOpensAsAPatchFile) {
  test::ScratchDir dir;
  for (const std::string& program : {elf64(), pe(true, false)}) {
    std::optional<OpenPatch> patch;
    ASSERT_TRUE(open_bundle(dir, bundle_of(program, patch_bytes()), &patch).ok());
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(patch->header.version, "3.1");
    EXPECT_EQ(patch->header.whats_new, "notes");
    EXPECT_EQ(patch->stream.size, patch_bytes().size());
    ASSERT_TRUE(check_entries(*patch).ok());
    EXPECT_EQ(read_file_entry(*patch).target_name, "a.txt");
    // A plain program carries none, and that is no error.
    EXPECT_TRUE(open_bundle(dir, program, &patch).ok());
    EXPECT_FALSE(patch.has_value());
  }
}

TEST(Bundle, DamagedBundlesAreRefused) {
  const std::string program = elf64();
  const std::string patch = patch_bytes();
  const std::string whole = bundle_of(program, patch);
  std::vector<std::pair<std::string, std::string>> cases;
  // Cut at every length of the trailer, and into the patch.
  for (std::size_t cut = 1; cut <= kBundleTrailerBytes + 8; ++cut) {
    cases.emplace_back("cut by " + std::to_string(cut), whole.substr(0, whole.size() - cut));
  }
  // A trailer that places the patch elsewhere: over the program, short of
  // the trailer, or past the end.
  const std::size_t trailer = whole.size() - kBundleTrailerBytes;
  for (const auto& [offset, size] :
       std::initializer_list<std::pair<std::uint64_t, std::uint64_t>>{{program.size() - 1, patch.size() + 1},
                                                                      {program.size() + 1, patch.size()},
                                                                      {program.size(), patch.size() - 1},
                                                                      {program.size(), patch.size() + 1},
                                                                      {UINT64_MAX - 4, patch.size()},
                                                                      {program.size(), UINT64_MAX}}) {
    std::string moved = whole;
    put64(moved, trailer, offset);
    put64(moved, trailer + 8, size);
    cases.emplace_back("placed at " + std::to_string(offset) + " for " + std::to_string(size), moved);
  }
  // Any byte of the patch or of the trailer's digest changed.
  for (std::size_t at = program.size(); at < trailer + 48; ++at) {
    std::string flipped = whole;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    cases.emplace_back("byte " + std::to_string(at) + " flipped", flipped);
  }
  test::ScratchDir dir;
  for (const auto& [name, bytes] : cases) {
    std::optional<OpenPatch> opened;
    const Status status = open_bundle(dir, bytes, &opened);
    EXPECT_EQ(status.code(), StatusCode::damaged) << name;
    EXPECT_FALSE(opened.has_value()) << name;
  }
}

}  // namespace
}  // namespace tessiver
