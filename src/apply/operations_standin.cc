// Temporary stand-in for the engine's operations until their own
// implementation lands: every operation "cannot be checked". Dropped by the
// merge.
#include "apply/operations.h"

namespace tessiver {

std::string operation_name(const Operation& operation) {
  return operation.kind == OperationKind::move_file ? operation.path + " -> " + operation.second
                                                    : operation.path;
}

EntryResult check_operation(const Operation& /*operation*/, OpenPatch& /*patch*/, Folder& /*root*/) {
  return {EntryStatus::unreadable, "cannot check"};
}

}  // namespace tessiver
