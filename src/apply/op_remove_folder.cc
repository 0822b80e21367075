// Remove folder: a folder is removed when it is empty, and else, where it
// holds nothing but backups (of this run or earlier ones), renamed as a
// whole to FOLDER.bak so that they are kept for restore.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

// Before anything is applied, the names the earlier operations take away
// count as backups.
EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  Place& place = found->place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(scene.root, op.path, &place, &kind); !status.ok()) return not_located(status);
  if (!kind) return {EntryStatus::already_applied, kUpToDate};
  if (kind != NameKind::folder) return {EntryStatus::mismatch, "it is not a folder"};
  std::unique_ptr<Folder> inside;
  std::vector<std::string> held;
  Status status = place.folder->identity_of(place.leaf, &found->checked);
  if (status.ok()) status = scene.root.find_folder(op.path, &inside);
  if (status.ok()) status = inside->names(&held);
  if (!status.ok()) return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  inside.reset();
  for (const std::string& name : held) {
    if (!ends_in_bak(name) && scene.vacated.count(op.path + "/" + name) == 0)
      return {EntryStatus::mismatch, "it holds " + name + ", which this patch does not remove"};
  }
  found->empty = held.empty();
  if (!held.empty()) {
    if (EntryResult named = backup_named(place); named.status != EntryStatus::ready) return named;
    NameKind taken{};
    const std::string backup = place.leaf + ".bak";
    if (place.folder->kind_of(backup, &taken).ok())
      return {EntryStatus::name_taken, "its backup name " + backup + " is taken"};
  }
  return {EntryStatus::ready, ""};
}

EntryResult commit_removal(const Operation&, OpenPatch&, Folder&, Examined& found) {
  Place& place = found.place;
  const Status status = found.empty
                            ? place.folder->remove_folder(place.leaf, found.checked)
                            : place.folder->rename_folder(place.leaf, found.checked, place.leaf + ".bak");
  if (!status.ok()) return {EntryStatus::failed, status.message()};
  return flushed(*place.folder);
}

// The folder comes back from FOLDER.bak, with the backups inside for the
// restores that follow, or empty where it was removed empty.
EntryResult undo(const Operation& op, OpenPatch&, Folder& root) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind);
      !status.ok() && status.code() != StatusCode::not_found)
    return not_located(status);
  if (kind == NameKind::folder) return kRestored;
  if (kind) return {EntryStatus::name_taken, kTaken};
  if (Status status = locate(root, op.path, true, &place); !status.ok()) return failure(status);
  const std::string backup = place.leaf + ".bak";
  NameKind kept{};
  FileIdentity checked;
  Status status;
  if (place.folder->kind_of(backup, &kept).ok() && kept == NameKind::folder) {
    status = place.folder->identity_of(backup, &checked);
    if (status.ok()) status = place.folder->rename_folder(backup, checked, place.leaf);
  } else {
    status = place.folder->make_folder(place.leaf);
  }
  if (status.ok()) status = place.folder->sync();
  return status.ok() ? kRestored : failure(status);
}

}  // namespace

const OperationKindOps kRemoveFolderOps{examine, commit_removal, undo};

}  // namespace tessiver
