// Remove: the verified file becomes NAME.bak, kept for restore.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  EntryResult examined = examine_source(op, scene, nullptr, found);
  const bool taken_again = found->found == Found::other || found->found == Found::not_file;
  // The remove counts as done when the name is gone, or holds what the whole plan leaves there,
  // provided the backup still matches op.source. A changed file without that explanation keeps the
  // mismatch from examine_source.
  if ((found->found == Found::absent || (taken_again && remade_in_place(op, scene))) &&
      kept_as_backup(op, scene))
    return {EntryStatus::already_applied, kUpToDate};
  if (examined.status == EntryStatus::ready) examined = name_may_go(*found, backup_named(found->place));
  return examined;
}

EntryResult commit_remove(const Operation& op, OpenPatch&, Working& at, Examined& found) {
  Place& place = found.place;
  File& file = *found.held.file;
  std::string taken;
  Status status = take_privileges(at, op.path, file, &taken);
  if (status.ok()) status = place.folder->rename_checked(place.leaf, found.held.checked, place.leaf + ".bak");
  if (!status.ok()) {
    // When clearing or renaming fails, the file still has its own name, so it gets back the
    // privileges take_privileges cleared; the status reported stays that of the step that failed.
    if (!taken.empty()) (void)file.set_privileges(taken);
    return failure(status);
  }
  return flushed(*place.folder);
}

EntryResult undo(const Operation& op, OpenPatch&, Working& at) { return restore_source(op, at, false); }

}  // namespace

const OperationKindOps kRemoveFileOps{examine, commit_remove, undo};

}  // namespace tessiver
