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

EntryResult commit_folder(const Operation& op, OpenPatch&, Working& at, Examined& found) {
  Place& place = found.place;
  if (Status status = locate(at.root, op.path, true, &place, &at.journal); !status.ok())
    return failure(status);
  Status status = make_recorded_folder(at, place, op.path);
  if (status.code() == StatusCode::changed)
    return {EntryStatus::name_taken, "something else took its name meanwhile"};
  // A folder made with the user's default bits gets its own, if it has any.
  if (status.ok() && op.result.mode != kModeUnset)
    status = place.folder->set_folder_permissions(place.leaf, op.result.mode);
  if (!status.ok()) return failure(status);
  return flushed(*place.folder);
}

// A folder the user already had stays.
EntryResult undo(const Operation& op, OpenPatch&, Working& at) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(at.root, op.path, &place, &kind); !status.ok()) {
    // Beneath a file or link the user has, or restore put back: not made here.
    if (status.code() == StatusCode::not_regular && !at.journal.made(Made::folder, op.path)) return kRestored;
    return not_located(status);
  }
  Status status;
  if (kind == NameKind::folder && !at.journal.made(Made::folder, op.path) && !at.journal.found(op.path))
    return kNoRecord;
  if (kind && at.journal.made(Made::folder, op.path)) {
    if (kind != NameKind::folder) return {EntryStatus::mismatch, "it is not a folder"};
    FileIdentity checked;
    status = place.folder->identity_of(place.leaf, &checked);
    if (status.ok()) status = place.folder->remove_folder(place.leaf, checked);
    if (status.ok()) status = place.folder->sync();
    if (!status.ok()) return {EntryStatus::failed, status.message()};
  }
  status = remove_made_folders(at, op.path);
  return status.ok() ? kRestored : failure(status);
}

}  // namespace

const OperationKindOps kAddFolderOps{examine, commit_folder, undo};

}  // namespace tessiver
