#include "apply/run.h"

#include <utility>

namespace tessiver {

namespace {

bool may_go_ahead(EntryStatus status) {
  return status == EntryStatus::ready || status == EntryStatus::already_applied;
}

// Reads the next entry, or records in `report` why the patch cannot go on.
bool next_entry(OpenPatch& patch, std::uint32_t index, RunReport& report, FileEntry* entry) {
  *entry = read_file_entry(patch);
  if (!patch.stream.failed()) return true;
  report.patch =
      Status::error(StatusCode::damaged, "entry " + std::to_string(index + 1) + ": " + patch.stream.error());
  return false;
}

// Puts back, newest first, what this run applied, once entry `failed` failed.
void roll_back(OpenPatch& patch, std::uint32_t failed,
               const std::vector<std::pair<FileEntry, std::size_t>>& applied, Folder& root,
               RunReport& report) {
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    const EntryResult undone = restore_file_entry(it->first, root);
    EntryReport& line = report.entries[it->second];
    const bool restored = undone.status == EntryStatus::restored;
    line.status = restored ? EntryStatus::rolled_back : EntryStatus::rollback_failed;
    line.reason = restored ? "" : undone.reason;
  }
  for (std::uint32_t rest = failed + 1; rest < patch.header.entry_count; ++rest) {
    FileEntry entry;
    if (!next_entry(patch, rest, report, &entry)) return;
    report.entries.push_back({entry.target_name, EntryStatus::not_applied, ""});
  }
}

}  // namespace

RunReport run_patch(OpenPatch& patch, const ApplyContext& context, bool all_or_nothing) {
  RunReport report;
  if (Status checked = check_entries(patch); !checked.ok()) {
    report.patch = checked;
    return report;
  }
  const std::uint32_t count = patch.header.entry_count;
  if (all_or_nothing) {
    bool all_ready = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      FileEntry entry;
      if (!next_entry(patch, i, report, &entry)) return report;
      const EntryResult result = check_file_entry(entry, context.root);
      all_ready = all_ready && may_go_ahead(result.status);
      report.entries.push_back({entry.target_name, result.status, result.reason});
    }
    if (!all_ready) {
      report.checked_only = true;
      return report;
    }
    report.entries.clear();
    rewind_to_entries(patch);
  }

  // What this run applied, with its line in the report, to put back should a
  // later entry fail.
  std::vector<std::pair<FileEntry, std::size_t>> applied;
  for (std::uint32_t i = 0; i < count; ++i) {
    FileEntry entry;
    if (!next_entry(patch, i, report, &entry)) return report;
    const EntryResult result = apply_file_entry(entry, context);
    report.entries.push_back({entry.target_name, result.status, result.reason});
    if (result.status == EntryStatus::console_lost) {
      report.console_lost = true;
      return report;
    }
    if (!all_or_nothing || is_done(result.status)) {
      if (all_or_nothing && result.status == EntryStatus::applied) {
        applied.emplace_back(std::move(entry), report.entries.size() - 1);
      }
      continue;
    }
    // A write that failed only in flushing the folder left the new file in
    // place (`in_place`), and one whose target cannot even be read may have: it is put
    // back with the rest, or reported as not put back.
    if (result.status == EntryStatus::failed) {
      const EntryStatus now =
          result.in_place ? EntryStatus::already_applied : check_file_entry(entry, context.root).status;
      if (now == EntryStatus::already_applied || now == EntryStatus::unreadable) {
        applied.emplace_back(std::move(entry), report.entries.size() - 1);
      }
    }
    roll_back(patch, i, applied, context.root, report);
    break;
  }
  return report;
}

RunReport restore_patch_entries(OpenPatch& patch, Folder& root) {
  RunReport report;
  if (Status checked = check_entries(patch); !checked.ok()) {
    report.patch = checked;
    return report;
  }
  for (std::uint32_t i = 0; i < patch.header.entry_count; ++i) {
    FileEntry entry;
    if (!next_entry(patch, i, report, &entry)) return report;
    const EntryResult result = restore_file_entry(entry, root);
    report.entries.push_back({entry.target_name, result.status, result.reason});
  }
  return report;
}

}  // namespace tessiver
