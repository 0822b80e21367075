#include "patchfile/backup_names.h"

namespace tessiver {

std::string backup_name_of(const OperationToWrite& op) {
  switch (op.kind) {
    case OperationKind::update_file:
    case OperationKind::remove_file:
    case OperationKind::move_file:
    case OperationKind::remove_link:
    case OperationKind::remove_folder:
      return op.path + ".bak";
    default:
      return {};
  }
}

Status check_backup_names(const std::vector<OperationToWrite>& operations,
                          const std::set<std::string>& tree_names) {
  for (const OperationToWrite& op : operations) {
    const std::string backup = backup_name_of(op);
    if (!backup.empty() && tree_names.count(backup) != 0) {
      return Status::failed(backup + " is a name of the trees, and the backup of " + op.path +
                            " would take it; rename one of them");
    }
  }
  return {};
}

}  // namespace tessiver
