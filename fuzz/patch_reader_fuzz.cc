// The header, entry and signature trailer readers on arbitrary bytes: they
// must stop cleanly, a file whose entries all check out must read in full,
// and a trailer is only ever the file's last 108 bytes.
#include <cstdint>
#include <sstream>

#include "patchfile/patch_file.h"
#include "patchfile/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessiver;
  if (parse_trailer(data, size).state == TrailerRead::present && size != kTrailerBytes) __builtin_trap();
  OpenPatch patch = open_patch_stream(
      std::make_unique<std::istringstream>(std::string(reinterpret_cast<const char*>(data), size)), size,
      obfuscation_key());
  if (patch.stream.failed()) return 0;
  const bool whole = check_entries(patch).ok();
  if (whole) {
    const TrailerRead trailer = read_trailer(patch);
    const std::uint64_t after = size - patch.entries_end;
    if ((trailer.state == TrailerRead::none) != (after == 0)) __builtin_trap();
    if (trailer.state == TrailerRead::present && after != kTrailerBytes) __builtin_trap();
    // No key is given, so nothing verifies, and the check leaves the stream
    // at the first entry.
    if (check_signature(patch, {}).status == SignatureStatus::verified) __builtin_trap();
    if (patch.stream.failed() || patch.stream.position != patch.entries_start) __builtin_trap();
  }
  for (std::uint32_t i = 0; i < patch.header.entry_count && !patch.stream.failed(); ++i) {
    read_file_entry(patch);
  }
  if (whole && patch.stream.failed()) __builtin_trap();
  if (patch.stream.position > size) __builtin_trap();
  return 0;
}
