// Writes the demo's patch file from the plain inputs in examples/demo:
// greeting.txt and greeting-new.txt (same length), version.txt, url.txt and
// notes.txt. Usage: make_demo_patch DEMO_FOLDER OUT.patch
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "apply/fingerprint.h"
#include "patchfile/patch_file.h"

namespace {

// Drops one trailing newline, so that a line of text such as "1.0\n" gives "1.0".
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessiver;
  if (argc != 3) {
    std::cerr << "usage: make_demo_patch DEMO_FOLDER OUT.patch" << std::endl;
    return 2;
  }
  const std::string folder = argv[1];
  // An unreadable file counts as empty, which the check below turns into an error.
  const Bytes old_bytes = load_file_bytes(folder + "/greeting.txt").value_or(Bytes{});
  const Bytes new_bytes = load_file_bytes(folder + "/greeting-new.txt").value_or(Bytes{});
  if (old_bytes.empty() || old_bytes.size() != new_bytes.size()) {
    std::cerr << "make_demo_patch: greeting.txt and greeting-new.txt must have the same length"
              << std::endl;
    return 1;
  }

  FileEntry entry;
  entry.target_name = "greeting.txt";
  // The sum is of the old bytes: it names the file the patch is made for, not the result.
  entry.expected_sha1 = sha1_hex(old_bytes);
  // Each run of differing bytes becomes one chunk at its offset, and equal bytes are left out:
  // "abcdef" against "abXYeZ" gives "XY" at 2 and "Z" at 5. One index serves both files, which is
  // why their lengths must match.
  for (std::size_t i = 0; i < old_bytes.size();) {
    if (old_bytes[i] == new_bytes[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < old_bytes.size() && old_bytes[end] != new_bytes[end]) ++end;
    entry.chunks.push_back(Chunk{i, {}, Bytes(new_bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                               new_bytes.begin() + static_cast<std::ptrdiff_t>(end))});
    i = end;
  }

  PatchHeader header;
  header.update_url = read_text(folder + "/url.txt");
  header.version = read_text(folder + "/version.txt");
  header.whats_new = read_text(folder + "/notes.txt");
  std::ofstream out(argv[2], std::ios::binary);
  out << encode_patch(header, {entry}, obfuscation_key());
  // Flushing here brings out a failed open or write before the program reports success.
  if (!out.flush()) {
    std::cerr << "make_demo_patch: could not write " << argv[2] << std::endl;
    return 1;
  }
  return 0;
}
