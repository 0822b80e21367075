// Add: a new file built from the patch's stream, put in place only where
// its name is free.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

// Looks first at what earlier operations of the plan leave at the name, and reads the tree only
// when they say nothing of it. An add has no source, hence the null passed to both planned_file
// and inspect.
EntryResult examine(const Operation& op, OpenPatch& patch, const Examining& scene, Examined* found) {
  std::optional<PlannedName> planned;
  Status located = seen_in_plan(scene, op.path, &planned);
  if (located.ok() && planned) {
    found->found = planned_file(*planned, op.result, nullptr);
  } else if (located.ok()) {
    located = locate(scene.root, op.path, false, &found->place);
  }
  // A name that is not found is no error here: it falls through to the content check as a free
  // name, and commit_add locates it again.
  if (!located.ok() && located.code() != StatusCode::not_found) return not_located(located);
  if (located.ok() && !planned) {
    if (Status status = inspect(*found->place.folder, found->place.leaf, op.result, nullptr, false,
                                &found->held, &found->found);
        !status.ok()) {
      return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
    }
  }
  if (located.ok()) {
    // The order matters: a name that already holds the result counts as applied, and only other
    // content blocks the add.
    if (found->found == Found::expected) return {EntryStatus::already_applied, kUpToDate};
    if (found->found != Found::absent) return {EntryStatus::name_taken, kTaken};
  }
  return content_checked(op, patch, scene, *found, {EntryStatus::ready, ""});
}

EntryResult commit_add(const Operation& op, OpenPatch& patch, Working& at, Examined& found) {
  Place& place = found.place;
  // Unlike the call in examine, this one passes true and the journal, so that folders made on the
  // way to the name are recorded for undo.
  if (Status status = locate(at.root, op.path, true, &place, &at.journal); !status.ok())
    return failure(status);
  Folder& folder = *place.folder;
  std::unique_ptr<File> fresh;
  if (EntryResult built = built_result(op, patch, nullptr, at, folder, &fresh);
      built.status != EntryStatus::ready)
    return built;
  Status status = finish_file(op, *fresh, nullptr);
  // The record is on disk before the name appears, so a crash between the two leaves a record
  // without a file, not a file that undo knows nothing of.
  if (status.ok()) status = at.journal.add(Made::file, op.path);
  if (status.ok()) status = folder.install_new(*fresh, place.leaf);
  // The name was filled after examine saw it free. The not_made record carries 'F' as its detail,
  // which withdraws this run's file record, so undo does not take the other file for one this run
  // made.
  if (status.code() == StatusCode::changed) {
    (void)at.journal.add(Made::not_made, op.path, std::string(1, static_cast<char>(Made::file)));
    return {EntryStatus::name_taken, "something else took its name meanwhile"};
  }
  if (!status.ok()) return failure(status);
  return flushed(folder);
}

EntryResult undo(const Operation& op, OpenPatch&, Working& at) { return remove_made(op, op.path, at); }

}  // namespace

const OperationKindOps kAddFileOps{examine, commit_add, undo};

}  // namespace tessiver
