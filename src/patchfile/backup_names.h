// The rule that keeps the backups of a delta patch apart from the names of
// its trees: the backup NAME.bak (FOLDER.bak) of each name the patch
// updates, removes or moves away is never a name that OLD or NEW holds. A
// tree that ships both `tool` and `tool.bak` would otherwise lose one of them
// to the other's backup, in apply and again in restore.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "patchfile/delta_section.h"
#include "platform/status.h"

namespace tessiver {

// The name of the backup that `op` keeps, empty for a kind that keeps none.
std::string backup_name_of(const OperationToWrite& op);

// Whether the backups of `operations` stay clear of `tree_names`: every name
// of OLD and NEW, as paths beneath the root with "/" between components.
// Error: failed, naming the first clash.
Status check_backup_names(const std::vector<OperationToWrite>& operations,
                          const std::set<std::string>& tree_names);

// The same for the target names of a classic patch's entries, each of
// which is kept as NAME.bak.
Status check_backup_names(const std::vector<std::string>& targets, const std::set<std::string>& tree_names);

}  // namespace tessiver
