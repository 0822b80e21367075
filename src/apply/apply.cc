#include "apply/apply.h"

#include <iostream>

#include "apply/fingerprint.h"
#include "apply/progress.h"

namespace tessiver {

namespace {

constexpr int kMaxOpenAttempts = 100;

void skip(const ApplyContext& context, const std::string& name, const std::string& reason) {
  context.err << "Skipping " << name << ": " << reason << "." << std::endl;
}

void could_not_write(const ApplyContext& context, const std::string& name, const std::string& reason) {
  context.err << "Could not write " << name << ": " << reason << "." << std::endl;
}

Status changed() { return Status::error(StatusCode::changed, "it changed while it was being patched"); }

// Opens the target `leaf` and takes its lock. A run that held the lock may
// have replaced the file meanwhile, so the name is checked to still name the
// locked file, and opened again when it does not.
Status open_locked(Folder& folder, const std::string& leaf, std::unique_ptr<File>* file) {
  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    std::unique_ptr<File> opened;
    if (Status status = folder.open(leaf, &opened); !status.ok()) return status;
    if (Status status = opened->lock(); !status.ok()) return status;
    FileIdentity held, named;
    if (Status status = opened->identity(&held); !status.ok()) return status;
    const Status status = folder.identity_of(leaf, &named);
    if (status.ok() && named.same_file(held)) {
      *file = std::move(opened);
      return {};
    }
    if (!status.ok() && status.code() != StatusCode::not_found) return status;
  }
  return changed();
}

// Whether the locked target is still, by its identity and under its name,
// the file that was checked.
Status check_unchanged(Folder& folder, const std::string& leaf, File& source, const FileIdentity& checked) {
  FileIdentity now, named;
  if (Status status = source.identity(&now); !status.ok()) return status;
  if (Status status = folder.identity_of(leaf, &named); !status.ok()) {
    return status.code() == StatusCode::not_found ? changed() : status;
  }
  return now == checked && named.same_file(checked) ? Status() : changed();
}

// Keeps a flushed copy of the checked target as `backup_leaf`, then puts
// `fresh` in its place: for file systems that cannot swap two names, and for
// targets with other names, which must not become a backup that still
// changes with them.
Status copy_backup_then_install(Folder& folder, const std::string& leaf, const std::string& backup_leaf,
                                File& source, File& fresh, const FileIdentity& checked) {
  std::unique_ptr<File> backup;
  if (Status status = folder.create_temp(&backup); !status.ok()) return status;
  const StreamResult copied = source.stream({}, backup.get());
  if (!copied.read.ok()) return copied.read;
  if (!copied.copy.ok()) return copied.copy;
  if (Status status = backup->copy_metadata_from(source, true); !status.ok()) return status;
  if (Status status = backup->sync(); !status.ok()) return status;
  if (Status status = check_unchanged(folder, leaf, source, checked); !status.ok()) return status;
  if (Status status = folder.install(*backup, backup_leaf); !status.ok()) return status;
  return folder.install(fresh, leaf);
}

// Puts the flushed new file in place of the checked target, which becomes
// the backup in the same step where the file system can swap two names.
Status commit(Folder& folder, const std::string& leaf, const std::string& backup_leaf, File& source,
              File& fresh, const FileIdentity& checked) {
  if (Status status = check_unchanged(folder, leaf, source, checked); !status.ok()) return status;
  if (checked.links == 1) {
    const Status status = folder.replace(fresh, source, leaf, backup_leaf);
    if (status.code() != StatusCode::not_supported) return status;
  }
  return copy_backup_then_install(folder, leaf, backup_leaf, source, fresh, checked);
}

// Writes the entry's chunks into the new file under the progress bar.
// Returns false when the console is lost.
bool write_chunks(const FileEntry& entry, File& fresh, const ApplyContext& context, Status* written) {
  const std::uint64_t total = entry.chunks.size();
  for (std::uint64_t j = 0; j < total && written->ok(); ++j) {
    const Chunk& chunk = entry.chunks[j];
    if (!chunk.replacement.empty()) {
      *written = fresh.write_at(chunk.offset, chunk.replacement.data(), chunk.replacement.size());
      if (!written->ok()) break;
    }
    draw_progress(context.out, j + 1, total, context.pause);
    if (!context.out) return false;
  }
  context.out << std::endl;
  return static_cast<bool>(context.out);
}

}  // namespace

ApplyContext console_context() { return {system_file_system(), std::cout, std::cerr, pause_after_chunk}; }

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

