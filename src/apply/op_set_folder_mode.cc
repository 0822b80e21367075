// Set folder mode: the folder at the path gets the result's permission
// bits, from the source's where the operation names them.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

// Why the name `kind` says stands at the path is no folder to set bits of,
// or ready.
EntryResult is_folder(const std::optional<NameKind>& kind) {
  if (!kind) return {EntryStatus::missing, kMissing};
  if (kind != NameKind::folder) return {EntryStatus::not_regular, "it is not a folder"};
  return {EntryStatus::ready, ""};
}

// The permission bits of the folder at `place`; already applied where
// folders have none, as a file's mode is where files have none.
EntryResult bits_of(Place& place, std::uint32_t* mode) {
  const Status status = place.folder->folder_permissions(place.leaf, mode);
  if (status.code() == StatusCode::not_supported) return {EntryStatus::already_applied, kUpToDate};
  if (!status.ok()) return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  *mode &= 0777;
  return {EntryStatus::ready, ""};
}

EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  std::optional<NameKind> kind;
  std::optional<PlannedName> planned;
  if (Status status = kind_seen(scene, op.path, &found->place, &kind, &planned); !status.ok())
    return not_located(status);
  if (EntryResult folder = is_folder(kind); folder.status != EntryStatus::ready) return folder;
  // A folder an earlier operation makes gets these bits once it is made.
  if (planned) return {EntryStatus::ready, ""};
  std::uint32_t mode = 0;
  if (EntryResult read = bits_of(found->place, &mode); read.status != EntryStatus::ready) return read;
  if (mode == op.result.mode) return {EntryStatus::already_applied, kUpToDate};
  if (op.source.mode != kModeUnset && mode != op.source.mode)
    return {EntryStatus::mismatch, "its permission bits are not those this patch was made for"};
  return {EntryStatus::ready, ""};
}

EntryResult commit_mode(const Operation& op, OpenPatch&, Working&, Examined& found) {
  Status status = found.place.folder->set_folder_permissions(found.place.leaf, op.result.mode);
  if (!status.ok()) return failure(status);
  return {EntryStatus::applied, ""};
}

EntryResult undo(const Operation& op, OpenPatch&, Working& at) {
  Folder& root = at.root;
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind); !status.ok()) return not_located(status);
  if (EntryResult folder = is_folder(kind); folder.status != EntryStatus::ready) return folder;
  std::uint32_t mode = 0;
  if (EntryResult read = bits_of(place, &mode); read.status != EntryStatus::ready)
    return read.status == EntryStatus::already_applied ? kRestored : read;
  if (mode != op.result.mode || op.source.mode == kModeUnset) return kRestored;  // not this patch's bits
  Status status = place.folder->set_folder_permissions(place.leaf, op.source.mode);
  return status.ok() ? kRestored : failure(status);
}

}  // namespace

const OperationKindOps kSetFolderModeOps{examine, commit_mode, undo};

}  // namespace tessiver
