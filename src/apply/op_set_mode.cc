// Set mode: the verified file gets the result's permission bits, its bytes
// untouched.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

// The source as it stands once its mode is set.
FileState with_result_mode(const Operation& op) {
  FileState result = op.source;
  result.mode = op.result.mode;
  return result;
}

EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  const FileState result = with_result_mode(op);
  return examine_source(op, scene, &result, found);
}

// The file's set-ID bits and capabilities, which no result mode holds, go
// with the new bits: recorded first, so that restore gives them back.
EntryResult commit_mode(const Operation& op, OpenPatch&, Working& at, Examined& found) {
  Held& held = found.held;
  Status status = check_unchanged(*found.place.folder, found.place.leaf, *held.file, held.checked);
  std::string taken;
  if (status.ok()) status = take_privileges(at, op.path, *held.file, &taken);
  if (status.ok()) status = held.file->set_permissions(op.result.mode);
  if (status.ok()) status = held.file->sync();
  if (!status.ok()) return failure(status);
  return {EntryStatus::applied, ""};
}

EntryResult undo(const Operation& op, OpenPatch&, Working& at) {
  const FileState result = with_result_mode(op);
  const PlannedTree none;
  Examined found;
  EntryResult examined = examine_source(op, Examining{at.root, none, true}, &result, &found);
  if (examined.status == EntryStatus::ready) return kRestored;  // it has its old mode
  if (examined.status != EntryStatus::already_applied) return examined;
  if (op.source.mode == kModeUnset) return kRestored;
  Status status = found.held.file->set_permissions(op.source.mode);
  if (const std::optional<std::string> taken = at.journal.privileges(op.path); status.ok() && taken)
    status = found.held.file->set_privileges(*taken);
  if (status.ok()) status = found.held.file->sync();
  return status.ok() ? kRestored : failure(status);
}

}  // namespace

const OperationKindOps kSetModeOps{examine, commit_mode, undo};

}  // namespace tessiver
