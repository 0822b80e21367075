// The operations of a delta section, through the same file-system layer and
// under the same rules as file entries: resolution beneath the root, the
// lock, the verified source, a new file built beside the target, flushed and
// checked against the result's SHA-256 before it is put in place, the
// verified original kept as NAME.bak.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "apply/apply.h"
#include "patchfile/delta_section.h"

namespace tessiver {

// The name an operation is reported by: its path, or "PATH -> NEW" for a
// move.
std::string operation_name(const Operation& operation);

// The names that a patch's operations take away (removed, or moved from),
// each as its path beneath the root.
using Vacated = std::set<std::string>;

// Adds to `vacated` the name `operation` takes away, if any.
void note_vacated(const Operation& operation, Vacated& vacated);

// The links a patch's operations make, text by path: an added link's text
// is resolved through them and the links the tree holds.
using LinksMade = std::map<std::string, std::string>;
LinksMade links_made(const std::vector<Operation>& operations);

// What Apply would find for `operation` beneath `root`: ready, already
// applied, or why not. `vacated` holds the names the operations before it
// take away, which a folder to remove may still hold when nothing has been
// applied yet. Writes nothing, prints nothing.
EntryResult check_operation(const Operation& operation, OpenPatch& patch, Folder& root,
                            const Vacated& vacated = {}, const LinksMade* links = nullptr);

// Carries out `operation`, reporting on the context's streams as
// apply_file_entry does.
EntryResult apply_operation(const Operation& operation, OpenPatch& patch, const ApplyContext& context,
                            const LinksMade* links = nullptr);

// Undoes an applied `operation` beneath `root` (an added file removed when
// it still holds the result, a removed or updated one put back from its
// NAME.bak, and so on). Prints nothing.
EntryResult restore_operation(const Operation& operation, OpenPatch& patch, Folder& root);

}  // namespace tessiver
