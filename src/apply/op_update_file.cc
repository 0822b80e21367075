// Update: the verified source is rebuilt beside itself into the result,
// which takes its name while the source becomes NAME.bak.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

EntryResult examine(const Operation& op, OpenPatch& patch, const Examining& scene, Examined* found) {
  // Just before the commit (the source locked), a source that a delta reads
  // is hashed by the build as it reads it: one reading for both. The build
  // is discarded should the digest differ, and the commit's check that the
  // locked source is as examined stands as before.
  Examining looked = scene;
  const ContentFormat* format = content_format(op.content);
  looked.defer_digest =
      scene.lock && !scene.decode && format != nullptr && format->from_source && format->decode != nullptr;
  EntryResult examined = examine_source(op, looked, &op.result, found);
  if (examined.status == EntryStatus::ready) examined = name_may_go(*found, backup_named(found->place));
  return content_checked(op, patch, scene, *found, examined);
}

EntryResult commit_update(const Operation& op, OpenPatch& patch, Working& at, Examined& found) {
  Folder& folder = *found.place.folder;
  const std::string& leaf = found.place.leaf;
  if (Status writable = folder.may_write(leaf); !writable.ok()) return failure(writable);
  std::unique_ptr<File> fresh;
  if (EntryResult built = built_result(op, patch, found.held.file.get(), at, folder, &fresh,
                                       found.held.digest_pending ? &op.source : nullptr);
      built.status != EntryStatus::ready)
    return built;
  Status status = finish_file(op, *fresh, found.held.file.get());
  // The backup gives up the source's privileges as it becomes one; the
  // journal keeps them for restore.
  std::string privileges;
  if (status.ok()) status = found.held.file->privileges(&privileges);
  if (status.ok() && !privileges.empty()) status = at.journal.add(Made::privileges, op.path, privileges);
  if (status.ok()) status = commit(folder, leaf, leaf + ".bak", *found.held.file, *fresh, found.held.checked);
  if (!status.ok()) return failure(status);
  return flushed(folder);
}

EntryResult undo(const Operation& op, OpenPatch&, Working& at) { return restore_source(op, at, true); }

}  // namespace

const OperationKindOps kUpdateFileOps{examine, commit_update, undo};

}  // namespace tessiver
