#include "delta/differ.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace tessiver {
namespace {

// The result of `delta` applied to `source`, as docs/patch-format.md
// defines it; fails the test where a step reads outside the source or the
// streams are not used exactly.
std::string apply_steps(const RawDelta& delta, std::string_view source) {
  std::string result;
  std::size_t diff_at = 0;
  std::size_t extra_at = 0;
  std::int64_t position = 0;
  for (const DeltaStep& step : delta.steps) {
    EXPECT_GE(position, 0);
    EXPECT_LE(position + static_cast<std::int64_t>(step.diff_length),
              static_cast<std::int64_t>(source.size()));
    EXPECT_LE(diff_at + step.diff_length, delta.diff.size());
    EXPECT_LE(extra_at + step.extra_length, delta.extra.size());
    if (testing::Test::HasFailure()) return result;
    for (std::uint64_t i = 0; i < step.diff_length; ++i) {
      result += static_cast<char>(static_cast<std::uint8_t>(source[position + i]) +
                                  static_cast<std::uint8_t>(delta.diff[diff_at++]));
    }
    position += static_cast<std::int64_t>(step.diff_length);
    result.append(delta.extra, extra_at, step.extra_length);
    extra_at += step.extra_length;
    position += step.seek;
  }
  EXPECT_EQ(diff_at, delta.diff.size());
  EXPECT_EQ(extra_at, delta.extra.size());
  return result;
}

RawDelta delta_of(std::string_view old_bytes, std::string_view new_bytes, const DiffSettings& settings) {
  RawDelta delta;
  const Status status = make_delta(old_bytes, new_bytes, settings, &delta);
  EXPECT_TRUE(status.ok()) << status.message();
  return delta;
}

std::string random_bytes(std::mt19937_64& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Text-like bytes from a small alphabet, so that matches are ambiguous.
std::string text_bytes(std::mt19937_64& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = "abcde \n"[random() % 7];
  return bytes;
}

// `base` with `edits` inserts, deletes, moves and byte changes.
std::string edited(std::mt19937_64& random, std::string base, int edits) {
  for (int i = 0; i < edits && !base.empty(); ++i) {
    std::size_t at = random() % base.size();
    std::size_t length = std::min<std::size_t>(1 + random() % 4096, base.size() - at);
    switch (random() % 4) {
      case 0:
        base.insert(at, random_bytes(random, length));
        break;
      case 1:
        base.erase(at, length);
        break;
      case 2: {
        std::string moved = base.substr(at, length);
        base.erase(at, length);
        base.insert(random() % (base.size() + 1), moved);
        break;
      }
      default:
        for (std::size_t j = at; j < at + length; j += 1 + random() % 64)
          base[j] = static_cast<char>(base[j] + 1);
    }
  }
  return base;
}

std::string zstd_19(const std::string& raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  std::size_t size = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 19);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// The delta's three streams as zstd at level 19 would store them.
std::size_t encoded_size(const RawDelta& delta) {
  std::string control;
  for (const DeltaStep& step : delta.steps) {
    for (std::uint64_t field : {step.diff_length, step.extra_length, static_cast<std::uint64_t>(step.seek)}) {
      for (int i = 0; i < 8; ++i) control += static_cast<char>(field >> (8 * i));
    }
  }
  return zstd_19(control).size() + zstd_19(delta.diff).size() + zstd_19(delta.extra).size();
}

bool same(const RawDelta& a, const RawDelta& b) {
  if (a.diff != b.diff || a.extra != b.extra || a.steps.size() != b.steps.size()) return false;
  for (std::size_t i = 0; i < a.steps.size(); ++i) {
    const DeltaStep& x = a.steps[i];
    const DeltaStep& y = b.steps[i];
    if (x.diff_length != y.diff_length || x.extra_length != y.extra_length || x.seek != y.seek) return false;
  }
  return true;
}

TEST(Differ, RoundTrips) {
  std::mt19937_64 random(21);
  const std::string base = random_bytes(random, 300'000);
  const std::string text = text_bytes(random, 200'000);
  std::string in_place = base;
  for (std::size_t i = 0; i < in_place.size(); i += 997) in_place[i] = static_cast<char>(in_place[i] ^ 0x40);
  struct Case {
    const char* name;
    std::string old_bytes;
    std::string new_bytes;
    std::uint64_t whole_limit = DiffSettings{}.whole_limit;
  };
  const std::vector<Case> cases = {
      {"both empty", "", ""},
      {"old empty", "", base.substr(0, 5000)},
      {"new empty", base, ""},
      {"identical", base, base},
      {"one byte each", "a", "b"},
      {"completely different", base, random_bytes(random, 250'000)},
      {"edited", base, edited(random, base, 60)},
      {"edited text", text, edited(random, text, 60)},
      {"changed in place", base, in_place},
      {"shorter, in place", base, in_place.substr(0, 290'000)},
      {"repeated", std::string(100'000, 'x'), std::string(50'000, 'x') + "y" + std::string(80'000, 'x')},
      {"edited, in segments", base, edited(random, base, 60), 64 * 1024},
      {"longer, in segments", base, base + edited(random, base, 20), 64 * 1024},
      {"text, in segments", text, edited(random, text, 60), 16 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDelta delta =
        delta_of(c.old_bytes, c.new_bytes, {.threads = 3, .whole_limit = c.whole_limit, .piece = 50'000});
    EXPECT_TRUE(apply_steps(delta, c.old_bytes) == c.new_bytes);
  }
}

TEST(Differ, FindsWhatMovedAndKeepsTheRestSmall) {
  std::mt19937_64 random(7);
  const std::string base = random_bytes(random, 400'000);
  const std::string moved = base.substr(200'000) + base.substr(0, 200'000);
  RawDelta delta = delta_of(base, moved, {});
  EXPECT_TRUE(apply_steps(delta, base) == moved);
  EXPECT_LE(delta.extra.size(), 64u);
  EXPECT_LE(delta.steps.size(), 4u);
}

TEST(Differ, SameDeltaForAnyNumberOfThreads) {
  std::mt19937_64 random(3);
  // Many segments of the result, text-like so that matches are ambiguous.
  const std::string old_bytes = text_bytes(random, 2'000'000);
  const std::string new_bytes = edited(random, old_bytes, 300);
  const RawDelta one = delta_of(old_bytes, new_bytes, {.threads = 1, .piece = 100'000});
  EXPECT_TRUE(apply_steps(one, old_bytes) == new_bytes);
  for (unsigned threads : {2u, 5u, 16u}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(same(one, delta_of(old_bytes, new_bytes, {.threads = threads, .piece = 100'000})));
  }
  // In segments: the same delta for any number of threads and of segments
  // indexed at once.
  const DiffSettings segments{.threads = 1, .whole_limit = 300'000, .piece = 100'000};
  const RawDelta segmented = delta_of(old_bytes, new_bytes, segments);
  EXPECT_TRUE(apply_steps(segmented, old_bytes) == new_bytes);
  for (unsigned threads : {2u, 7u}) {
    for (unsigned at_once : {1u, 3u, 16u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(at_once) + " at once");
      const DiffSettings settings{
          .threads = threads, .whole_limit = 300'000, .indexes_at_once = at_once, .piece = 100'000};
      EXPECT_TRUE(same(segmented, delta_of(old_bytes, new_bytes, settings)));
    }
  }
}

// A result longer than the chunks it is routed in, on one thread and on
// several.
TEST(Differ, SameRunsForAnyNumberOfThreads) {
  std::mt19937_64 random(31);
  const std::string old_bytes = random_bytes(random, std::size_t{9} << 20);
  const std::string new_bytes = edited(random, old_bytes, 200);
  const DiffSettings one{.threads = 1, .whole_limit = 1 << 20};
  const RawDelta alone = delta_of(old_bytes, new_bytes, one);
  EXPECT_TRUE(apply_steps(alone, old_bytes) == new_bytes);
  EXPECT_TRUE(same(alone, delta_of(old_bytes, new_bytes, {.threads = 6, .whole_limit = 1 << 20})));
}

// Blocks moved from anywhere in a source matched in segments are found in
// the segment that holds them, however far they moved.
TEST(Differ, FindsMovesAcrossSegments) {
  std::mt19937_64 random(17);
  const std::string old_bytes = random_bytes(random, 1'000'000);
  // The source's end first, its start last, and a block from its middle
  // in between: every byte moved further than half a segment.
  const std::string new_bytes =
      old_bytes.substr(900'000) + old_bytes.substr(450'000, 30'000) + old_bytes.substr(0, 450'000);
  for (unsigned at_once : {1u, 4u}) {
    SCOPED_TRACE(at_once);
    const RawDelta delta =
        delta_of(old_bytes, new_bytes, {.threads = 4, .whole_limit = 64 * 1024, .indexes_at_once = at_once});
    EXPECT_TRUE(apply_steps(delta, old_bytes) == new_bytes);
    EXPECT_LE(delta.extra.size(), 1024u);
  }
}

// A source of over 4 GiB, zero pages but for bytes past the 4 GiB mark that
// the result takes: offsets and seeks past 32 bits, through the encoder and
// the applier.
TEST(Differ, MatchesPastFourGiB) {
  constexpr std::size_t size = (std::size_t{4} << 30) + (std::size_t{2} << 20);
  void* pages =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::unique_ptr<void, std::function<void(void*)>> unmap(pages, [](void* p) { munmap(p, size); });
  std::mt19937_64 random(23);
  const std::size_t at = (std::size_t{4} << 30) + 12'345;
  const std::string written = random_bytes(random, 1 << 20);
  std::memcpy(static_cast<char*>(pages) + at, written.data(), written.size());
  const std::string_view old_bytes(static_cast<const char*>(pages), size);
  const std::string new_bytes = written.substr(600'000, 200'000) + random_bytes(random, 5000) +
                                written.substr(0, 500'000) + std::string(70'000, '\0');
  // One thread: the coverage build's counters, shared by every thread,
  // slow many threads on 4 GiB to a crawl.
  const RawDelta delta =
      delta_of(old_bytes, new_bytes, {.threads = 1, .whole_limit = 8 << 20, .indexes_at_once = 2});
  EXPECT_LE(delta.extra.size(), 6000u);
  ASSERT_TRUE(apply_steps(delta, old_bytes) == new_bytes);

  std::vector<EncodedStream> streams;
  ASSERT_TRUE(encode_delta(delta, 3, &streams).ok());
  ASSERT_EQ(streams.size(), 3u);
  std::string patch;
  std::vector<StreamRef> refs;
  for (const EncodedStream& stream : streams) {
    refs.push_back({.codec = stream.codec,
                    .raw_size = stream.raw_size,
                    .offset = patch.size(),
                    .stored_size = stream.stored.size()});
    patch += stream.stored;
  }
  auto reader = [](std::string_view bytes) -> ReadAt {
    return [bytes](std::uint64_t offset, std::uint8_t* buffer, std::size_t length, std::size_t* got) {
      *got = offset >= bytes.size() ? 0 : std::min<std::size_t>(length, bytes.size() - offset);
      std::memcpy(buffer, bytes.data() + std::min<std::uint64_t>(offset, bytes.size()), *got);
      return Status{};
    };
  };
  std::string out;
  const Status applied = apply_delta(refs[0], refs[1], refs[2], reader(patch), reader(old_bytes), size,
                                     new_bytes.size(), [&](const std::uint8_t* data, std::size_t length) {
                                       out.append(reinterpret_cast<const char*>(data), length);
                                       return Status{};
                                     });
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_TRUE(out == new_bytes);
}

TEST(Differ, ReportsProgressToTheEnd) {
  std::mt19937_64 random(5);
  const std::string old_bytes = text_bytes(random, 2'500'000);
  const std::string new_bytes = edited(random, old_bytes, 50);
  std::uint64_t last = 0;
  bool rising = true;
  DiffSettings settings{.threads = 4, .piece = 300'000};
  settings.progress = [&](std::uint64_t done, std::uint64_t total) {
    rising = rising && done > last && total == new_bytes.size();
    last = done;
  };
  delta_of(old_bytes, new_bytes, settings);
  EXPECT_TRUE(rising);
  EXPECT_EQ(last, new_bytes.size());
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two builds of tests/data/delta_pair.cc whose code moved by one branch.
TEST(Differ, CommittedPairStaysSmall) {
  const std::string old_bytes = read_file(TESSIVER_PAIR_OLD);
  const std::string new_bytes = read_file(TESSIVER_PAIR_NEW);
  ASSERT_GT(old_bytes.size(), 100'000u);
  RawDelta delta = delta_of(old_bytes, new_bytes, {});
  EXPECT_TRUE(apply_steps(delta, old_bytes) == new_bytes);
  // Measured: 5,477 bytes from g++ 12 at -O2 (bsdiff's patch: 5,780).
  EXPECT_LE(encoded_size(delta), 6'500u);
}

// create with too little memory for its delta: threads of the differ or of
// the encoder are running when an allocation fails. The run says which file
// in one line and exits 1, leaving no patch behind.
TEST(Differ, CreateOutOfMemoryNamesTheFileAndWritesNothing) {
#ifdef TESSIVER_ADDRESS_SANITIZER
  GTEST_SKIP() << "a limit on address space stops AddressSanitizer itself";
#endif
  test::ScratchDir dir;
  std::mt19937_64 random(11);
  // 40 MiB each: the inputs fit in 250 MiB, their suffix array and buckets
  // (another 224 MiB) do not.
  const std::string old_bytes = random_bytes(random, std::size_t{40} << 20);
  std::string new_bytes = random_bytes(random, 3000) + old_bytes;
  new_bytes.insert(std::size_t{20} << 20, random_bytes(random, 5000));
  std::filesystem::create_directories(dir / "old");
  std::filesystem::create_directories(dir / "new");
  test::write_file(dir / "old/big.bin", old_bytes);
  test::write_file(dir / "new/big.bin", new_bytes);
  std::filesystem::create_directories(dir / "out");
  const std::string command = "ulimit -v " + std::to_string(250 * 1024) + " && exec " +
                              test::program_path("tessiver-make") + " create " + (dir / "old") + " " +
                              (dir / "new") + " -o " + (dir / "out/u.patch");
  const test::RunResult run = test::run_program({"/bin/sh", "-c", command}, {});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(dir / "new/big.bin"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("out of memory"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

}  // namespace
}  // namespace tessiver
