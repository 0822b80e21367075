// Signed patch files on both platforms: the fixtures in tests/data were made
// by the POSIX maker (tests/data/make_signed.sh), so the Windows build checks
// the very bytes that OpenSSL signed.
#include <gtest/gtest.h>

#include <sstream>

#include "make/maker.h"
#include "patchfile/signature.h"
#include "test_support.h"

namespace tessiver {
namespace {

// The layout of signed.patch: the header ends at 50, its one entry with two
// chunks at 143, where the 108-byte trailer starts.
constexpr std::size_t kEntriesStart = 50;
// The 108 trailer bytes end the file at 251, so substr(0, kTrailerStart) gives the same patch
// unsigned, and position kTrailerStart + n is byte n of the trailer.
constexpr std::size_t kTrailerStart = 143;

// Reads from the test-data folder next to the test binary, not from the source tree, so the tests
// do not depend on the folder they are started in.
std::string fixture(const std::string& name) {
  return test::read_file(test::test_binary_dir() + "/test-data/" + name);
}

// Uses EXPECT because ASSERT only compiles in functions returning void. After a failed read the
// caller still gets the vector, perhaps empty, so a test that indexes it must check its size
// first.
std::vector<PublicKey> fixture_keys() {
  std::vector<PublicKey> keys;
  const Status read = read_public_keys(fixture("signing.pub"), &keys);
  EXPECT_TRUE(read.ok()) << read.message();
  return keys;
}

// The string stream copies the bytes and its ownership passes to the opened patch, so the caller's
// string need not outlive the result. The length is handed over separately from the stream.
OpenPatch patch_of(const std::string& bytes) {
  return open_patch_stream(std::make_unique<std::istringstream>(bytes), bytes.size(), obfuscation_key());
}

// Opens the bytes afresh for each check, because checking works on the patch's own stream. Only
// the result comes back. A test that wants to read on after the check has to keep the OpenPatch
// itself, as the first test does.
SignatureCheck check(const std::string& bytes, const std::vector<PublicKey>& keys) {
  OpenPatch patch = patch_of(bytes);
  return check_signature(patch, keys);
}

// A P-384 key: a valid PEM public key of another curve.
constexpr const char* kP384Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEf8OW4iW4n7/ezwcuN1T113MhVypd09NQ\n"
    "/765bKLRJQIOgfVw3wPDxc+eafcbf74VxxWyZNXuTdVhkLtVh9FvX1t7Da/FRE49\n"
    "BSfv4yllKZAvCMpIr1hZqRkDqC1BMlCT\n"
    "-----END PUBLIC KEY-----\n";

// The positive case on which the others build: it pins the layout constants to the real file and
// shows that a check leaves the patch usable for reading.
TEST(Signature, TheFixtureVerifiesAndReadsOnAfterTheCheck) {
  const std::string bytes = fixture("signed.patch");
  // 143 + 108 = 251 bytes. If the fixture is ever made anew with another layout, this stops the
  // test here, before the hard-coded positions used further down mislead anyone.
  ASSERT_EQ(bytes.size(), kTrailerStart + kTrailerBytes);
  const std::vector<PublicKey> keys = fixture_keys();
  // Fatal, since keys[0] is read below and would be out of bounds if no key had been read.
  ASSERT_EQ(keys.size(), 1u);

  OpenPatch patch = patch_of(bytes);
  ASSERT_EQ(patch.entries_start, kEntriesStart);
  const SignatureCheck result = check_signature(patch, keys);
  EXPECT_EQ(result.status, SignatureStatus::verified);
  ASSERT_TRUE(result.key_id);
  EXPECT_EQ(*result.key_id, keys[0].id);
  EXPECT_EQ(patch.entries_end, kTrailerStart);
  // The stream is back at the first entry for Apply.
  const FileEntry entry = read_file_entry(patch);
  // Finding the trailer means passing over the entries. Had the check left the stream behind them,
  // this read would have met trailer bytes or the end instead of the name t.bin.
  EXPECT_FALSE(patch.stream.failed()) << patch.stream.error();
  EXPECT_EQ(entry.target_name, "t.bin");
  EXPECT_EQ(entry.chunks.size(), 2u);
}

// Works in two passes: one byte in each named field, with the exact status expected, then each
// byte of the file in turn, where any status but verified will do.
TEST(Signature, AnyChangedByteIsRefused) {
  const std::string signed_bytes = fixture("signed.patch");
  const std::vector<PublicKey> keys = fixture_keys();
  struct Case {
    const char* field;
    std::size_t position;
    SignatureStatus status;
  };
  // The status tells how far the check gets. A changed count asks for more entries or chunks than
  // the bytes hold, so the walk to the trailer breaks off as damaged. A changed name, hash, offset
  // or replacement still parses and only the signature notices. Inside the trailer the magic
  // starts at 0, the algorithm at 8, the key id at 12 and the signature at 44, leaving 64 bytes
  // for r and s. A changed key id matches no known key, so it is untrusted_key.
  const Case cases[] = {
      {"update URL", 4, SignatureStatus::bad_signature},
      {"version", 30, SignatureStatus::bad_signature},
      {"release notes", 37, SignatureStatus::bad_signature},
      {"entry count", 46, SignatureStatus::damaged},
      {"target name", 54, SignatureStatus::bad_signature},
      {"expected SHA-1", 63, SignatureStatus::bad_signature},
      {"chunk count", 103, SignatureStatus::damaged},
      {"chunk offset", 107, SignatureStatus::bad_signature},
      {"first replacement", 123, SignatureStatus::bad_signature},
      {"last replacement byte", kTrailerStart - 1, SignatureStatus::bad_signature},
      {"trailer magic", kTrailerStart, SignatureStatus::damaged},
      {"algorithm", kTrailerStart + 8, SignatureStatus::damaged},
      {"key id", kTrailerStart + 12, SignatureStatus::untrusted_key},
      {"signature r", kTrailerStart + 44, SignatureStatus::bad_signature},
      {"signature s", signed_bytes.size() - 1, SignatureStatus::bad_signature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string bytes = signed_bytes;
    // Flips the top bit, which turns a small count into a huge one. The cast is needed because ^
    // works on int.
    bytes[c.position] = static_cast<char>(bytes[c.position] ^ 0x80);
    EXPECT_EQ(check(bytes, keys).status, c.status);
    // A second, fresh patch, so that is_trusted is tested by itself and not on a stream that a
    // check has already been through.
    OpenPatch patch = patch_of(bytes);
    EXPECT_FALSE(is_trusted(patch, Trust{true, keys}));
  }
  // And every other byte too.
  for (std::size_t i = 0; i < signed_bytes.size(); ++i) {
    std::string bytes = signed_bytes;
    // Flips the lowest bit here, the smallest change a byte can have. Length bytes are hit too, so
    // whether the outcome is damaged or bad_signature depends on the byte, and the test asks only
    // that it is not verified.
    bytes[i] = static_cast<char>(bytes[i] ^ 0x01);
    EXPECT_NE(check(bytes, keys).status, SignatureStatus::verified) << "byte " << i;
  }
}

// The trailer has to begin exactly where the last entry ends and finish exactly at the end of the
// file. Nothing at all after the entries is the one other accepted form, and it counts as
// unsigned, not as damaged.
TEST(Signature, WhatFollowsTheLastEntryMustBeOneWholeTrailer) {
  const std::string signed_bytes = fixture("signed.patch");
  const std::string entries = signed_bytes.substr(0, kTrailerStart);
  const std::string other = fixture("other-signed.patch");
  const std::vector<PublicKey> keys = fixture_keys();
  struct Case {
    const char* name;
    std::string bytes;
    SignatureStatus status;
  };
  // The borrowed trailer is well formed and names a known key, so only the signature over the
  // entries fails. The other bad cases break the form: 107 or 109 bytes after the entries, 216 for
  // two trailers, 5 for the notes, or no patch header before the trailer.
  const Case cases[] = {
      {"unsigned", entries, SignatureStatus::unsigned_patch},
      {"the trailer of another patch by the same key", entries + other.substr(other.size() - kTrailerBytes),
       SignatureStatus::bad_signature},
      {"one byte more", signed_bytes + "x", SignatureStatus::damaged},
      {"one byte less", signed_bytes.substr(0, signed_bytes.size() - 1), SignatureStatus::damaged},
      {"two trailers", signed_bytes + signed_bytes.substr(kTrailerStart), SignatureStatus::damaged},
      {"bytes that are no trailer", entries + "notes", SignatureStatus::damaged},
      {"a trailer alone", signed_bytes.substr(kTrailerStart), SignatureStatus::damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.bytes, keys).status, c.status);
  }
  // The control for the borrowed trailer: the other patch verifies whole, so the bad signature
  // above comes from the pairing and not from a broken fixture.
  EXPECT_EQ(check(other, keys).status, SignatureStatus::verified);
}

// Trust holds a flag for whether a signature is required, and the keys that count. Without the
// flag signed and unsigned patches both pass; with it only a patch verified by one of the keys
// does.
TEST(Signature, TrustDecidesWhichPatchesGo) {
  const std::string signed_bytes = fixture("signed.patch");
  const std::string unsigned_bytes = signed_bytes.substr(0, kTrailerStart);
  std::vector<PublicKey> other_keys;
  // The status is left unread on purpose of the case below: a P-384 key is not accepted, so
  // other_keys stays empty.
  read_public_keys(kP384Pem, &other_keys);
  struct Case {
    const char* name;
    // A reference, so the two strings above must outlive the table, as they do here by being
    // declared before it.
    const std::string& bytes;
    Trust trust;
    bool trusted;
  };
  // The last case is the one to keep in mind when changing this: keys required but an empty key
  // list must refuse the patch. It must not be taken for the default Trust, where nothing is
  // required.
  const Case cases[] = {
      {"signed, no keys required", signed_bytes, Trust{}, true},
      {"unsigned, no keys required", unsigned_bytes, Trust{}, true},
      {"signed by a trusted key", signed_bytes, Trust{true, fixture_keys()}, true},
      {"unsigned, keys required", unsigned_bytes, Trust{true, fixture_keys()}, false},
      {"signed, required keys none of which read", signed_bytes, Trust{true, other_keys}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPatch patch = patch_of(c.bytes);
    EXPECT_EQ(is_trusted(patch, c.trust), c.trusted);
  }
}

// Checks the number of keys and the status separately, since a caller may look at either: a bad
// file must give an error and also leave no half-read key in the vector.
TEST(Signature, PublicKeysReadFromPem) {
  const std::string pub = fixture("signing.pub");
  struct Case {
    const char* name;
    std::string pem;
    std::size_t keys;
    bool error;
  };
  // Text outside the BEGIN and END lines is skipped, and several keys may share a file. A file
  // without a key is an error, not an empty success. The damaged key has two characters
  // overwritten at 40 and 41, inside the base64 since the BEGIN line takes only the first 26, and
  // the last case cuts into the END line.
  const Case cases[] = {
      {"one key", pub, 1, false},
      {"two keys with text around them", "trusted:\n" + pub + "\n" + pub + "end\n", 2, false},
      {"no key", "", 0, true},
      {"another curve", kP384Pem, 0, true},
      {"a damaged key", pub.substr(0, 40) + "!!" + pub.substr(42), 0, true},
      {"no end line", pub.substr(0, pub.size() - 10), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PublicKey> keys;
    const Status read = read_public_keys(c.pem, &keys);
    EXPECT_EQ(keys.size(), c.keys);
    EXPECT_EQ(!read.ok(), c.error) << read.message();
  }
}

// Encodes a trailer, checks its fixed opening bytes against literals, then parses it back. The
// literals matter: a round trip alone would not notice if both sides changed the format together.
TEST(Signature, TheTrailerEncodesAsItParses) {
  SignatureTrailer trailer;
  // The key id counts up from 0 and the signature counts down from 255, so no value occurs in
  // both. A field that is shifted, cut or swapped with the other shows up in the comparison.
  for (std::size_t i = 0; i < trailer.key_id.size(); ++i) trailer.key_id[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < trailer.signature.size(); ++i)
    trailer.signature[i] = static_cast<std::uint8_t>(~i);
  const std::string bytes = encode_trailer(trailer);
  ASSERT_EQ(bytes.size(), kTrailerBytes);
  // The explicit length 12 keeps the zero bytes; without it the string would end after \x01. The
  // algorithm is four bytes, lowest first, here 1.
  EXPECT_EQ(bytes.substr(0, 12), std::string("TSV-SIGN\x01\0\0\0", 12));
  const TrailerRead read = parse_trailer(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ASSERT_EQ(read.state, TrailerRead::present);
  EXPECT_EQ(read.trailer.key_id, trailer.key_id);
  EXPECT_EQ(read.trailer.signature, trailer.signature);
  std::string other_algorithm = bytes;
  // Byte 8 is the low byte of the algorithm, so the number read becomes 2, and the message must
  // show it.
  other_algorithm[8] = 2;
  EXPECT_EQ(parse_trailer(reinterpret_cast<const std::uint8_t*>(other_algorithm.data()), bytes.size()).reason,
            "unknown signature algorithm 2");
}

// Runs the real programs, with the trusted key built into tessiver_trusting. A refusal must come
// before the version or the release notes are printed, as that text is part of the unverified
// patch.
TEST(Signature, TheMenuProgramOfATrustingBuildRefusesBeforeAnyHeaderLine) {
  test::ScratchDir dir;
  test::write_file(dir / "t.bin", "0123456789abcdefghijklmnopqrstuvwxyz");
  const std::string signed_bytes = fixture("signed.patch");
  test::write_file(dir / "signed.patch", signed_bytes);
  test::write_file(dir / "unsigned.patch", signed_bytes.substr(0, kTrailerStart));
  std::string forged = signed_bytes;
  // Overwrites one byte in place, so the patch keeps its length and still parses, and only the
  // signature gives it away.
  forged[123] = 'Z';  // the first replacement
  test::write_file(dir / "forged.patch", forged);
  const std::string trusting = test::program_path("tessiver_trusting");

  for (const char* name : {"unsigned.patch", "forged.patch"}) {
    SCOPED_TRACE(name);
    const test::RunResult refused =
        test::run_program({trusting, name}, {.cwd = dir.path(), .input = "1\n3\n"});
    EXPECT_EQ(refused.exit_code, 1);
    // Standard output must be empty, not merely free of the release notes, although the menu input
    // is waiting on standard input.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Patch file is not signed by a trusted key.\n");
  }
  // Read after both refusals, so it covers the unsigned and the forged patch together.
  EXPECT_EQ(test::read_file(dir / "t.bin"), "0123456789abcdefghijklmnopqrstuvwxyz");

  // The signed patch applies with the trusting build, and with the default
  // build, which reads past the trailer.
  for (const std::string& program : {trusting, test::program_path("tessiver")}) {
    SCOPED_TRACE(program);
    // The first program has already patched t.bin, so the second needs the original back.
    test::write_file(dir / "t.bin", "0123456789abcdefghijklmnopqrstuvwxyz");
    const test::RunResult run =
        test::run_program({program, "signed.patch"}, {.cwd = dir.path(), .input = "1\n3\n"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // rfind with position 0 can only match at the start, so this asks whether the output begins
    // with the header lines.
    EXPECT_EQ(run.out.rfind("Patch version: 1.2\nWhat's new:\nLine one.\n", 0), 0u) << run.out;
    // The two chunks put X at offset 2 and YYY at 29 to 31, over the letters tuv.
    EXPECT_EQ(test::read_file(dir / "t.bin"), "01X3456789abcdefghijklmnopqrsYYYwxyz");
  }
}

// Calls apply_patch directly, with the trust passed in the options instead of built into a
// program.
TEST(Signature, ScriptedApplyOfATrustingBuildRefusesAsTheMenuDoes) {
  test::ScratchDir dir;
  const std::string original = "0123456789abcdefghijklmnopqrstuvwxyz";
  test::write_file(dir / "t.bin", original);
  const std::string signed_bytes = fixture("signed.patch");
  test::write_file(dir / "signed.patch", signed_bytes);
  test::write_file(dir / "unsigned.patch", signed_bytes.substr(0, kTrailerStart));
  // The relative patch path and the later reads of t.bin depend on this folder being current. It
  // is declared after dir and therefore destroyed before it.
  test::CurrentDir inside(dir.path());
  ApplyOptions options;
  options.key = std::string(obfuscation_key());
  options.trust = Trust{true, fixture_keys()};
  options.patch_path = "unsigned.patch";
  std::ostringstream out, err;
  EXPECT_EQ(apply_patch(options, system_file_system(), nullptr, out, err), kExitFailed);
  EXPECT_EQ(err.str(), "Patch file is not signed by a trusted key.\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(test::read_file("t.bin"), original);

  options.patch_path = "signed.patch";
  // Both runs write to the same out and err, which still hold the refusal. That is why only the
  // exit code and the file are compared here.
  EXPECT_EQ(apply_patch(options, system_file_system(), nullptr, out, err), kExitDone) << err.str();
  EXPECT_EQ(test::read_file("t.bin"), "01X3456789abcdefghijklmnopqrsYYYwxyz");
}

// A trusting run reads a private copy taken at open: the bytes it checks are
// the bytes it applies, whatever is written into the patch file afterwards.
TEST(Signature, APrivateCopyReadsAsTheFileWasWhenItWasOpened) {
  const std::string signed_bytes = fixture("signed.patch");
  std::string forged = signed_bytes;
  // Same length, so the rewritten file parses as before and differs only in the second chunk. Were
  // YYY not found, replace would throw instead of leaving the bytes unchanged.
  forged.replace(forged.find("YYY"), 3, "ZZZ");
  const struct {
    const char* what;
    std::string written;
  } cases[] = {
      {"rewritten in place with other chunk bytes", forged},
      {"cut short", signed_bytes.substr(0, kEntriesStart + 10)},
      {"emptied", ""},
  };
  // Each case opens the patch first, then overwrites the file, and only then checks and reads. Any
  // other order would not show where the bytes come from.
  const Trust trust{true, fixture_keys()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    test::write_file(dir / "signed.patch", signed_bytes);
    Status status;
    std::optional<OpenPatch> patch =
        open_patch_copy(dir / "signed.patch", obfuscation_key(), system_file_system(), &status);
    ASSERT_TRUE(patch) << status.message();
    test::write_file(dir / "signed.patch", c.written);
    EXPECT_TRUE(is_trusted(*patch, trust));
    EXPECT_EQ(patch->header.version, "1.2");
    // Follows is_trusted on the same patch, so it also relies on the check putting the stream back
    // at the first entry.
    const FileEntry entry = read_file_entry(*patch);
    ASSERT_FALSE(patch->stream.failed()) << patch->stream.error();
    ASSERT_EQ(entry.chunks.size(), 2u);
    // Would be ZZZ if the entry were read from the rewritten file.
    EXPECT_EQ(std::string(entry.chunks[1].replacement.begin(), entry.chunks[1].replacement.end()), "YYY");
  }
  // A patch that is not there gives no value, and the reason comes through the status.
  Status status;
  EXPECT_FALSE(
      open_patch_copy(test::ScratchDir() / "none.patch", obfuscation_key(), system_file_system(), &status));
  EXPECT_EQ(status.code(), StatusCode::not_found);
}

// Restore puts files in place as apply does, and wants the same signature.
TEST(Signature, ScriptedRestoreOfATrustingBuildRefusesAnUnsignedPatch) {
  test::ScratchDir dir;
  const std::string original = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string patched = "01X3456789abcdefghijklmnopqrsYYYwxyz";
  // The state an apply leaves behind: the new bytes in place and the original next to them as
  // t.bin.bak.
  test::write_file(dir / "t.bin", patched);
  test::write_file(dir / "t.bin.bak", original);
  const std::string signed_bytes = fixture("signed.patch");
  test::write_file(dir / "signed.patch", signed_bytes);
  test::write_file(dir / "unsigned.patch", signed_bytes.substr(0, kTrailerStart));
  ApplyOptions options;
  options.key = std::string(obfuscation_key());
  options.trust = Trust{true, fixture_keys()};
  // The folder is given as an option here, so the current folder plays no part.
  options.dir = dir.path();
  options.patch_path = dir / "unsigned.patch";
  std::ostringstream out, err;
  EXPECT_EQ(restore_patch(options, system_file_system(), out, err), kExitFailed);
  EXPECT_EQ(err.str(), "Patch file is not signed by a trusted key.\n");
  EXPECT_EQ(test::read_file(dir / "t.bin"), patched);

  options.patch_path = dir / "signed.patch";
  EXPECT_EQ(restore_patch(options, system_file_system(), out, err), kExitDone) << err.str();
  EXPECT_EQ(test::read_file(dir / "t.bin"), original);
}

// inspect and verify treat a signature differently. inspect only reports and exits with 0
// throughout. verify turns a missing trusted signature into 1, and a key file it cannot use into 2
// with no signature line at all.
TEST(Signature, TheMakerShowsWhoSignedAndWhetherItHolds) {
  test::ScratchDir dir;
  const std::string signed_bytes = fixture("signed.patch");
  test::write_file(dir / "signed.patch", signed_bytes);
  test::write_file(dir / "unsigned.patch", signed_bytes.substr(0, kTrailerStart));
  test::write_file(dir / "signing.pub", fixture("signing.pub"));
  test::write_file(dir / "other.pub", kP384Pem);
  // at() throws if the key could not be read, where [0] would be undefined.
  const std::string id = key_id_hex(fixture_keys().at(0).id);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string signature_line;  // empty: none
  };
  // The 3 of verify comes from the missing t.bin, not from the signature. An unsigned patch is
  // mentioned only when a trusted key was given.
  const Case cases[] = {
      {{"inspect", "signed.patch"}, 0, "Signature: signed by " + id + ", not checked, no trusted key given"},
      {{"inspect", "signed.patch", "--trusted", "signing.pub"},
       0,
       "Signature: signed by " + id + ", verified"},
      {{"inspect", "unsigned.patch"}, 0, ""},
      {{"inspect", "unsigned.patch", "--trusted", "signing.pub"}, 0, "Signature: not signed"},
      {{"verify", "signed.patch", "--trusted", "signing.pub"},
       3,
       "Signature: signed by " + id + ", verified"},
      {{"verify", "unsigned.patch", "--trusted", "signing.pub"}, 1, "Signature: not signed"},
      {{"verify", "unsigned.patch"}, 3, ""},
      {{"verify", "signed.patch", "--trusted", "other.pub"}, 2, ""},
  };
  for (const Case& c : cases) {
    // With more than two arguments the third is --trusted and the fourth the key file, which goes
    // into the trace.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : ""));
    const test::RunResult result = test::run_maker(c.args, dir.path());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    const bool shown = result.out.find("Signature: ") != std::string::npos;
    EXPECT_EQ(shown, !c.signature_line.empty()) << result.out;
    if (shown) {
      // The newline in the search makes the line end there, so an addition after the expected text
      // fails the test.
      EXPECT_NE(result.out.find(c.signature_line + "\n"), std::string::npos) << result.out;
    }
  }
  // verify's status lines: t.bin is missing here, so not ready either way.
  test::write_file(dir / "t.bin", "0123456789abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(test::run_maker({"verify", "signed.patch", "--trusted", "signing.pub"}, dir.path()).out,
            "Signature: signed by " + id + ", verified\nt.bin: ready\n");
  // Now t.bin is ready, so the 1 can only come from the missing signature.
  EXPECT_EQ(test::run_maker({"verify", "unsigned.patch", "--trusted", "signing.pub"}, dir.path()).exit_code,
            1);
}

// A P-256 public key whose private key signed nothing here.
constexpr const char* kOtherP256Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAESgf7vcvHtZFf1FEkC61rI5Caaquk\n"
    "IsXVAhIaHVEAVs12+DTd/sEFG9XXD5gc3+wYGq4faiFLkQaaYIPrUCN5hA==\n"
    "-----END PUBLIC KEY-----\n";

// --trusted on the commands that change targets, and verify: a patch not
// signed by one of the keys given is refused with one line, exit code 1,
// and nothing written; several files may be given, any one's key will do.
TEST(Signature, TrustedKeysGivenToTheMakerRefuseWhatTheyDidNotSign) {
  test::ScratchDir dir;
  const std::string original = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string patched = "01X3456789abcdefghijklmnopqrsYYYwxyz";
  const std::string signed_bytes = fixture("signed.patch");
  std::string changed = signed_bytes;
  // Turns the final Y (0x59) into X (0x58), which is why the run without keys below ends in YYX.
  changed[kTrailerStart - 1] = static_cast<char>(changed[kTrailerStart - 1] ^ 1);  // a replacement byte
  test::write_file(dir / "signed.patch", signed_bytes);
  test::write_file(dir / "changed.patch", changed);
  test::write_file(dir / "unsigned.patch", signed_bytes.substr(0, kTrailerStart));
  test::write_file(dir / "signing.pub", fixture("signing.pub"));
  test::write_file(dir / "other.pub", kOtherP256Pem);
  const std::string refused = "Patch file is not signed by a trusted key.\n";
  // With two keys the one that does not fit comes first, so the search must go on after it.
  // Without --trusted the changed patch applies, since its signature is not asked for. The 5
  // belongs to a verify of files already patched, after the signature has passed.
  const struct {
    std::vector<std::string> args;
    std::string target;  // t.bin before the run
    int exit_code;
    std::string after;  // t.bin after it
  } cases[] = {
      {{"apply", "signed.patch", "--trusted", "signing.pub"}, original, 0, patched},
      {{"apply", "signed.patch", "--trusted", "other.pub", "--trusted", "signing.pub"}, original, 0, patched},
      {{"apply", "signed.patch", "--trusted", "other.pub"}, original, 1, original},
      {{"apply", "unsigned.patch", "--trusted", "signing.pub"}, original, 1, original},
      {{"apply", "changed.patch", "--trusted", "signing.pub"}, original, 1, original},
      {{"apply", "changed.patch"}, original, 0, "01X3456789abcdefghijklmnopqrsYYXwxyz"},
      {{"verify", "changed.patch", "--trusted", "signing.pub"}, original, 1, original},
      {{"verify", "signed.patch", "--trusted", "other.pub"}, patched, 1, patched},
      {{"verify", "signed.patch", "--trusted", "signing.pub"}, patched, 5, patched},
      {{"restore", "unsigned.patch", "--trusted", "signing.pub"}, patched, 1, patched},
      {{"restore", "signed.patch", "--trusted", "signing.pub"}, patched, 0, original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::write_file(dir / "t.bin", c.target);
    // Only restore needs a backup beforehand. The remove at the end of the loop clears it, or the
    // one an apply made, before the next case; it does nothing if there is none.
    if (c.args[0] == "restore") test::write_file(dir / "t.bin.bak", original);
    const test::RunResult result = test::run_maker(c.args, dir.path());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(test::read_file(dir / "t.bin"), c.after);
    // In this table 1 stands for a refused signature alone, so the message must appear for exactly
    // these cases.
    const bool untrusted = c.exit_code == 1;
    EXPECT_EQ(result.err.find(refused) != std::string::npos, untrusted) << result.err;
    // verify is left out because it prints its signature line to standard output even when it
    // refuses.
    if (untrusted && c.args[0] != "verify") {
      EXPECT_EQ(result.out, "");
    }
    std::filesystem::remove(dir / "t.bin.bak");
  }
}

}  // namespace
}  // namespace tessiver
