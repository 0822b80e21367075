// The operations of a delta section, through the same file-system layer and
// under the same rules as file entries: resolution beneath the root, the
// lock, the verified source, a new file built beside the target, flushed and
// checked against the result's SHA-256 before it is put in place, the
// verified original kept as NAME.bak.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apply/apply.h"
#include "apply/journal.h"
#include "apply/planned_tree.h"
#include "patchfile/delta_section.h"

namespace tessiver {

// The name an operation is reported by: its path, or "PATH -> NEW" for a
// move.
std::string operation_name(const Operation& operation);

// The links a patch's operations make, text by path: an added link's text
// is resolved through them and the links the tree holds.
using LinksMade = std::map<std::string, std::string>;
LinksMade links_made(const std::vector<Operation>& operations);

// What an examination knows of the whole patch: the links it makes; the
// tree as all of its operations leave it, as if each were carried out (what
// a later operation makes at a name an earlier one takes away); and the
// added links refused because, with them, a link the tree already holds
// would lead out of the root or through a loop (the reason by path).
struct WholePatch {
  LinksMade links;
  PlannedTree outcome;
  std::map<std::string, std::string> refused_links;
};

// The WholePatch of `operations` beneath `root`. Only for a patch that adds
// links are the tree's links walked, once, each checked through the final
// set of links (patchfile/link_texts.h); one that led out already before
// the patch is not its doing and is left to the user.
WholePatch whole_patch(const std::vector<Operation>& operations, Folder& root);

// What Apply would find for each of `operations` beneath `root`, in order:
// ready, already applied, or why not. The one examination of verify, the
// all-or-nothing pre-check and apply: each operation sees the tree as the
// operations before it leave it (names vacated, folders made and removed,
// files and links put in place, backups kept), as if those before it found
// ready had been carried out. With `decode_content`, the streams each ready
// operation would use are decoded too, in bounded memory, and their result
// checked against its SHA-256 into a sink that keeps nothing: a damaged
// patch is result_mismatch. Writes nothing, prints nothing.
std::vector<EntryResult> examine_operations(const std::vector<Operation>& operations, OpenPatch& patch,
                                            Folder& root, bool decode_content = false);

// Carries out `operation` after examining it as it stands now, reporting on
// the context's streams as apply_file_entry does; what it makes, and what
// its backup gives up, is recorded in `journal` before it is made. `whole`:
// whole_patch() of the patch, where known. `prebuilt`: its result, built and
// checked beforehand in a new file beside its target, where there is one.
EntryResult apply_operation(const Operation& operation, OpenPatch& patch, const ApplyContext& context,
                            Journal& journal, const WholePatch* whole = nullptr,
                            std::unique_ptr<File> prebuilt = nullptr);

// Undoes an applied `operation` beneath `root` (an added file removed when
// the journal says a run made it and it still holds the result, a removed
// or updated one put back from its NAME.bak with what the journal says its
// backup gave up, the folders made on the way removed, and so on). Prints
// nothing.
EntryResult restore_operation(const Operation& operation, OpenPatch& patch, Folder& root, Journal& journal);

// Removes the folders that the journal's records from the `from`th on say a
// run made, deepest first, where they are empty: those a run made on the
// way to names that are gone again. Error: why one could not be looked at
// or removed.
Status remove_made_folders(Folder& root, const Journal& journal, std::size_t from = 0);

}  // namespace tessiver
