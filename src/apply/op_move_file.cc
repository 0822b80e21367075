// Move: the result is built at the new name (from the source's bytes, or
// from the patch's streams), then the source becomes NAME.bak.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

EntryResult examine(const Operation& op, OpenPatch& patch, const Examining& scene, Examined* found) {
  // The source first: a run that moves it makes the new name before the
  // source goes, so a source found gone has its new name made.
  EntryResult examined = examine_source(op, scene, nullptr, found);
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
  if (found->found == Found::absent && found->standing == Found::expected)
    return {EntryStatus::already_applied, kUpToDate};
  // A move cut short after its new name was made only has its old name to
  // keep as a backup.
  const bool made = found->standing == Found::expected;
  if (examined.status == EntryStatus::ready && found->standing != Found::absent && !made)
    return {EntryStatus::name_taken, kTaken};
  if (examined.status == EntryStatus::ready) examined = backup_named(found->place);
  // The source's name goes last: where it cannot go, nothing is made.
  return content_checked(op, patch, scene, *found, name_may_go(*found, examined));
}

EntryResult commit_move(const Operation& op, OpenPatch& patch, Working& at, Examined& found) {
  Place& source = found.place;
  Place& target = found.target;
  std::optional<FileIdentity> made;  // of the new name, where this run made it
  if (found.standing != Found::expected) {
    if (Status status = locate(at.root, op.second, true, &target, &at.journal); !status.ok())
      return failure(status);
    std::unique_ptr<File> fresh;
    if (EntryResult built = built_result(op, patch, found.held.file.get(), at, *target.folder, &fresh);
        built.status != EntryStatus::ready)
      return built;
    Status status = finish_file(op, *fresh, found.held.file.get());
    // The copy is named only while the source is still the file it was
    // made from.
    if (status.ok())
      status = check_unchanged(*source.folder, source.leaf, *found.held.file, found.held.checked);
    if (status.ok()) status = fresh->identity(&made.emplace());
    if (status.ok()) status = at.journal.add(Made::file, op.second);
    if (!status.ok()) return failure(status);
    status = target.folder->install_new(*fresh, target.leaf);
    if (status.code() == StatusCode::changed) {
      (void)at.journal.add(Made::not_made, op.second, std::string(1, static_cast<char>(Made::file)));
      return {EntryStatus::name_taken, "something else took its new name meanwhile"};
    }
    if (!status.ok()) return failure(status);
    if (EntryResult done = flushed(*target.folder); done.status != EntryStatus::applied) return done;
  }
  File& file = *found.held.file;
  std::string taken;
  Status status = take_privileges(at, op.path, file, &taken);
  if (status.ok())
    status = source.folder->rename_checked(source.leaf, found.held.checked, source.leaf + ".bak");
  if (!status.ok()) {
    if (!taken.empty()) (void)file.set_privileges(taken);
    // A source changed at the last moment keeps its name alone.
    if (made && status.code() == StatusCode::changed && target.folder->remove_name(target.leaf, *made).ok()) {
      (void)target.folder->sync();
    }
    return failure(status);
  }
  return flushed(*source.folder);
}

EntryResult undo(const Operation& op, OpenPatch&, Working& at) {
  // A new name that may be the user's keeps the move as it stands, both names.
  if (!at.journal.made(Made::file, op.second) && !at.journal.found(op.second)) {
    if (EntryResult left = remove_made(op, op.second, at); left.status != EntryStatus::restored) return left;
  }
  EntryResult back = restore_source(op, at, false);
  if (back.status != EntryStatus::restored) return back;
  return remove_made(op, op.second, at);
}

}  // namespace

const OperationKindOps kMoveFileOps{examine, commit_move, undo};

}  // namespace tessiver
