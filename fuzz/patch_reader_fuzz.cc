// The header and entry readers on arbitrary bytes: they must stop cleanly,
// and a file whose entries all check out must read in full.
#include <cstdint>
#include <sstream>

#include "patchfile/patch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessiver;
  OpenPatch patch;
  patch.stream = make_patch_stream(
      std::make_unique<std::istringstream>(std::string(reinterpret_cast<const char*>(data), size)), size);
  patch.key = std::string(obfuscation_key());
  patch.header = read_patch_header(patch.stream, patch.key);
  if (patch.stream.failed()) return 0;
  patch.entries_start = patch.stream.position;
  const bool whole = check_entries(patch).empty();
  for (std::uint32_t i = 0; i < patch.header.entry_count && !patch.stream.failed(); ++i) {
    read_file_entry(patch);
  }
  if (whole && patch.stream.failed()) __builtin_trap();
  if (patch.stream.position > size) __builtin_trap();
  return 0;
}
