// Update: the verified source is rebuilt beside itself into the result,
// which takes its name while the source becomes NAME.bak.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

EntryResult examine(const Operation& op, OpenPatch& patch, const Examining& scene, Examined* found) {
  EntryResult examined = examine_source(op, scene, &op.result, found);
  if (examined.status == EntryStatus::ready) examined = backup_named(found->place);
  return content_checked(op, patch, scene, *found, examined);
}

EntryResult commit_update(const Operation& op, OpenPatch& patch, Folder&, Examined& found) {
  Folder& folder = *found.place.folder;
  const std::string& leaf = found.place.leaf;
  if (Status writable = folder.may_write(leaf); !writable.ok()) return failure(writable);
  std::unique_ptr<File> fresh;
  if (Status made = folder.create_temp(&fresh); !made.ok()) return failure(made);
  if (EntryResult built = build(op, patch, found.held.file.get(), *fresh); built.status != EntryStatus::ready)
    return built;
  Status status = finish_file(op, *fresh, found.held.file.get());
  if (status.ok()) status = commit(folder, leaf, leaf + ".bak", *found.held.file, *fresh, found.held.checked);
  if (!status.ok()) return failure(status);
  return flushed(folder);
}

EntryResult undo(const Operation& op, OpenPatch&, Folder& root) { return restore_source(op, root, true); }

}  // namespace

const OperationKindOps kUpdateFileOps{examine, commit_update, undo};

}  // namespace tessiver
