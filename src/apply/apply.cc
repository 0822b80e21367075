#include "apply/apply.h"

#include <algorithm>
#include <vector>

#include "apply/progress.h"
#include "apply/run.h"
#include "crypto/digest.h"
#include "patchfile/delta_section.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace {

constexpr int kMaxOpenAttempts = 100;

// The SHA-1 of the whole of `file` in hex; empty when it cannot be read.
std::string sha1_of_file(File& file) {
  Sha1 digest;
  const StreamResult read =
      file.stream([&](const std::uint8_t* data, std::size_t size) { digest.update(data, size); }, nullptr);
  Sha1Digest sum;
  if (!read.read.ok() || !digest.finish(&sum).ok()) return "";
  return to_hex(sum);
}

Status changed() { return Status::error(StatusCode::changed, "it changed while it was being patched"); }

// Chunks in increasing order with less than a block of the file system
// between them are written together, the bytes between read back from the
// new file: one write for the lot, each written block dirtied once anyway.
constexpr std::uint64_t kJoinGap = 4096;
constexpr std::uint64_t kJoinSpan = std::uint64_t{1} << 20;

// One past the last chunk written together with chunk `first`.
std::size_t joined_end(const FileEntry& entry, std::size_t first) {
  const std::uint64_t start = entry.chunks[first].offset;
  std::uint64_t end = start + entry.chunks[first].replacement.size();
  std::size_t j = first + 1;
  for (; j < entry.chunks.size(); ++j) {
    const Chunk& chunk = entry.chunks[j];
    if (chunk.replacement.empty()) continue;
    if (chunk.offset < end || chunk.offset - end >= kJoinGap ||
        chunk.offset + chunk.replacement.size() - start > kJoinSpan) {
      break;
    }
    end = chunk.offset + chunk.replacement.size();
  }
  return j;
}

// Writes chunks [first, last) into the new file.
Status write_joined(const FileEntry& entry, std::size_t first, std::size_t last, File& fresh,
                    std::vector<std::uint8_t>& joined) {
  const std::uint64_t start = entry.chunks[first].offset;
  std::uint64_t end = start;
  for (std::size_t j = first; j < last; ++j) {
    const Chunk& chunk = entry.chunks[j];
    if (!chunk.replacement.empty()) end = chunk.offset + chunk.replacement.size();
  }
  if (end == start) return {};
  std::size_t got = 0;
  if (last - first > 1) {
    joined.resize(end - start);
    if (Status read = fresh.read_at(start, joined.data(), joined.size(), &got); !read.ok()) return read;
  }
  if (last - first > 1 && got == joined.size()) {
    for (std::size_t j = first; j < last; ++j) {
      const Chunk& chunk = entry.chunks[j];
      std::copy(chunk.replacement.begin(), chunk.replacement.end(),
                joined.begin() + static_cast<std::ptrdiff_t>(chunk.offset - start));
    }
    return fresh.write_at(start, joined.data(), joined.size());
  }
  for (std::size_t j = first; j < last; ++j) {
    const Chunk& chunk = entry.chunks[j];
    if (chunk.replacement.empty()) continue;
    if (Status status = fresh.write_at(chunk.offset, chunk.replacement.data(), chunk.replacement.size());
        !status.ok()) {
      return status;
    }
  }
  return {};
}

// Writes the entry's chunks into the new file under the progress bar; a
// failed write stops it, in `written`.
Console write_chunks(const FileEntry& entry, File& fresh, const ApplyContext& context, Status* written) {
  const std::uint64_t total = entry.chunks.size();
  if (context.writing) context.writing();
  std::vector<std::uint8_t> joined;
  for (std::size_t j = 0; j < total;) {
    const std::size_t last = joined_end(entry, j);
    *written = write_joined(entry, j, last, fresh, joined);
    if (!written->ok()) break;
    for (; j < last; ++j) {
      if (context.progress) {
        context.progress(entry.target_name, j + 1, total);
      } else {
        draw_progress(context.out, j + 1, total, context.pause);
      }
      if (!context.out) return Console::lost;
    }
  }
  context.out << std::endl;
  return context.out ? Console::kept : Console::lost;
}

