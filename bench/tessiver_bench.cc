// Throughput of the hot paths: the SHA-1 fingerprint, the patch reader and
// the maker's comparison. bench/compare.sh runs the whole programs against
// standard tools.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "crypto/digest.h"
#include "make/diff.h"
#include "patchfile/patch_file.h"

namespace tessiver {
namespace {

// A fixed seed gives the same bytes on each run, so that results compare. Whole 8-byte words are
// written: of 20 bytes the last 4 would keep their initial value, but the sizes used here are
// multiples of 8.
Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  Bytes bytes(size);
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

void BM_Sha1(benchmark::State& state) {
  const Bytes content = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
  // DoNotOptimize keeps the compiler from dropping a hash whose result is not used.
  for (auto _ : state) benchmark::DoNotOptimize(sha1_hex(content));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha1)->Arg(1 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

// A patch of `entries` entries, each with four 64-byte chunks.
std::string many_entries(int entries) {
  std::vector<FileEntry> list;
  const Bytes bytes = random_bytes(64, 2);
  for (int i = 0; i < entries; ++i) {
    FileEntry entry{"folder/file-" + std::to_string(i) + ".bin", std::string(40, 'a'), {}};
    // The chunks start at 0, 4096, 8192 and 12288, well apart for 64 bytes each.
    for (int j = 0; j < 4; ++j) entry.chunks.push_back({static_cast<std::uint64_t>(j) * 4096, {}, bytes});
    list.push_back(std::move(entry));
  }
  return encode_patch({"http://h/u", "1.0", "notes", 0}, list, obfuscation_key());
}

void BM_ReadEntries(benchmark::State& state) {
  const std::string bytes = many_entries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Reading moves the patch's stream on, so each iteration opens a new one; the copy of the
    // bytes and the opening are thus part of the time measured.
    OpenPatch patch =
        open_patch_stream(std::make_unique<std::istringstream>(bytes), bytes.size(), obfuscation_key());
    benchmark::DoNotOptimize(check_entries(patch));
    for (std::uint32_t i = 0; i < patch.header.entry_count; ++i)
      benchmark::DoNotOptimize(read_file_entry(patch));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadEntries)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DiffFiles(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tessiver-bench-diff";
  std::filesystem::create_directories(dir);
  Bytes content = random_bytes(size, 3);
  // Both files are made before the timed loop. The temporary stream is closed at the end of the
  // statement, so the file is complete before it is read.
  std::ofstream(dir / "old", std::ios::binary).write(reinterpret_cast<const char*>(content.data()), size);
  // Three single-byte changes; for 256 MiB they fall at 38347922, 134217728 and 268435356. The
  // last needs a size of at least 100, as the subtraction is unsigned.
  for (std::size_t at : {size / 7, size / 2, size - 100}) content[at] ^= 0xff;
  std::ofstream(dir / "new", std::ios::binary).write(reinterpret_cast<const char*>(content.data()), size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        diff_files((dir / "old").string(), (dir / "new").string(), DiffOptions{}, false, {}));
  }
  // Counts the size of one file, though two are compared.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiffFiles)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessiver

BENCHMARK_MAIN();
