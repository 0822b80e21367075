// Forgetting an applied patch: the backups its runs left are removed where
// the patch's result stands, so that they stop taking room. Restore can no
// longer put back what was removed.
#pragma once

#include <string>
#include <vector>

#include "apply/apply.h"
#include "patchfile/delta_section.h"

namespace tessiver {

enum class ForgetStatus {
  removed,  // the backup held the original and the target holds the result: gone
  kept,     // there is a backup, but it or the target is not as the patch left them
  none,     // no backup to remove
  failed,   // the backup could not be read or removed
};

struct ForgetEntry {
  std::string target_name;  // a file entry's target, or operation_name()
  ForgetStatus status = ForgetStatus::none;
  std::string reason;  // why it was kept or failed
};

struct ForgetReport {
  std::vector<ForgetEntry> entries;   // the file entries, then the operations, in patch order
  std::size_t file_entries = 0;       // how many of `entries` are file entries
  std::vector<Operation> operations;  // the patch's, which the rest of `entries` tell of
  Status patch;                       // not ok when the patch is damaged: nothing was removed
};

// "removed", "kept", "none", "failed".
const char* forget_status_name(ForgetStatus status);

// For each file entry and operation of `patch` beneath `root`: removes the
// backup a run made (NAME.bak, or FOLDER.bak that the journal says a run
// made, once the backups in it are removed and it holds only empty
// FOLDER.bak folders) when it holds what the patch was made for and the
// target holds the patch's result (for a remove, the name no longer holds
// the source). Writes nothing else, prints nothing.
ForgetReport forget_backups(OpenPatch& patch, Folder& root);

}  // namespace tessiver