// Whether every chunk of `entry` that has bytes finds them in `target`, and
// there is at least one.
bool chunks_in_place(const FileEntry& entry, File& target, std::uint64_t size) {
  if (first_misfit_chunk(entry, size)) return false;
  bool any = false;
  std::vector<std::uint8_t> found;
  for (const Chunk& chunk : entry.chunks) {
    if (chunk.replacement.empty()) continue;
    any = true;
    found.resize(chunk.replacement.size());
    std::size_t got = 0;
    if (!target.read_at(chunk.offset, found.data(), found.size(), &got).ok() || got != found.size() ||
        !std::equal(found.begin(), found.end(), chunk.replacement.begin())) {
      return false;
    }
  }
  return any;
}

// The target of one entry as far as it has been examined.
struct Target {
  std::unique_ptr<Folder> folder;
  std::string leaf;
  std::unique_ptr<File> source;  // opened and locked
  FileIdentity checked;          // the source when its fingerprint was taken
  std::uint64_t size = 0;
  std::unique_ptr<File> fresh;  // the copy being built, when asked for
  Status writable;              // whether the target may be written and replaced
  Status made;                  // of `fresh`
  Status copied;                // into `fresh`
};

// Everything Apply decides before it writes: the name, where it leads, the
// fingerprint, whether the chunks fit, whether the backup's name can be
// made. With `build`, the new file is copied from the target in the same
// pass. Returns `ready` or why not.
// `held`: targets the caller holds locked, whose lock this run would wait
// for forever; one of them found at the name sets `*waits` and ends the
// examination there, as ready.
EntryResult examine(const FileEntry& entry, Folder& root, bool build, Target& target,
                    const std::vector<FileIdentity>* held = nullptr, bool* waits = nullptr) {
  const std::string& name = entry.target_name;
  if (const Status safe = check_target_name(name); !safe.ok())
    return {EntryStatus::unsafe_path, safe.message()};
  Status found = root.find_target(name, &target.folder, &target.leaf);
  if (found.code() == StatusCode::outside) return {EntryStatus::unsafe_path, found.message()};
  // A check only reads, and a run never writes into the file it replaces:
  // only a run that builds takes the lock, and waits for another's.
  if (found.ok() && build && held != nullptr && !held->empty()) {
    FileIdentity named;
    if (target.folder->identity_of(target.leaf, &named).ok() &&
        std::any_of(held->begin(), held->end(),
                    [&](const FileIdentity& one) { return one.same_file(named); })) {
      *waits = true;
      return {EntryStatus::ready, ""};
    }
  }
  if (found.ok() && build) found = open_locked(*target.folder, target.leaf, &target.source);
  if (found.ok() && !build) found = target.folder->open(target.leaf, &target.source);
  const Status backup_named = target.folder ? target.folder->may_name(target.leaf + ".bak") : Status();
  // What is missing, or is not a regular file, is checked as empty content
  // and never written; anything else that cannot be opened is refused.
  if (!found.ok() && found.code() != StatusCode::not_found && found.code() != StatusCode::not_regular) {
    return {EntryStatus::unreadable, "it cannot be read: " + found.message()};
  }

  Sha1 digest;
  if (target.source) {
    if (Status status = target.source->identity(&target.checked); !status.ok()) {
      return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
    }
    // Nothing is made where the target's name cannot be replaced, or where
    // its backup's name does not fit.
    if (build) target.writable = target.folder->may_write(target.leaf);
    if (build && backup_named.ok() && target.writable.code() != StatusCode::not_supported) {
      target.made = target.folder->create_temp(&target.fresh);
    }
    const StreamResult read = target.source->stream(
        [&](const std::uint8_t* data, std::size_t size) { digest.update(data, size); }, target.fresh.get());
    if (!read.read.ok()) return {EntryStatus::unreadable, "it cannot be read: " + read.read.message()};
    target.size = read.size;
    target.copied = read.copy;
  }
  const EntryStatus absent =
      found.code() == StatusCode::not_regular ? EntryStatus::not_regular : EntryStatus::missing;
  if (Sha1Digest sum; !digest.finish(&sum).ok() || to_hex(sum) != entry.expected_sha1) {
    EntryStatus status = EntryStatus::mismatch;
    if (!target.source) {
      status = absent;
    } else if (chunks_in_place(entry, *target.source, target.size)) {
      status = EntryStatus::already_applied;
    }
    return {status, "SHA-1 mismatch"};
  }
  if (!target.source) return {absent, "could not back it up to " + name + ".bak: " + found.message()};
  if (const std::optional<std::size_t> j = first_misfit_chunk(entry, target.size)) {
    const Chunk& chunk = entry.chunks[*j];
    return {EntryStatus::does_not_fit, "chunk " + std::to_string(*j + 1) + " (" +
                                           count_of(chunk.replacement.size(), "byte") + " at offset " +
                                           std::to_string(chunk.offset) + ") does not fit in its " +
                                           count_of(target.size, "byte")};
  }
  if (!backup_named.ok()) {
    return {EntryStatus::name_too_long, "its backup name " + name + ".bak is longer than this system allows"};
  }
  return {EntryStatus::ready, ""};
}

