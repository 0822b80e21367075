// Set folder mode: the folder at the path gets the result's permission
// bits, from the source's where the operation names them.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

// The folder's permission bits now; not_regular when the name holds
// something else.
EntryResult folder_mode(const Operation& op, Folder& root, Place* place, std::uint32_t* mode) {
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, place, &kind); !status.ok()) return not_located(status);
  if (!kind) return {EntryStatus::missing, kMissing};
  if (kind != NameKind::folder) return {EntryStatus::not_regular, "it is not a folder"};
  if (Status status = place->folder->folder_permissions(place->leaf, mode); !status.ok())
    return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  *mode &= 0777;
  return {EntryStatus::ready, ""};
}

EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  std::uint32_t mode = 0;
  if (EntryResult now = folder_mode(op, scene.root, &found->place, &mode); now.status != EntryStatus::ready)
    return now;
  if (mode == op.result.mode) return {EntryStatus::already_applied, kUpToDate};
  if (op.source.mode != kModeUnset && mode != op.source.mode)
    return {EntryStatus::mismatch, "its permission bits are not those this patch was made for"};
  return {EntryStatus::ready, ""};
}

EntryResult commit_mode(const Operation& op, OpenPatch&, Folder&, Examined& found) {
  Status status = found.place.folder->set_folder_permissions(found.place.leaf, op.result.mode);
  if (!status.ok()) return failure(status);
  return {EntryStatus::applied, ""};
}

EntryResult undo(const Operation& op, OpenPatch&, Folder& root) {
  Place place;
  std::uint32_t mode = 0;
  if (EntryResult now = folder_mode(op, root, &place, &mode); now.status != EntryStatus::ready) return now;
  if (mode != op.result.mode || op.source.mode == kModeUnset) return kRestored;  // not this patch's bits
  Status status = place.folder->set_folder_permissions(place.leaf, op.source.mode);
  return status.ok() ? kRestored : failure(status);
}

}  // namespace

const OperationKindOps kSetFolderModeOps{examine, commit_mode, undo};

}  // namespace tessiver
