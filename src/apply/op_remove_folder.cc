// Remove folder: a folder is removed when it is empty, and else, where it
// holds nothing but backups (of this run or earlier ones), renamed as a
// whole to FOLDER.bak so that they are kept for restore.
#include <algorithm>

#include "apply/operation_support.h"

namespace tessiver {

namespace {

// The names the folder holds once the operations before this one are done:
// its own, as the plan leaves them, and those the plan puts there.
Status names_then(const Examining& scene, const Operation& op, std::vector<std::string>* held) {
  const PlannedChildren planned = planned_children(scene.plan, split_name(op.path));
  if (planned.real_counts) {
    std::unique_ptr<Folder> inside;
    std::vector<std::string> real;
    Status status = scene.root.find_folder(op.path, &inside);
    if (status.ok()) status = inside->names(&real);
    if (!status.ok()) return status;
    for (std::string& name : real) {
      if (planned.names.count(name) == 0) held->push_back(std::move(name));
    }
  }
  for (const auto& [name, then] : planned.names) {
    if (then.kind != PlannedName::Kind::absent) held->push_back(name);
  }
  return {};
}

EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  Place& place = found->place;
  std::optional<NameKind> kind;
  std::optional<PlannedName> planned;
  if (Status status = kind_seen(scene, op.path, &place, &kind, &planned); !status.ok()) {
    // A folder on its way went, kept as FOLDER.bak, and was made again as a
    // file: this one went with it.
    Place kept;
    std::vector<std::string> parts = split_name(op.path);
    parts.pop_back();
    std::string parent = ".";
    for (std::size_t i = 0; i < parts.size(); ++i) parent = i == 0 ? parts[0] : parent + "/" + parts[i];
    if (status.code() == StatusCode::not_regular && !planned && scene.whole != nullptr &&
        locate_backup(scene.root, op.path, &kept).ok() && kept.parent != parent)
      return {EntryStatus::already_applied, kUpToDate};
    return not_located(status);
  }
  if (!kind) return {EntryStatus::already_applied, kUpToDate};
  if (kind != NameKind::folder) {
    // Made again as something else by a later operation: done, when no
    // backup other than the kept folder stands at FOLDER.bak (a folder
    // removed empty keeps none).
    std::optional<NameKind> kept;
    std::optional<PlannedName> then;
    Place at;
    if (remade_in_place(op, scene) && kind_seen(scene, op.path + ".bak", &at, &kept, &then).ok() &&
        (!kept || kept == NameKind::folder))
      return {EntryStatus::already_applied, kUpToDate};
    return {EntryStatus::mismatch, "it is not a folder"};
  }
  found->planned = planned.has_value();
  std::vector<std::string> held;
  Status status = found->planned ? Status() : place.folder->identity_of(place.leaf, &found->checked);
  if (status.ok()) status = names_then(scene, op, &held);
  if (!status.ok()) return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  // Backups, of this run or earlier ones, go with the folder.
  for (const std::string& name : held) {
    if (!ends_in_bak(name))
      return {EntryStatus::mismatch, "it holds " + name + ", which this patch does not remove"};
  }
  found->empty = held.empty();
  if (!held.empty()) {
    if (EntryResult named = backup_named(place); named.status != EntryStatus::ready) return named;
    const std::string backup = place.leaf + ".bak";
    std::optional<NameKind> taken;
    std::optional<PlannedName> then;
    Place at;
    if (kind_seen(scene, op.path + ".bak", &at, &taken, &then).ok() && taken)
      return {EntryStatus::name_taken, "its backup name " + backup + " is taken"};
  }
  return {EntryStatus::ready, ""};
}

EntryResult commit_removal(const Operation& op, OpenPatch&, Working& at, Examined& found) {
  Place& place = found.place;
  Status status;
  if (found.empty) {
    status = place.folder->remove_folder(place.leaf, found.checked);
  } else {
    status = at.journal.add(Made::folder_backup, op.path);
    if (status.ok()) status = place.folder->rename_folder(place.leaf, found.checked, place.leaf + ".bak");
    if (status.code() == StatusCode::changed)
      (void)at.journal.add(Made::not_made, op.path, std::string(1, static_cast<char>(Made::folder_backup)));
  }
  if (!status.ok()) return {EntryStatus::failed, status.message()};
  return flushed(*place.folder);
}

// Whether the folder at `path` holds what a run's backup of a folder holds:
// something, and only names ending in .bak.
bool may_be_backup(Folder& root, const std::string& path) {
  std::unique_ptr<Folder> inside;
  std::vector<std::string> names;
  if (!root.find_folder(path, &inside).ok() || !inside->names(&names).ok()) return false;
  return !names.empty() && std::all_of(names.begin(), names.end(), ends_in_bak);
}

// The folder comes back from the FOLDER.bak a run made, with its bits and
// the backups inside for the restores that follow, or empty, with the
// patch's source mode where it has one, where it was removed empty; a
// FOLDER.bak the user had stays theirs.
EntryResult undo(const Operation& op, OpenPatch&, Working& at) {
  Folder& root = at.root;
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind);
      !status.ok() && status.code() != StatusCode::not_found)
    return not_located(status);
  if (kind == NameKind::folder) return kRestored;
  if (kind) return {EntryStatus::name_taken, kTaken};
  // The folder that held it is back first, newest first; where its own
  // restore failed, none is made in its place, which would hide its backup.
  if (Status status = locate(root, op.path, false, &place); !status.ok()) return not_located(status);
  const std::string backup = place.leaf + ".bak";
  NameKind kept{};
  FileIdentity checked;
  Status status;
  if (at.journal.made(Made::folder_backup, op.path)) {
    if (!place.folder->kind_of(backup, &kept).ok() || kept != NameKind::folder)
      return {EntryStatus::backup_missing, "there is no " + op.path + ".bak to restore it from"};
    status = place.folder->identity_of(backup, &checked);
    if (status.ok()) status = place.folder->rename_folder(backup, checked, place.leaf);
  } else if (at.journal.empty() && may_be_backup(root, op.path + ".bak")) {
    // With no record of any run, FOLDER.bak may be this patch's backup or
    // the user's own: it stays, and no empty folder hides it.
    return {EntryStatus::backup_missing,
            "no record of this patch's runs says a run made " + op.path + ".bak, so it stays"};
  } else {
    status = place.folder->make_folder(place.leaf);
    if (status.ok() && op.source.mode != kModeUnset)
      status = place.folder->set_folder_permissions(place.leaf, op.source.mode);
  }
  if (status.ok()) status = place.folder->sync();
  return status.ok() ? kRestored : failure(status);
}

}  // namespace

const OperationKindOps kRemoveFolderOps{examine, commit_removal, undo};

}  // namespace tessiver