EntryResult write_failure(const ApplyContext& context, const std::string& name, const Status& status) {
  if (status.code() == StatusCode::changed) {
    const std::string reason = changed().message();
    skip(context, name, reason);
    return {EntryStatus::failed, reason};
  }
  could_not_write(context, name, status.message());
  return {EntryStatus::failed, status.message()};
}

}  // namespace

// Target names come from the patch file, and reasons may quote them: on a
// terminal they are shown with the bytes that would act on it escaped.
void skip(std::ostream& err, const std::string& name, const std::string& reason) {
  err << "Skipping " << shown_text(name, err) << ": " << shown_text(reason, err) << "." << std::endl;
}

void could_not_write(std::ostream& err, const std::string& name, const std::string& reason) {
  err << "Could not write " << shown_text(name, err) << ": " << reason << "." << std::endl;
}

void patched(std::ostream& out, const std::string& name) {
  out << "Patching " << shown_text(name, out) << " complete." << std::endl;
}

void skip(const ApplyContext& context, const std::string& name, const std::string& reason) {
  skip(context.err, name, reason);
}

void could_not_write(const ApplyContext& context, const std::string& name, const std::string& reason) {
  could_not_write(context.err, name, reason);
}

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
    Status status = folder.identity_of(leaf, &named);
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

namespace {

// A flushed copy of the checked target, without its privileges, for a
// backup that must not be the target itself.
Status copy_for_backup(Folder& folder, const std::string& leaf, File& source, const FileIdentity& checked,
                       std::unique_ptr<File>* backup) {
  if (Status status = folder.create_temp(backup); !status.ok()) return status;
  const StreamResult copied = source.stream({}, backup->get());
  if (!copied.read.ok()) return copied.read;
  if (!copied.copy.ok()) return copied.copy;
  if (Status status = (*backup)->copy_metadata_from(source, true); !status.ok()) return status;
  if (Status status = (*backup)->sync(); !status.ok()) return status;
  return check_unchanged(folder, leaf, source, checked);
}

}  // namespace

// Puts the flushed new file in place of the checked target, which becomes
// the backup in the same step where the file system can swap two names.
// Where it cannot, or the target has other names (which would go on
// changing a backup that is the target itself), the backup is a copy.
Status commit(Folder& folder, const std::string& leaf, const std::string& backup_leaf, File& source,
              File& fresh, const FileIdentity& checked) {
  if (Status status = check_unchanged(folder, leaf, source, checked); !status.ok()) return status;
  if (checked.links == 1) {
    Status status = folder.replace(fresh, source, checked, leaf, backup_leaf, nullptr);
    if (status.code() != StatusCode::not_supported) return status;
  }
  std::unique_ptr<File> backup;
  if (Status status = copy_for_backup(folder, leaf, source, checked, &backup); !status.ok()) return status;
  return folder.replace(fresh, source, checked, leaf, backup_leaf, backup.get());
}

std::string_view status_name(EntryStatus status) {
  switch (status) {
    case EntryStatus::ready:
      return "ready";
    case EntryStatus::applied:
      return "applied";
    case EntryStatus::already_applied:
      return "already applied";
    case EntryStatus::mismatch:
      return "mismatch";
    case EntryStatus::missing:
      return "missing";
    case EntryStatus::not_regular:
      return "not a regular file";
    case EntryStatus::unsafe_path:
      return "unsafe path";
    case EntryStatus::does_not_fit:
      return "does not fit";
    case EntryStatus::unreadable:
      return "cannot be read";
    case EntryStatus::name_too_long:
      return "name too long";
    case EntryStatus::restored:
      return "restored";
    case EntryStatus::already_restored:
      return "already restored";
    case EntryStatus::backup_missing:
      return "backup missing";
    case EntryStatus::backup_mismatch:
      return "backup mismatch";
    case EntryStatus::backup_linked:
      return "backup has other names";
    case EntryStatus::failed:
      return "failed";
    case EntryStatus::console_lost:
      return "output lost";
    case EntryStatus::rolled_back:
      return "rolled back";
    case EntryStatus::rollback_failed:
      return "rollback failed";
    case EntryStatus::not_applied:
      return "not applied";
    case EntryStatus::name_taken:
      return "name taken";
    case EntryStatus::not_writable:
      return "cannot be written";
    case EntryStatus::result_mismatch:
      return "result mismatch";
  }
  return "failed";
}

