/*
 * Derives the backup name of an operation whose target is replaced or goes away, and refuses the
 * first that the trees already hold. Both checks compare names byte for byte and share one failure
 * text.
 */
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
      // Empty stands for no backup, and check_backup_names() skips it.
      return {};
  }
}

namespace {

Status clash(const std::string& backup, const std::string& name) {
  return Status::failed(backup + " is a name of the trees, and the backup of " + name +
                        " would take it; rename one of them");
}

}  // namespace

Status check_backup_names(const std::vector<OperationToWrite>& operations,
                          const std::set<std::string>& tree_names) {
  for (const OperationToWrite& op : operations) {
    const std::string backup = backup_name_of(op);
    if (!backup.empty() && tree_names.count(backup) != 0) return clash(backup, op.path);
  }
  return {};
}

Status check_backup_names(const std::vector<std::string>& targets, const std::set<std::string>& tree_names) {
  // Each target is backed up here, so there is no kind to test.
  for (const std::string& target : targets) {
    if (tree_names.count(target + ".bak") != 0) return clash(target + ".bak", target);
  }
  return {};
}

}  // namespace tessiver
