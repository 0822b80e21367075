// The delta section: the guard entry, the section's reader at every cut and
// version, and signatures that cover the section.
#include "patchfile/delta_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "delta/encode.h"
#include "patchfile/backup_names.h"
#include "patchfile/signature.h"

namespace tessiver {
namespace {

// A failed encode is recorded with EXPECT_TRUE, since an ASSERT macro returns without a value and
// does not compile in a function that returns one. The test goes on with whatever the stream then
// holds.
EncodedStream encoded(const std::string& raw, int level) {
  EncodedStream stream;
  EXPECT_TRUE(encode_stream(raw, level, &stream).ok());
  return stream;
}

// The digest is one byte repeated, not the hash of real content. Giving each state its own fill
// lets a comparison notice a digest that was read back into the wrong operation.
FileState state(std::uint64_t size, std::uint8_t fill, std::uint32_t mode) {
  FileState s;
  s.size = size;
  s.sha256.fill(fill);
  s.mode = mode;
  return s;
}

// One operation for each shape the tests need: no content, whole content with one stream, a delta
// with three streams, and a link with neither file state set. Tests below rely on this order and
// on the first path being seven bytes long, so a change here moves their offsets.
std::vector<OperationToWrite> sample_operations() {
  std::vector<OperationToWrite> operations(4);
  operations[0] = {OperationKind::remove_file, "old.txt", "", state(3, 1, 0644), {}, ContentKind::none, {}};
  operations[1] = {OperationKind::move_file, "a.bin",           "b.bin",
                   state(5, 2, kModeUnset),  state(6, 3, 0755), ContentKind::whole,
                   {encoded("result", 3)}};
  // The single step takes 4 diff bytes and 996 extra bytes and seeks by 0, which gives the
  // declared result size of 1000. The four diff bytes are zero, so the 4 source bytes pass through
  // unchanged, and the rest of the result is 996 times 'e'.
  operations[2] = {OperationKind::update_file,
                   "dir/c.bin",
                   "",
                   state(4, 4, kModeUnset),
                   state(1000, 5, kModeUnset),
                   ContentKind::delta,
                   {encoded(encode_steps({{4, 996, 0}}), 3), encoded(std::string(4, '\0'), 3),
                    encoded(std::string(996, 'e'), 3)}};
  operations[3] = {OperationKind::add_link, "link", "dir/c.bin", {}, {}, ContentKind::none, {}};
  return operations;
}

// A delta patch: the guard entry, then the section.
std::string delta_patch(const std::vector<OperationToWrite>& operations,
                        std::uint64_t* entries_end = nullptr) {
  PatchHeader header;
  header.version = "2.0";
  std::string bytes = encode_patch(header, {guard_entry()}, obfuscation_key());
  // Taken before the section is appended, so it is both the size of the entries and the offset
  // where the section starts.
  if (entries_end != nullptr) *entries_end = bytes.size();
  std::ostringstream section;
  EXPECT_TRUE(write_delta_section(section, operations));
  return bytes + section.str();
}

// The string stream holds its own copy of the bytes, so callers may pass a temporary such as a cut
// or extended patch. The entries are checked here, before a test looks for the section, so damage
// placed after them must leave this helper's expectations intact.
OpenPatch open_bytes(const std::string& bytes) {
  OpenPatch patch =
      open_patch_stream(std::make_unique<std::istringstream>(bytes), bytes.size(), obfuscation_key());
  EXPECT_TRUE(patch.stream.status.ok()) << patch.stream.error();
  EXPECT_TRUE(check_entries(patch).ok());
  return patch;
}

// The reader keeps a reference, so the string must outlive it. Reading at or past the end is no
// error: it yields 0 bytes and an OK status, and a read that crosses the end is shortened. With 6
// bytes, offset 4 and size 10, got is 2.
ReadAt reader_of(const std::string& bytes) {
  return [&bytes](std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) {
    *got = offset >= bytes.size() ? 0 : std::min<std::size_t>(size, bytes.size() - offset);
    if (*got != 0) std::memcpy(buffer, bytes.data() + offset, *got);
    return Status();
  };
}

// A clash means that NAME.bak, for the name an operation takes away or replaces, is already in the
// set of names. The match is on the full name, so tool.bak2 does not count, and adding a file that
// itself ends in .bak is no clash.
TEST(DeltaSection, BackupsNeverTakeANameOfTheTrees) {
  const auto op = [](OperationKind kind, const std::string& path) {
    OperationToWrite o;
    o.kind = kind;
    o.path = path;
    return o;
  };
  const struct {
    const char* what;
    OperationToWrite operation;
    std::set<std::string> names;
    bool clash;
  } cases[] = {
      {"an update beside a shipped NAME.bak",
       op(OperationKind::update_file, "bin/tool"),
       {"bin", "bin/tool", "bin/tool.bak"},
       true},
      {"a remove beside one", op(OperationKind::remove_file, "tool"), {"tool", "tool.bak"}, true},
      {"a move away from one", op(OperationKind::move_file, "a"), {"a", "a.bak", "b"}, true},
      {"a removed link", op(OperationKind::remove_link, "l"), {"l", "l.bak"}, true},
      {"a removed folder beside FOLDER.bak", op(OperationKind::remove_folder, "f"), {"f", "f.bak"}, true},
      {"an added file named like a backup",
       op(OperationKind::add_file, "tool.bak"),
       {"tool", "tool.bak"},
       false},
      {"an update with no such name", op(OperationKind::update_file, "tool"), {"tool", "tool.bak2"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Status status = check_backup_names({c.operation}, c.names);
    // The status is turned into "was refused" and compared with clash, so one line checks both the
    // refused and the accepted cases.
    EXPECT_EQ(!status.ok(), c.clash) << status.message();
  }
  EXPECT_EQ(check_backup_names({op(OperationKind::update_file, "tool")}, {"tool", "tool.bak"}).message(),
            "tool.bak is a name of the trees, and the backup of tool would take it; rename one of them");
  // A classic patch's targets are kept as NAME.bak alike.
  EXPECT_FALSE(check_backup_names(std::vector<std::string>{"tool"}, {"tool", "tool.bak"}).ok());
  EXPECT_TRUE(check_backup_names(std::vector<std::string>{"tool"}, {"tool", "other.bak"}).ok());
}

TEST(DeltaSection, TheGuardIsKnownByBothFields) {
  FileEntry entry = guard_entry();
  EXPECT_TRUE(is_guard_entry(entry));
  EXPECT_EQ(entry.target_name, "This patch needs Tessiver 1.1 or later");
  EXPECT_TRUE(entry.chunks.empty());
  // Only the hash changes here; the name is still the guard's. The entry is then made anew so that
  // the second check differs from a guard in its name alone.
  entry.expected_sha1 = std::string(40, '0');
  EXPECT_FALSE(is_guard_entry(entry));
  entry = guard_entry();
  entry.target_name = "app.exe";
  EXPECT_FALSE(is_guard_entry(entry));
}

TEST(DeltaSection, OperationsReadBackAsWritten) {
  const std::vector<OperationToWrite> written = sample_operations();
  std::uint64_t entries_end = 0;
  const std::string bytes = delta_patch(written, &entries_end);
  OpenPatch patch = open_bytes(bytes);
  std::optional<DeltaSection> section;
  ASSERT_TRUE(find_delta_section(patch, &section).ok());
  ASSERT_TRUE(section);
  // The section runs from the end of the entries up to, but not including, its end offset, which
  // here is the patch's size. The size computed from the operations alone must equal that span.
  EXPECT_EQ(section->start, entries_end);
  EXPECT_EQ(section->end, bytes.size());
  EXPECT_EQ(delta_section_size(written), section->end - section->start);
  EXPECT_EQ(section->operation_count, written.size());
  // The stream is back at the entries: the guard reads as the one entry.
  EXPECT_TRUE(is_guard_entry(read_file_entry(patch)));

  OperationReader reader(patch, *section);
  // One Operation is filled again by each call to next, so what a later step needs has to be
  // copied out of it.
  Operation operation, delta;
  for (const OperationToWrite& expected : written) {
    SCOPED_TRACE(expected.path);
    ASSERT_TRUE(reader.next(&operation)) << reader.status().message();
    EXPECT_EQ(operation.kind, expected.kind);
    EXPECT_EQ(operation.path, expected.path);
    EXPECT_EQ(operation.second, expected.second);
    EXPECT_EQ(operation.source.sha256, expected.source.sha256);
    EXPECT_EQ(operation.source.mode, expected.source.mode);
    EXPECT_EQ(operation.result.size, expected.result.size);
    EXPECT_EQ(operation.result.mode, expected.result.mode);
    EXPECT_EQ(operation.content, expected.content);
    ASSERT_EQ(operation.streams.size(), expected.streams.size());
    for (std::size_t i = 0; i < expected.streams.size(); ++i) {
      const StreamRef& ref = operation.streams[i];
      EXPECT_EQ(ref.codec, expected.streams[i].codec);
      EXPECT_EQ(ref.raw_size, expected.streams[i].raw_size);
      // Stream offsets count from the start of the whole patch, not from the section, which is why
      // they index bytes directly.
      EXPECT_EQ(bytes.substr(ref.offset, ref.stored_size), expected.streams[i].stored);
    }
    // Kept as a copy because the link operation read next overwrites the one in the loop.
    if (operation.content == ContentKind::delta) delta = operation;
  }
  // False from next means either the end or an error, and the status tells them apart: here it
  // must be OK.
  EXPECT_FALSE(reader.next(&operation));
  EXPECT_TRUE(reader.status().ok());

  // The delta's streams, where the reader found them, make its result.
  const std::vector<StreamRef>& streams = delta.streams;
  ASSERT_EQ(streams.size(), 3u);
  std::string result;
  // The temporary string behind the source reader lives until this full expression ends, so it
  // outlasts the call that reads it. It must not be moved into a separate reader variable without
  // also naming the string.
  const Status applied = apply_delta(streams[0], streams[1], streams[2], reader_of(bytes), reader_of("abcd"),
                                     4, 1000, [&](const std::uint8_t* data, std::size_t size) {
                                       result.append(reinterpret_cast<const char*>(data), size);
                                       return Status();
                                     });
  EXPECT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(result, "abcd" + std::string(996, 'e'));
}

// In format 3 an operation without content declares an empty payload: no
// bytes, and their SHA-256, that of nothing.
TEST(DeltaSection, AnOperationWithoutContentDeclaresTheEmptyPayload) {
  const std::vector<OperationToWrite> operations = {
      {OperationKind::remove_file, "old.txt", "", state(3, 1, 0644), {}, ContentKind::none, {}}};
  std::ostringstream out;
  ASSERT_TRUE(write_delta_head(out, operations, 0));
  const std::string head = out.str();
  // Without this check a shorter head would make the unsigned subtractions below wrap, and substr
  // would throw instead of failing the test cleanly.
  ASSERT_GE(head.size(), 44u);
  // None of the 32 bytes is zero, so building the string from a plain literal keeps the full
  // digest.
  const std::string empty_sha256 =
      "\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
      "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55";
  // Payload size, digest, then the trailer length.
  EXPECT_EQ(head.substr(head.size() - 44, 8), std::string(8, '\0'));
  // The last 44 bytes are 8 of size, 32 of digest and 4 of length, so the digest starts 36 bytes
  // from the end.
  EXPECT_EQ(head.substr(head.size() - 36, 32), empty_sha256);
}

TEST(DeltaSection, APatchWithoutASectionHasNone) {
  PatchHeader header;
  FileEntry entry;
  entry.target_name = "a.bin";
  entry.expected_sha1 = std::string(40, '0');
  const std::string bytes = encode_patch(header, {entry}, obfuscation_key());
  // Three tails follow the ordinary entry: nothing, a block of trailer length that starts with the
  // signature's magic, and seven bytes, one short of the section's eight-byte magic. For each, a
  // missing section is an OK status with an empty optional, not an error.
  for (const std::string& after :
       {std::string(), std::string("TSV-SIGN") + std::string(kTrailerBytes - 8, 'x'),
        std::string("TSV-DLT")}) {
    OpenPatch patch = open_bytes(bytes + after);
    std::optional<DeltaSection> section;
    EXPECT_TRUE(find_delta_section(patch, &section).ok());
    EXPECT_FALSE(section);
  }
}

// The guard is only ever followed by a section: a patch cut before its
// section's magic is whole, is damaged rather than a patch with nothing to do.
TEST(DeltaSection, AGuardWithoutASectionIsDamaged) {
  PatchHeader header;
  const std::string bytes = encode_patch(header, {guard_entry()}, obfuscation_key());
  // The same tails as for an ordinary entry, but now the guard promises a section, so its absence
  // becomes damage.
  for (const std::string& after :
       {std::string(), std::string("TSV-SIGN") + std::string(kTrailerBytes - 8, 'x'),
        std::string("TSV-DLT")}) {
    OpenPatch patch = open_bytes(bytes + after);
    std::optional<DeltaSection> section;
    const Status found = find_delta_section(patch, &section);
    EXPECT_EQ(found.code(), StatusCode::damaged);
    EXPECT_EQ(delta_section_message(found),
              "Patch file is damaged: delta section: missing after the guard entry.");
    EXPECT_FALSE(section);
    // No keys are passed, yet the answer is damaged: the broken structure decides the status even
    // when there is no key to check against.
    EXPECT_EQ(check_signature(patch, {}).status, SignatureStatus::damaged);
  }
}

// Every cut of a delta patch inside its section is refused, never read past
// its end, whatever field it falls in.
TEST(DeltaSection, EveryCutInsideTheSectionIsDamaged) {
  std::uint64_t entries_end = 0;
  const std::string bytes = delta_patch(sample_operations(), &entries_end);
  // The first cut leaves the guard with no section byte at all, and the last drops just the final
  // byte. The uncut patch is left out because it is valid, and the entries stay whole in each
  // case.
  for (std::size_t size = entries_end; size < bytes.size(); ++size) {
    SCOPED_TRACE("cut at " + std::to_string(size));
    OpenPatch patch = open_bytes(bytes.substr(0, size));
    std::optional<DeltaSection> section;
    const Status found = find_delta_section(patch, &section);
    EXPECT_EQ(found.code(), StatusCode::damaged);
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // after the prefix depends on the field that was cut and is not fixed here.
    EXPECT_EQ(delta_section_message(found).rfind("Patch file is damaged: delta section: ", 0), 0u);
    EXPECT_FALSE(section);
    EXPECT_EQ(check_signature(patch, {}).status, SignatureStatus::damaged);
  }
}

TEST(DeltaSection, ANewerFormatVersionIsRefusedAsTooNew) {
  std::uint64_t entries_end = 0;
  std::string bytes = delta_patch(sample_operations(), &entries_end);
  // The version follows the magic as a little-endian number, so writing its first byte is enough
  // to turn it into 4.
  bytes[entries_end + kDeltaMagic.size()] = 4;
  // The second size ends right after the version. Both must give the same answer, so the version
  // has to be judged before later fields are read; otherwise the short patch would be called
  // damaged.
  for (const std::size_t size :
       {bytes.size(), static_cast<std::size_t>(entries_end + kDeltaMagic.size() + 4)}) {
    OpenPatch patch = open_bytes(bytes.substr(0, size));
    std::optional<DeltaSection> section;
    const Status found = find_delta_section(patch, &section);
    EXPECT_EQ(found.code(), StatusCode::too_new);
    EXPECT_EQ(found.message(), "Patch file needs a newer version of Tessiver (delta format 4).");
    // A too-new message passes through unchanged, while a damaged one gains the prefix tested
    // above.
    EXPECT_EQ(delta_section_message(found), found.message());
    EXPECT_FALSE(section);
  }
}

TEST(DeltaSection, HostileLengthsAreRefusedBeforeAnythingIsAllocated) {
  std::uint64_t entries_end = 0;
  const std::string good = delta_patch(sample_operations(), &entries_end);
  // Eight bytes of magic and four of version come before the count, and the first operation
  // follows the count's four bytes.
  const std::size_t count_at = entries_end + 12;
  const std::size_t first = count_at + 4;
  // Each call patches a fresh copy of the good bytes, so a case differs from a valid patch in one
  // field. The value is stored low byte first: 5 becomes 05 00 00 00.
  const auto with_u32 = [&](std::size_t at, std::uint32_t value) {
    std::string bytes = good;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
    return bytes;
  };
  // Offsets into the first operation add up its kind (4), path length (4), the path old.txt (7)
  // and the length of its empty second path (4). Two states of 44 bytes follow, each with size 8,
  // digest 32 and mode 4. So the source mode is at 40, the result mode at 44 + 40 = 84, and the
  // content at 88.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"operation count", with_u32(count_at, 0xFFFFFFFF)},
      {"one operation too many", with_u32(count_at, 5)},
      {"an unknown kind", with_u32(first, 0)},
      {"a kind past the last", with_u32(first, 11)},
      {"path length", with_u32(first + 4, 0xFFFFFFF0)},
      {"content", with_u32(first + 4 + 4 + 7 + 4 + 88, 3)},
      {"a source mode past 07777", with_u32(first + 4 + 4 + 7 + 4 + 40, 010000)},
      {"a result mode with a set-ID bit", with_u32(first + 4 + 4 + 7 + 4 + 84, 04755)},
      {"bytes after the last operation", good + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPatch patch = open_bytes(c.bytes);
    std::optional<DeltaSection> section;
    const Status found = find_delta_section(patch, &section);
    if (found.ok()) {
      // Bytes past the section are for the trailer's reader to refuse.
      ASSERT_TRUE(section);
      EXPECT_EQ(check_signature(patch, {}).status, SignatureStatus::damaged);
    } else {
      EXPECT_EQ(found.code(), StatusCode::damaged) << found.message();
    }
  }
}

TEST(DeltaSection, ASignatureCoversTheSection) {
  if (!can_sign()) GTEST_SKIP() << "this platform's build does not sign";
  const std::string unsigned_bytes = delta_patch(sample_operations());
  KeyPair pair;
  ASSERT_TRUE(generate_p256_key(&pair).ok());
  Sha256 sha;
  // The digest covers the patch from its first byte to the end of the section. The trailer is
  // appended afterwards and cannot be part of what it signs.
  sha.update(reinterpret_cast<const std::uint8_t*>(unsigned_bytes.data()), unsigned_bytes.size());
  Sha256Digest digest{};
  ASSERT_TRUE(sha.finish(&digest).ok());
  SignatureTrailer trailer;
  PublicKey signer;
  ASSERT_TRUE(sign_p256(pair.private_pem, digest, &trailer.signature, &signer).ok());
  trailer.key_id = signer.id;
  const std::string signed_bytes = unsigned_bytes + encode_trailer(trailer);

  OpenPatch patch = open_bytes(signed_bytes);
  std::optional<DeltaSection> section;
  ASSERT_TRUE(find_delta_section(patch, &section).ok());
  ASSERT_TRUE(section);
  // The trailer lies outside the section, so signing a patch must not move the section's end.
  EXPECT_EQ(section->end, unsigned_bytes.size());
  EXPECT_EQ(check_signature(patch, {signer}).status, SignatureStatus::verified);

  OperationReader reader(patch, *section);
  Operation operation;
  // Three reads leave the third sample operation, the delta, in place. No further read follows, so
  // the reference to its extra stream stays valid.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.next(&operation));
  ASSERT_EQ(operation.content, ContentKind::delta);
  const StreamRef& extra = operation.streams[2];

  // A flipped byte in an operation's path or a stream's stored bytes; one
  // in a count or the last operation's content, which no longer reads.
  const struct {
    std::uint64_t at;
    SignatureStatus status;
  } flips[] = {
      {section->start + 15, SignatureStatus::damaged},
      {section->first_operation + 8, SignatureStatus::bad_signature},
      {extra.offset + extra.stored_size - 1, SignatureStatus::bad_signature},
      {unsigned_bytes.size() - 1, SignatureStatus::damaged},
  };
  for (const auto& flip : flips) {
    SCOPED_TRACE("byte " + std::to_string(flip.at));
    std::string bytes = signed_bytes;
    bytes[flip.at] = static_cast<char>(bytes[flip.at] ^ 0x01);
    OpenPatch flipped = open_bytes(bytes);
    // The section is not looked up first here, so the signature check itself has to notice a
    // section that no longer reads.
    EXPECT_EQ(check_signature(flipped, {signer}).status, flip.status);
  }
}

}  // namespace
}  // namespace tessiver