std::string count_of(std::uint64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

bool failed_writing(EntryStatus status) {
  return status == EntryStatus::failed || status == EntryStatus::console_lost ||
         status == EntryStatus::rollback_failed;
}

bool is_done(EntryStatus status) {
  return status == EntryStatus::applied || status == EntryStatus::already_applied ||
         status == EntryStatus::restored || status == EntryStatus::already_restored;
}

std::string scripted_reason(EntryStatus status, const std::string& reason) {
  switch (status) {
    case EntryStatus::missing:
      return "it is missing";
    case EntryStatus::already_applied:
      return "already applied";
    case EntryStatus::not_regular:
      return "it is not a regular file";
    default:
      return reason;
  }
}

std::optional<std::size_t> first_misfit_chunk(const FileEntry& entry, std::uint64_t size) {
  for (std::size_t j = 0; j < entry.chunks.size(); ++j) {
    const Chunk& chunk = entry.chunks[j];
    const std::uint64_t length = chunk.replacement.size();
    if (length != 0 && (chunk.offset > size || length > size - chunk.offset)) {
      return j;
    }
  }
  return std::nullopt;
}

EntryResult check_file_entry(const FileEntry& entry, Folder& root) {
  Target target;
  return examine(entry, root, false, target);
}

EntryResult build_file_entry(const FileEntry& entry, const ApplyContext& context, BuiltEntry* built,
                             const std::vector<FileIdentity>& held) {
  const std::string& name = entry.target_name;
  Target target;
  EntryResult examined = examine(entry, context.root, true, target, &held, &built->waits);
  if (built->waits) return examined;
  if (context.scripted) examined.reason = scripted_reason(examined.status, examined.reason);
  if (examined.status != EntryStatus::ready) {
    skip(context, name, examined.reason);
    return examined;
  }
  if (!target.made.ok()) {
    const std::string reason = "could not back it up to " + name + ".bak: " + target.made.message();
    skip(context, name, reason);
    return {EntryStatus::failed, reason};
  }
  if (!target.writable.ok()) return write_failure(context, name, target.writable);
  if (!target.copied.ok()) return write_failure(context, name, target.copied);

  File& fresh = *target.fresh;
  Status written;
  if (write_chunks(entry, fresh, context, &written) == Console::lost)
    return {EntryStatus::console_lost, "output lost"};
  if (written.ok()) written = fresh.copy_metadata_from(*target.source, false);
  if (!written.ok()) return write_failure(context, name, written);
  built->folder = std::move(target.folder);
  built->leaf = std::move(target.leaf);
  built->source = std::move(target.source);
  built->checked = target.checked;
  built->fresh = std::move(target.fresh);
  return {EntryStatus::ready, ""};
}

EntryResult put_built_entry(const FileEntry& entry, const ApplyContext& context, BuiltEntry& built,
                            const Status& flushed) {
  Status written = flushed;
  if (written.ok())
    written =
        commit(*built.folder, built.leaf, built.leaf + ".bak", *built.source, *built.fresh, built.checked);
  if (!written.ok()) return write_failure(context, entry.target_name, written);
  return {EntryStatus::applied, ""};
}

EntryResult finish_built_entry(const FileEntry& entry, const ApplyContext& context, const Status& flushed) {
  const std::string& name = entry.target_name;
  // Until the folder is flushed, the new names may not outlive a crash: a
  // failed flush is a failed entry, though the names are in place.
  if (!flushed.ok()) {
    EntryResult failed = write_failure(context, name, flushed);
    failed.in_place = true;
    return failed;
  }
  patched(context.out, name);
  if (!context.out) return {EntryStatus::console_lost, "output lost"};
  return {EntryStatus::applied, ""};
}

EntryResult apply_file_entry(const FileEntry& entry, const ApplyContext& context) {
  BuiltEntry built;
  EntryResult result = build_file_entry(entry, context, &built);
  if (result.status != EntryStatus::ready) return result;
  EntryResult put = put_built_entry(entry, context, built, built.fresh->sync());
  if (put.status != EntryStatus::applied) return put;
  return finish_built_entry(entry, context, built.folder->sync());
}

EntryResult restore_file_entry(const FileEntry& entry, Folder& root) {
  const std::string& name = entry.target_name;
  if (const Status safe = check_target_name(name); !safe.ok())
    return {EntryStatus::unsafe_path, safe.message()};
  std::unique_ptr<Folder> folder;
  std::string leaf;
  if (Status found = root.find_target(name, &folder, &leaf); !found.ok()) {
    if (found.code() == StatusCode::outside) return {EntryStatus::unsafe_path, found.message()};
    return {EntryStatus::backup_missing, "there is no " + name + ".bak to restore it from"};
  }
  const std::string backup_leaf = leaf + ".bak";
  // NAME is locked first, so that no other run works on the entry from the
  // moment NAME.bak is checked until it is NAME.
  std::unique_ptr<File> current;
  Status status = open_locked(*folder, leaf, &current);
  if (status.code() == StatusCode::not_found) status = {};
  std::unique_ptr<File> backup;
  if (Status opened = open_locked(*folder, backup_leaf, &backup); !opened.ok()) {
    if (opened.code() != StatusCode::not_found) {
      return {EntryStatus::unreadable, "it cannot be read: " + opened.message()};
    }
    // A second restore finds NAME as the backup held it.
    if (status.ok() && current && sha1_of_file(*current) == entry.expected_sha1) {
      return {EntryStatus::already_restored, ""};
    }
    return {EntryStatus::backup_missing, "there is no " + name + ".bak to restore it from"};
  }
  Sha1 digest;
  FileIdentity checked;
  Status read = backup->identity(&checked);
  if (read.ok() && checked.links > 1) {
    return {EntryStatus::backup_linked, name + ".bak has other names"};
  }
  if (read.ok()) {
    read =
        backup
            ->stream([&](const std::uint8_t* data, std::size_t size) { digest.update(data, size); }, nullptr)
            .read;
  }
  if (!read.ok()) return {EntryStatus::unreadable, "it cannot be read: " + read.message()};
  if (Sha1Digest sum; !digest.finish(&sum).ok() || to_hex(sum) != entry.expected_sha1) {
    return {EntryStatus::backup_mismatch, name + ".bak is not the file this patch was made for"};
  }
  // Checked before its metadata is touched, which moves its status change
  // time and nothing else; move() then wants it exactly as it is after.
  if (status.ok()) status = check_unchanged(*folder, backup_leaf, *backup, checked);

  // The backup lost its privilege bits: the patched file still has the
  // target's own. They are flushed before the rename they are to arrive with.
  FileIdentity ready = checked;
  bool privileged = false;  // the backup may hold the target's privileges
  if (status.ok() && current) {
    privileged = true;
    status = backup->copy_metadata_from(*current, false);
    if (status.ok()) status = backup->sync();
    if (status.ok()) status = backup->identity(&ready);
    if (status.ok()) {
      FileIdentity expected = checked;
      expected.changed_ns = ready.changed_ns;
      if (ready != expected) status = changed();
    }
  }
  // Windows replaces no name that is held open.
  current.reset();
  if (status.ok()) status = folder->move(*backup, ready, backup_leaf, leaf);
  // A backup that stays one gives up the privileges it took.
  if (!status.ok() && privileged && open_locked(*folder, leaf, &current).ok()) {
    (void)backup->copy_metadata_from(*current, true);
  }
  if (status.ok()) status = folder->sync();
  if (!status.ok()) return {EntryStatus::failed, status.message()};
  return {EntryStatus::restored, ""};
}

Console apply_all_entries(OpenPatch& patch, const ApplyContext& context) {
  const RunReport report = run_patch(patch, context, false);
  // A delta section of a newer format says so in its own line.
  if (!report.patch.ok()) context.err << delta_section_message(report.patch) << std::endl;
  return report.console_lost ? Console::lost : Console::kept;
}

}  // namespace tessiver
