// Add folder: a folder made where the name is free, with the result's
// permission bits where the operation has them.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  std::optional<NameKind> kind;
  std::optional<PlannedName> planned;
  if (Status status = kind_seen(scene, op.path, &found->place, &kind, &planned); !status.ok())
    return not_located(status);
  if (kind == NameKind::folder) return {EntryStatus::already_applied, kUpToDate};
  if (kind) return {EntryStatus::name_taken, kTaken};
  return {EntryStatus::ready, ""};
}

EntryResult commit_folder(const Operation& op, OpenPatch&, Folder& root, Examined& found) {
  Place& place = found.place;
  if (Status status = locate(root, op.path, true, &place); !status.ok()) return failure(status);
  Status status = place.folder->make_folder(place.leaf);
  if (status.code() == StatusCode::changed)
    return {EntryStatus::name_taken, "something else took its name meanwhile"};
  // A folder made with the user's default bits gets its own, if it has any.
  if (status.ok() && op.result.mode != kModeUnset)
    status = place.folder->set_folder_permissions(place.leaf, op.result.mode);
  if (!status.ok()) return failure(status);
  return flushed(*place.folder);
}

EntryResult undo(const Operation& op, OpenPatch&, Folder& root) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind); !status.ok()) return not_located(status);
  if (!kind) return kRestored;
  if (kind != NameKind::folder) return {EntryStatus::mismatch, "it is not a folder"};
  FileIdentity checked;
  Status status = place.folder->identity_of(place.leaf, &checked);
  if (status.ok()) status = place.folder->remove_folder(place.leaf, checked);
  if (status.ok()) status = place.folder->sync();
  return status.ok() ? kRestored : EntryResult{EntryStatus::failed, status.message()};
}

}  // namespace

const OperationKindOps kAddFolderOps{examine, commit_folder, undo};

}  // namespace tessiver
