// Remove: the verified file becomes NAME.bak, kept for restore.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  EntryResult examined = examine_source(op, scene, nullptr, found);
  if (found->found == Found::absent && kept_as_backup(op, scene))
    return {EntryStatus::already_applied, kUpToDate};
  if (examined.status == EntryStatus::ready) examined = backup_named(found->place);
  return examined;
}

EntryResult commit_remove(const Operation&, OpenPatch&, Folder&, Examined& found) {
  Place& place = found.place;
  if (Status status = place.folder->rename_checked(place.leaf, found.held.checked, place.leaf + ".bak");
      !status.ok())
    return failure(status);
  return flushed(*place.folder);
}

EntryResult undo(const Operation& op, OpenPatch&, Folder& root) { return restore_source(op, root, false); }

}  // namespace

const OperationKindOps kRemoveFileOps{examine, commit_remove, undo};

}  // namespace tessiver
