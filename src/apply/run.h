// Runs of a whole patch: Apply Patch over every entry, with or without
// all-or-nothing, and restore. Both front ends call these and only report
// what they return.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "apply/apply.h"
#include "patchfile/delta_section.h"

namespace tessiver {

// What a run found for, or did with, one entry.
struct EntryReport {
  std::string target_name;
  EntryStatus status = EntryStatus::ready;
  std::string reason;  // the line's text after "NAME: ", where there is one
};

struct RunReport {
  std::vector<EntryReport> entries;  // in patch order, as far as the run went
  // Not ok when the patch is damaged (code `damaged`, a message such as
  // "entry 2: ..."): the entries listed are all that were tried.
  Status patch;
  bool console_lost = false;  // standard output was closed; the run stopped
  // All or nothing: an entry was not ready, and the entries hold what their
  // checks found, nothing was tried and nothing printed.
  bool checked_only = false;
};

// Checks the entries, then reads every operation of the delta section, if
// there is one, before anything is written; the stream is left at the first
// entry.
Status read_patch(OpenPatch& patch, std::vector<Operation>* operations);

// How far a run had gone with an entry when it told of it: examined only
// (nothing was written), tried, or told again by a rollback.
enum class RunStage { examined, tried, undone };

// Told of an entry or operation when what the run did with it is known:
// `index` is its place in patch order (the file entries but the guard, then
// the operations), `entry` what the report holds for it then.
using RunEvent = std::function<void(std::size_t index, const EntryReport& entry, RunStage stage)>;

// Checks the entry structure, then applies every entry through `context` in
// turn. With `all_or_nothing`, every entry is examined first and nothing is
// applied unless each is ready or already applied; when a later entry then
// fails, the entries this run applied are put back from their backups,
// newest first ("rolled back"), and the rest are "not applied".
// `event` hears of each entry as the run goes: of every one together when
// the run ends without writing (a refusal found first), else of each as it
// is tried, in patch order; a rollback then tells again of each entry it
// put back, newest first, and of each one not tried.
RunReport run_patch(OpenPatch& patch, const ApplyContext& context, bool all_or_nothing,
                    const RunEvent& event = nullptr);

// Restores every entry of the patch beneath `root` from its NAME.bak
// (restore_file_entry), and undoes its operations from the journal of its
// runs; where the journal cannot be read, every operation fails and nothing
// is written. Prints nothing. `event` hears of each file entry as it is
// restored, in patch order, then of each operation as it is undone, newest
// first.
RunReport restore_patch_entries(OpenPatch& patch, Folder& root, const RunEvent& event = nullptr);

}  // namespace tessiver
