// The header, entry, delta section and signature trailer readers on
// arbitrary bytes: they must stop cleanly, a file whose entries all check out
// must read in full, every stream of the delta section lies inside it (in
// format 3, every payload inside the payloads after the head), and a trailer
// is only ever the file's last 108 bytes, or in format 3 the 108 after the
// head.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <vector>

#include "patchfile/delta_section.h"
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
    std::optional<DeltaSection> section;
    const Status found = find_delta_section(patch, &section);
    if (patch.stream.failed() || patch.stream.position != patch.entries_start) __builtin_trap();
    const bool forward = section && section->version >= kForwardFormatVersion;
    if (section) {
      if (!found.ok() || section->end > size || section->first_operation > section->end) __builtin_trap();
      if (forward && (section->payloads_start != section->end + section->trailer_length ||
                      section->payloads_end != size))
        __builtin_trap();
      OperationReader reader(patch, *section);
      Operation operation;
      std::uint32_t read = 0;
      for (; reader.next(&operation); ++read) {
        for (const StreamRef& stream : operation.streams) {
          if (forward ? !stream.framed || stream.offset < section->payloads_start ||
                            stream.offset > section->payloads_end ||
                            stream.payload_size > section->payloads_end - stream.offset
                      : stream.offset < section->first_operation || stream.offset > section->end ||
                            stream.stored_size > section->end - stream.offset) {
            __builtin_trap();
          }
        }
      }
      if (!reader.status().ok() || read != section->operation_count ||
          reader.position() != section->end - (forward ? 4 : 0)) {
        __builtin_trap();
      }
      rewind_to_entries(patch);
    }
    const TrailerRead trailer = read_trailer(patch);
    if (!found.ok() && trailer.state != TrailerRead::damaged) __builtin_trap();
    const std::uint64_t after =
        forward ? section->trailer_length : size - (section ? section->end : patch.entries_end);
    if (found.ok() && (trailer.state == TrailerRead::none) != (after == 0)) __builtin_trap();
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

  // The same bytes as standard input gives them: a format 3 patch is read
  // as it arrives, its head kept and read again as often as the readers
  // need, and its payloads then read once in order, as far as the bytes go;
  // anything else is copied whole.
  std::istringstream piped(std::string(reinterpret_cast<const char*>(data), size));
  Status copied;
  std::optional<OpenPatch> arriving =
      open_patch_input(piped, obfuscation_key(), system_file_system(), &copied);
  if (arriving && arriving->stream.open_ended) {
    std::optional<DeltaSection> section;
    if (!check_entries(*arriving).ok() || !find_delta_section(*arriving, &section).ok() || !section ||
        section->version < kForwardFormatVersion) {
      __builtin_trap();
    }
    OperationReader reader(*arriving, *section);
    std::vector<Operation> operations;
    for (Operation operation; reader.next(&operation);) operations.push_back(operation);
    std::istream& in = *arriving->stream.in;
    for (const Operation& operation : operations) {
      if (operation.streams.empty()) continue;
      std::string payload(static_cast<std::size_t>(std::min<std::uint64_t>(operation.payload_size, 1 << 16)),
                          '\0');
      in.clear();
      in.seekg(static_cast<std::streamoff>(operation.streams[0].offset));
      in.read(payload.data(), static_cast<std::streamsize>(payload.size()));
      // What arrives is the input's own bytes at that place.
      const auto got = static_cast<std::size_t>(in.gcount());
      const std::uint64_t at = operation.streams[0].offset;
      if (got != 0 && (at > size || got > size - at ||
                       payload.compare(0, got, reinterpret_cast<const char*>(data) + at, got) != 0))
        __builtin_trap();
    }
  }
  return 0;
}
