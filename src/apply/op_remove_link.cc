// Remove link: the link that holds the expected text becomes NAME.bak.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  Place& place = found->place;
  std::optional<NameKind> kind;
  std::optional<PlannedName> planned;
  if (Status status = kind_seen(scene, op.path, &place, &kind, &planned); !status.ok())
    return not_located(status);
  // An entry the plan has for the .bak name decides alone, even one that says absent. Otherwise
  // the disk is asked through locate_backup, which also finds the link inside a folder that was
  // itself renamed to .bak.
  const auto kept_link = [&] {
    std::optional<PlannedName> backup;
    Place kept;
    FileIdentity checked;
    return seen_in_plan(scene, op.path + ".bak", &backup).ok() && backup
               ? backup->kind == PlannedName::Kind::link && backup->text == op.second
               : locate_backup(scene.root, op.path, &kept).ok() &&
                     is_link_to(*kept.folder, kept.leaf, op.second, &checked);
  };
  if (!kind) {
    if (kept_link()) return {EntryStatus::already_applied, kUpToDate};
    return {EntryStatus::missing, kMissing};
  }
  // For a link on disk this also fills found->checked, the identity that the commit's rename is
  // held to. A planned link has none yet.
  const bool same = planned ? planned->text == op.second
                            : is_link_to(*place.folder, place.leaf, op.second, &found->checked);
  found->planned = planned.has_value();
  if (kind != NameKind::link || !same) {
    if (remade_in_place(op, scene) && kept_link()) return {EntryStatus::already_applied, kUpToDate};
    return {EntryStatus::mismatch, "it is not the link this patch was made for"};
  }
  return name_may_go(*found, backup_named(place));
}

EntryResult commit_removal(const Operation&, OpenPatch&, Working&, Examined& found) {
  Place& place = found.place;
  if (Status status = place.folder->rename_checked(place.leaf, found.checked, place.leaf + ".bak");
      !status.ok())
    return failure(status);
  return flushed(*place.folder);
}

EntryResult undo(const Operation& op, OpenPatch&, Working& at) {
  Place place;
  if (Status status = locate(at.root, op.path, false, &place); !status.ok()) return not_located(status);
  FileIdentity checked;
  // A link already back under its name ends the undo here, so running it twice does no harm.
  if (is_link_to(*place.folder, place.leaf, op.second, &checked)) return kRestored;
  NameKind kind{};
  if (place.folder->kind_of(place.leaf, &kind).ok()) return {EntryStatus::name_taken, kTaken};
  const std::string backup = place.leaf + ".bak";
  // The backup must still hold op.second as its text; a file or another link at that name is left
  // alone.
  if (!is_link_to(*place.folder, backup, op.second, &checked))
    return {EntryStatus::backup_missing, "there is no " + op.path + ".bak to restore it from"};
  // The name was free a moment ago but may have been taken since; not_put_back tells that case
  // from a backup that changed.
  Status status = place.folder->rename_checked_new(backup, checked, place.leaf);
  if (!status.ok()) return not_put_back(status, place);
  if (status = place.folder->sync(); !status.ok()) return failure(status);
  return kRestored;
}

}  // namespace

const OperationKindOps kRemoveLinkOps{examine, commit_removal, undo};

}  // namespace tessiver
