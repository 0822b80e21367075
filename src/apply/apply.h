// Apply Patch: checks, backs up and patches every target of the patch file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "patchfile/patch_file.h"
#include "platform/file_system.h"

namespace tessiver {

// Where Apply Patch does its work and reports it: the folder that target
// names are resolved beneath, the console streams, and the pause after each
// chunk's progress line.
struct ApplyContext {
  Folder& root;
  std::ostream& out;
  std::ostream& err;
  std::function<void()> pause;
  // Skipping lines in the maker's words ("it is missing", "already
  // applied") rather than the menu's ("SHA-1 mismatch").
  bool scripted = false;
  // Where set, told of each chunk of the entry `name` written (`done` of
  // `total`) in place of the bar on `out`, and of each operation put in
  // place (1 of 1): a library's caller draws its own.
  std::function<void(const std::string& name, std::uint64_t done, std::uint64_t total)> progress = nullptr;
  // Where set, told as a file entry's chunks begin to be written into its
  // new file: where that writing ends, so does the entry's bar.
  std::function<void()> writing = nullptr;
};

// What Apply finds for, or does with, one entry.
enum class EntryStatus {
  ready,            // a check found it ready to patch
  applied,          // patched, the checked file kept as NAME.bak
  already_applied,  // the SHA-1 differs, but every chunk's bytes are in place
  // Found before anything was written:
  mismatch,
  missing,
  not_regular,
  unsafe_path,  // refused by its name, or a link on its way leads out
  does_not_fit,
  unreadable,
  name_too_long,  // NAME.bak would be longer than the system allows
  name_taken,     // something else has the name an operation is to make
  not_writable,   // a name it moves or removes cannot change (append-only, immutable)
  // Of restore:
  restored,          // NAME.bak, which held the original, is NAME again
  already_restored,  // no NAME.bak, and NAME is the file the patch was made for
  backup_missing,    // no NAME.bak to restore from
  backup_mismatch,   // NAME.bak is not the file the patch was made for
  backup_linked,     // NAME.bak has names outside the entry: it is left alone
  // While writing: the target is as it was, unless only the flush of its
  // folder failed after the new file was in place:
  failed,
  console_lost,  // standard output was closed; the run is to end
  // Of an all-or-nothing run that a later entry's failure undid:
  rolled_back,      // applied, then put back from its backup
  rollback_failed,  // applied, and could not be put back
  not_applied,      // after the failed entry, not tried
  // Of an operation whose new file was built: not what the patch declares,
  // or its data is damaged; nothing was put in place.
  result_mismatch,
};

struct EntryResult {
  EntryStatus status = EntryStatus::ready;
  std::string reason;  // what the console line says after "NAME: "
  // A failed entry whose new file is in place, with NAME.bak the verified
  // original: only the flush of the folder's names failed.
  bool in_place = false;
};

// The status as reports name it: "ready", "already applied", "not a regular
// file", ...
std::string_view status_name(EntryStatus status);

// Whether the status leaves the target as the patch wants it.
bool is_done(EntryStatus status);

// Whether the status is a failure while writing, rather than a refusal
// before anything was written.
bool failed_writing(EntryStatus status);

// The reason of a check's result as the maker words it: "it is missing",
// "already applied", "it is not a regular file" where the menu says "SHA-1
// mismatch" for each; otherwise `reason`, the engine's.
std::string scripted_reason(EntryStatus status, const std::string& reason);

// "1 byte", "2 bytes": `count` and `noun`, in the plural unless it is 1.
std::string count_of(std::uint64_t count, const char* noun);

// What Apply would find for `entry` beneath `root`: reads the target and
// writes nothing, prints nothing.
EntryResult check_file_entry(const FileEntry& entry, Folder& root);

// Whether the console is still there after the menu's Apply Patch.
enum class Console { kept, lost };

// Apply Patch on the engine's own streams: runs every entry (run_patch)
// through `context`, each on its own. A damaged patch file is refused with
// one line on the error stream before any target is touched. Returns
// Console::lost when standard output was lost and the run stopped. The
// menu's Apply Patch draws the same lines from the library's events.
Console apply_all_entries(OpenPatch& patch, const ApplyContext& context);

// Handles one entry: refuses an unsafe name or a target outside the root, skips a target whose SHA-1 does not
// match or whose chunks do not fit, builds the patched file beside the target under the progress bar, and
// puts it in place while the target becomes NAME.bak. Reports on the
// context's streams, and returns what it did.
EntryResult apply_file_entry(const FileEntry& entry, const ApplyContext& context);

// The steps of apply_file_entry(), for a run that flushes the new files of
// many entries together, then puts them in place, then flushes each folder
// once. Each reports on the context's streams as apply_file_entry() does.
struct BuiltEntry {
  std::unique_ptr<Folder> folder;  // the target's
  std::string leaf;
  std::unique_ptr<File> source;  // the target, locked
  FileIdentity checked;
  std::unique_ptr<File> fresh;  // the patched file, built and not yet flushed
  // Nothing was done: the target is one of those the caller holds.
  bool waits = false;
};
// Examines the entry and builds its new file beside the target, under the
// progress bar: ready, or why not (nothing was put in place). Where the
// target is the file of one of `held` (the targets of built entries, which
// hold their locks), nothing is done and `built->waits` says so.
EntryResult build_file_entry(const FileEntry& entry, const ApplyContext& context, BuiltEntry* built,
                             const std::vector<FileIdentity>& held = {});
// Once `flushed` says how the flush of `built.fresh` went: puts it in place
// with the target as NAME.bak (applied, its folder not yet flushed), or why
// not (the target as it was).
EntryResult put_built_entry(const FileEntry& entry, const ApplyContext& context, BuiltEntry& built,
                            const Status& flushed);
// Once `flushed` says how the flush of its folder went: applied, with the
// entry's closing line, or failed with the names in place.
EntryResult finish_built_entry(const FileEntry& entry, const ApplyContext& context, const Status& flushed);

// Undoes an applied entry beneath `root`: when NAME.bak has the SHA-1 the
// entry expects and no other name, it takes NAME's place in one step, with
// NAME's permission bits, owner and attributes where NAME still exists.
// Without NAME.bak, a NAME that has that SHA-1 is already restored.
// NAME is locked before NAME.bak is checked, and NAME.bak must be as checked
// when it moves. Writes nothing else, prints nothing.
EntryResult restore_file_entry(const FileEntry& entry, Folder& root);

// The index of the first chunk that does not fit in `size` bytes, if any.
std::optional<std::size_t> first_misfit_chunk(const FileEntry& entry, std::uint64_t size);

// Shared with the operations of a delta section (operations.h).

// "Skipping NAME: REASON." and "Could not write NAME: REASON." on the
// context's error stream, the name shown safely.
void skip(const ApplyContext& context, const std::string& name, const std::string& reason);
void could_not_write(const ApplyContext& context, const std::string& name, const std::string& reason);
// The same on `err`, and "Patching NAME complete." on `out`: the lines of a
// run, which the programs also draw from the library's events.
void skip(std::ostream& err, const std::string& name, const std::string& reason);
void could_not_write(std::ostream& err, const std::string& name, const std::string& reason);
void patched(std::ostream& out, const std::string& name);

// Opens the target `leaf` and takes its lock, opening it again when another
// run replaced it meanwhile. Errors: those of Folder::open, changed.
Status open_locked(Folder& folder, const std::string& leaf, std::unique_ptr<File>* file);

// Whether the locked target is still, by its identity and under its name,
// the file that was checked. Error: changed.
Status check_unchanged(Folder& folder, const std::string& leaf, File& source, const FileIdentity& checked);

// Puts the flushed new file in place of the checked target, which becomes
// `backup_leaf` in the same step where names can be swapped, or a copy
// where they cannot or the target has other names.
Status commit(Folder& folder, const std::string& leaf, const std::string& backup_leaf, File& source,
              File& fresh, const FileIdentity& checked);

}  // namespace tessiver
