#include "apply/apply.h"

#include <algorithm>
#include <iostream>

#include "apply/fingerprint.h"
#include "apply/progress.h"
#include "apply/target_files.h"

namespace tessiver {

namespace {

void report_damaged(const std::string& error) {
  std::cerr << "Patch file is damaged: " << error << "." << std::endl;
}

void skip(const std::string& name, const std::string& reason) {
  std::cerr << "Skipping " << name << ": " << reason << "." << std::endl;
}

}  // namespace

long long first_misfit_chunk(const FileEntry& entry, std::uint64_t size) {
  for (std::size_t j = 0; j < entry.chunks.size(); ++j) {
    const Chunk& chunk = entry.chunks[j];
    const std::uint64_t length = chunk.replacement.size();
    if (length != 0 && (chunk.offset > size || length > size - chunk.offset)) {
      return static_cast<long long>(j);
    }
  }
  return -1;
}

void apply_file_entry(const FileEntry& entry) {
  const std::string& name = entry.target_name;
  if (std::string reason = unsafe_target_reason(name); !reason.empty()) {
    skip(name, reason);
    return;
  }

  std::optional<Bytes> loaded = load_file_bytes(name);
  if (!loaded) {
    skip(name, "it is too large to load into memory");
    return;
  }
  Bytes& content = *loaded;
  if (sha1_hex(content) != entry.expected_sha1) {
    skip(name, "SHA-1 mismatch");
    return;
  }
  if (const long long j = first_misfit_chunk(entry, content.size()); j >= 0) {
    const Chunk& chunk = entry.chunks[static_cast<std::size_t>(j)];
    skip(name, "chunk " + std::to_string(j + 1) + " (" + std::to_string(chunk.replacement.size()) +
                   " bytes at offset " + std::to_string(chunk.offset) + ") does not fit in its " +
                   std::to_string(content.size()) + " bytes");
    return;
  }

  const std::string backup = name + ".bak";
  if (std::string error = back_up_file(name, backup); !error.empty()) {
    skip(name, "could not back it up to " + backup + ": " + error);
    return;
  }

  const std::uint64_t total = entry.chunks.size();
  for (std::uint64_t j = 0; j < total; ++j) {
    const Chunk& chunk = entry.chunks[j];
    if (!chunk.replacement.empty()) {
      std::copy(chunk.replacement.begin(), chunk.replacement.end(),
                content.begin() + static_cast<std::ptrdiff_t>(chunk.offset));
    }
    draw_progress(j + 1, total);
  }
  std::cout << std::endl;

  if (std::string error = replace_file_contents(name, content); !error.empty()) {
    detach_backup(name, backup);
    std::cerr << "Could not write " << name << ": " << error << "." << std::endl;
    return;
  }
  std::cout << "Patching " << name << " complete." << std::endl;
}

void apply_all_entries(OpenPatch& patch) {
  if (std::string error = check_entries(patch); !error.empty()) {
    report_damaged(error);
    return;
  }
  for (std::uint32_t i = 0; i < patch.header.entry_count; ++i) {
    FileEntry entry = read_file_entry(patch);
    if (patch.stream.failed()) {
      report_damaged("entry " + std::to_string(i + 1) + ": " + patch.stream.error);
      return;
    }
    apply_file_entry(entry);
  }
}

}  // namespace tessiver
