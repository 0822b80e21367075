// Move: the result is built at the new name (from the source's bytes, or
// from the patch's streams), then the source becomes NAME.bak.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

EntryResult examine(const Operation& op, OpenPatch& patch, const Examining& scene, Examined* found) {
  std::optional<PlannedName> planned;
  Status located = seen_in_plan(scene, op.second, &planned);
  if (located.ok() && planned) {
    found->standing = planned_file(*planned, op.result, nullptr);
  } else if (located.ok()) {
    located = locate(scene.root, op.second, false, &found->target);
  }
  if (!located.ok() && located.code() != StatusCode::not_found) return not_located(located);
  if (located.ok() && !planned) {
    Held there;
    if (Status status = inspect(*found->target.folder, found->target.leaf, op.result, nullptr, false, &there,
                                &found->standing);
        !status.ok()) {
      return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
    }
  }
  EntryResult examined = examine_source(op, scene, nullptr, found);
  if (found->found == Found::absent && found->standing == Found::expected)
    return {EntryStatus::already_applied, kUpToDate};
  // A move cut short after its new name was made only has its old name to
  // keep as a backup.
  const bool made = found->standing == Found::expected;
  if (examined.status == EntryStatus::ready && found->standing != Found::absent && !made)
    return {EntryStatus::name_taken, kTaken};
  if (examined.status == EntryStatus::ready) examined = backup_named(found->place);
  return content_checked(op, patch, scene, *found, examined);
}

EntryResult commit_move(const Operation& op, OpenPatch& patch, Folder& root, Examined& found) {
  Place& source = found.place;
  Place& target = found.target;
  if (found.standing != Found::expected) {
    if (Status status = locate(root, op.second, true, &target); !status.ok()) return failure(status);
    std::unique_ptr<File> fresh;
    if (Status status = target.folder->create_temp(&fresh); !status.ok()) return failure(status);
    if (EntryResult built = build(op, patch, found.held.file.get(), *fresh);
        built.status != EntryStatus::ready)
      return built;
    Status status = finish_file(op, *fresh, found.held.file.get());
    if (status.ok()) status = target.folder->install_new(*fresh, target.leaf);
    if (status.code() == StatusCode::changed)
      return {EntryStatus::name_taken, "something else took its new name meanwhile"};
    if (!status.ok()) return failure(status);
    if (EntryResult done = flushed(*target.folder); done.status != EntryStatus::applied) return done;
  }
  if (Status status = source.folder->rename_checked(source.leaf, found.held.checked, source.leaf + ".bak");
      !status.ok()) {
    return failure(status);
  }
  return flushed(*source.folder);
}

EntryResult undo(const Operation& op, OpenPatch&, Folder& root) {
  EntryResult back = restore_source(op, root, false);
  if (back.status != EntryStatus::restored) return back;
  return remove_made(op, op.second, root);
}

}  // namespace

const OperationKindOps kMoveFileOps{examine, commit_move, undo};

}  // namespace tessiver