EntryOutcome apply_file_entry(const FileEntry& entry, const ApplyContext& context) {
  const std::string& name = entry.target_name;
  if (std::string reason = unsafe_target_reason(name); !reason.empty()) {
    skip(context, name, reason);
    return EntryOutcome::skipped;
  }
  std::unique_ptr<Folder> folder;
  std::string leaf;
  Status found = context.fs.find_target(name, &folder, &leaf);
  if (found.code() == StatusCode::outside) {
    skip(context, name, found.message());
    return EntryOutcome::skipped;
  }
  std::unique_ptr<File> source;
  if (found.ok()) found = open_locked(*folder, leaf, &source);
  // What is missing, or is not a regular file, is checked as empty content
  // and never written; anything else that cannot be opened is refused.
  if (!found.ok() && found.code() != StatusCode::not_found && found.code() != StatusCode::not_regular) {
    skip(context, name, "it cannot be read: " + found.message());
    return EntryOutcome::skipped;
  }

  // The new file is built while the target is read for its fingerprint.
  Sha1 digest;
  FileIdentity checked;
  std::unique_ptr<File> fresh;
  Status made;
  StreamResult read;
  if (source) {
    if (Status status = source->identity(&checked); !status.ok()) {
      skip(context, name, "it cannot be read: " + status.message());
      return EntryOutcome::skipped;
    }
    made = folder->create_temp(&fresh);
    read = source->stream([&](const std::uint8_t* data, std::size_t size) { digest.update(data, size); },
                          fresh.get());
    if (!read.read.ok()) {
      skip(context, name, "it cannot be read: " + read.read.message());
      return EntryOutcome::skipped;
    }
  }
  if (digest.finish_hex() != entry.expected_sha1) {
    skip(context, name, "SHA-1 mismatch");
    return EntryOutcome::skipped;
  }

  const std::string backup_leaf = leaf + ".bak";
  const std::string backup = name + ".bak";
  if (!source) {
    skip(context, name, "could not back it up to " + backup + ": " + found.message());
    return EntryOutcome::skipped;
  }
  if (const long long j = first_misfit_chunk(entry, read.size); j >= 0) {
    const Chunk& chunk = entry.chunks[static_cast<std::size_t>(j)];
    skip(context, name,
         "chunk " + std::to_string(j + 1) + " (" + std::to_string(chunk.replacement.size()) +
             " bytes at offset " + std::to_string(chunk.offset) + ") does not fit in its " +
             std::to_string(read.size) + " bytes");
    return EntryOutcome::skipped;
  }
  if (!made.ok()) {
    skip(context, name, "could not back it up to " + backup + ": " + made.message());
    return EntryOutcome::skipped;
  }
  if (Status status = folder->may_write(leaf); !status.ok()) {
    could_not_write(context, name, status.message());
    return EntryOutcome::failed;
  }
  if (!read.copy.ok()) {
    could_not_write(context, name, read.copy.message());
    return EntryOutcome::failed;
  }

  Status written;
  if (!write_chunks(entry, *fresh, context, &written)) return EntryOutcome::console_lost;
  if (written.ok()) written = fresh->copy_metadata_from(*source, false);
  if (written.ok()) written = fresh->sync();
  if (written.ok()) written = commit(*folder, leaf, backup_leaf, *source, *fresh, checked);
  if (written.code() == StatusCode::changed) {
    skip(context, name, written.message());
    return EntryOutcome::failed;
  }
  if (!written.ok()) {
    could_not_write(context, name, written.message());
    return EntryOutcome::failed;
  }
  // The names are in place; a failure to flush the folder leaves them there.
  (void)folder->sync();
  context.out << "Patching " << name << " complete." << std::endl;
  return context.out ? EntryOutcome::applied : EntryOutcome::console_lost;
}

bool apply_all_entries(OpenPatch& patch, const ApplyContext& context) {
  if (std::string error = check_entries(patch); !error.empty()) {
    context.err << "Patch file is damaged: " << error << "." << std::endl;
    return true;
  }
  for (std::uint32_t i = 0; i < patch.header.entry_count; ++i) {
    FileEntry entry = read_file_entry(patch);
    if (patch.stream.failed()) {
      context.err << "Patch file is damaged: entry " << i + 1 << ": " << patch.stream.error << "."
                  << std::endl;
      return true;
    }
    if (apply_file_entry(entry, context) == EntryOutcome::console_lost) return false;
  }
  return true;
}

bool apply_all_entries(OpenPatch& patch) { return apply_all_entries(patch, console_context()); }

}  // namespace tessiver
