// What the operation kinds of a delta section share: finding a name beneath
// the root, looking at what stands there, building a new file from the
// patch's streams, and each kind's record of examine, commit and undo.
// Internal to the apply room: operations.h is its face.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apply/apply.h"
#include "apply/journal.h"
#include "apply/operations.h"
#include "apply/planned_tree.h"
#include "patchfile/delta_section.h"

namespace tessiver {

extern const char* const kUpToDate;
extern const char* const kMissing;
extern const char* const kWrongResult;
extern const char* const kNotExpected;
extern const char* const kTaken;
extern const char* const kChanged;
extern const char* const kDamagedContent;
extern const EntryResult kRestored;
// Of restore: a name that stands as this patch would make it, which no
// record of its runs says a run made; it may be the user's, so it stays.
extern const EntryResult kNoRecord;

// The folder that holds a name, and the name's last component there. Links
// on the way are followed where they stay inside the root; the last
// component never is.
struct Place {
  std::unique_ptr<Folder> folder;
  std::string leaf;
  std::string parent;  // the folder's path beneath the root, "." for the root
};

// Finds where `name` goes beneath `root`; with `make`, missing folders on the
// way are made (each flushed into its parent), each recorded in `journal`
// first when one is given. Errors: unsafe_name, outside, not_found (a folder
// on the way is missing), not_regular (one is not a folder), failed.
Status locate(Folder& root, const std::string& name, bool make, Place* place, Journal* journal = nullptr);

// Where a commit or an undo works: the root, and the journal of what runs
// of the patch made beneath it.
struct Working {
  Folder& root;
  Journal& journal;
  // The operation's result, built and checked before the run in a new file
  // beside its target, for the commit to take instead of building it.
  std::unique_ptr<File>* prebuilt = nullptr;
};

// Makes the empty folder `leaf` of `place` for the operation's `path`,
// recorded in the journal first. Errors: those of Folder::make_folder.
Status make_recorded_folder(Working& at, Place& place, const std::string& path);

// Takes from the source `file` of `path`, which is to be kept as a backup,
// the privileges a backup never keeps, recorded in the journal first for
// restore to give back; `*taken` says what was taken, for a failed step
// to give back at once.
Status take_privileges(Working& at, const std::string& path, File& file, std::string* taken);

// Removes the folder `path` when it is an empty folder; `kept` says it is
// one that is not empty.
Status remove_made_folder(Folder& root, const std::string& path, bool* kept);

// Removes the folders on the way to `path` that the journal says a run
// made, deepest first, as far as each is empty.
Status remove_made_folders(Working& at, const std::string& path);

// What a failure to locate a name means for an operation on it.
EntryResult not_located(const Status& status);

// A failure while writing: "it changed while it was being patched" for a
// file that changed under the run, else the status's own words.
EntryResult failure(const Status& status);

// What stands at a name, against the states an operation expects there.
enum class Found { absent, expected, result, other, not_file };

// A file that was opened and looked at, with its identity as it was then.
struct Held {
  std::unique_ptr<File> file;
  FileIdentity checked;
  // Its size and mode are those expected, and its SHA-256 is left to the
  // build that reads it (inspect's `defer_digest`).
  bool digest_pending = false;
};

// What an examination looks at: the tree beneath `root` as the operations
// before this one leave it (`plan`, empty when they are carried out).
struct Examining {
  Folder& root;
  const PlannedTree& plan;
  // The source is held locked, for a commit that follows.
  bool lock = false;
  // The streams an operation found ready would use are decoded and checked
  // (check_content) where its source stands in the tree.
  bool decode = false;
  // What is known of the whole patch: the links it makes, the tree as it
  // leaves it, the added links refused for the tree's links.
  const WholePatch* whole = nullptr;
  // A source that only the expected state can be is left unhashed, for the
  // commit that follows to hash as it builds (Held::digest_pending).
  bool defer_digest = false;
};

// What `scene` shows at `name` by its plan: planned_at(), after the name's
// own checks (unsafe_name).
Status seen_in_plan(const Examining& scene, const std::string& name, std::optional<PlannedName>* planned);

// Opens the file at `leaf` (locked with `lock`) and compares it with
// `result`, then `expected`. Modes are compared where the file system keeps
// them. With `defer_digest`, a file whose size and mode are the expected
// ones and whose size is not the result's is found expected unhashed, with
// held->digest_pending. Errors are those of reading.
Status inspect(Folder& folder, const std::string& leaf, const FileState& expected, const FileState* result,
               bool lock, Held* held, Found* found, bool defer_digest = false);

// Writes the operation's result into `fresh` front to back, from its streams
// (or, for a move without content, from `source`), and checks it against
// the declared result. Returns result_mismatch when it differs or the data
// is damaged, failed when writing or reading fails, else ready.
EntryResult build(const Operation& op, OpenPatch& patch, File* source, File& fresh);
// The same from its streams into `out` from byte `at` on.
EntryResult build_at(const Operation& op, OpenPatch& patch, File* source, File& out, std::uint64_t at);

// The new file that a commit puts in place: the result the run built
// beforehand (at.prebuilt), else one made in `folder` and built there.
// With `check_source`, the source's SHA-256 is taken from the bytes read for
// the build (or, for a result built beforehand, by reading it whole) and
// must be check_source's: else mismatch, and `*fresh` holds nothing to use.
EntryResult built_result(const Operation& op, OpenPatch& patch, File* source, Working& at, Folder& folder,
                         std::unique_ptr<File>* fresh, const FileState* check_source = nullptr);

// build() into a sink that keeps nothing: whether the operation's streams
// (read in bounded memory) decode to its declared result. Returns ready,
// result_mismatch (reason kDamagedContent), or failed. A move without
// content is ready: its bytes are the source's, checked already.
EntryResult check_content(const Operation& op, OpenPatch& patch, File* source);

// Gives the built file its permission bits and puts them on disk with its
// bytes: the result's mode, else `source`'s, else a new file's default.
Status finish_file(const Operation& op, File& fresh, File* source);

// Flushes the folder whose names changed: until then they may not outlive a
// crash, so a failure is a failed operation whose names are in place.
EntryResult flushed(Folder& folder);

// Ready when LEAF.bak may be named in the place's folder; else why not.
EntryResult backup_named(Place& place);

// Where the backup of `name` is kept once it is gone: beside it as
// LEAF.bak, in folders on the way that went in turn, as FOLDER.bak, with
// what they held; a folder made again as a link or a file went too.
Status locate_backup(Folder& root, const std::string& name, Place* place);

// Whether the backup of a name that is gone holds the source: a remove
// that was done.
bool kept_as_backup(const Operation& op, const Examining& scene);

// Whether a later operation makes `op.path` again (by the whole patch)
// and what stands there, where the plan does not decide, is what it makes:
// a remove whose name changed kind was done when its backup holds the
// source.
bool remade_in_place(const Operation& op, const Examining& scene);

// What stands at a name, for the folder and link kinds: nothing in `kind`
// when the name, or a folder on its way, is missing.
Status kind_at(Folder& root, const std::string& name, Place* place, std::optional<NameKind>* kind);

// kind_at() as `scene` shows it; `planned` is set where the plan decided,
// and `place` then holds the root and the name's leaf.
Status kind_seen(const Examining& scene, const std::string& name, Place* place, std::optional<NameKind>* kind,
                 std::optional<PlannedName>* planned);

// Whether `leaf` in `folder` is a link holding `text`, with its identity.
bool is_link_to(Folder& folder, const std::string& leaf, const std::string& text, FileIdentity* checked);

bool ends_in_bak(const std::string& name);

// A planned file against the states an operation expects there.
Found planned_file(const PlannedName& name, const FileState& expected, const FileState* result);

// What an examination found, for the commit that follows it to act on.
// Each kind fills the fields it uses.
struct Examined {
  Place place;  // where the operation's name is
  Held held;    // the source file, where there is one
  Found found = Found::absent;
  Place target;                    // a move's new name
  Found standing = Found::absent;  // what stands at a move's new name
  FileIdentity checked;            // a folder or link to be taken away
  bool empty = false;              // a folder to remove holds nothing
  // The plan decided what stands at the name: nothing was opened, and
  // `place` holds the root with the name's leaf, for its limits.
  bool planned = false;
};

// check_content() of a ready operation where `scene` asks for it: the
// examination's result, or why the content cannot be used.
EntryResult content_checked(const Operation& op, OpenPatch& patch, const Examining& scene,
                            const Examined& found, EntryResult examined);

// The kinds of a source file that is to be there: update, remove, move and
// set mode. `result` is what stands there once the operation is done, where
// that is still the same name.
EntryResult examine_source(const Operation& op, const Examining& scene, const FileState* result,
                           Examined* found);

// `examined`, unless it is ready and the examined name cannot be moved or
// removed (its folder or itself marked append-only or immutable):
// not_writable, so that nothing is made for an operation that cannot end.
// A name an earlier operation makes is looked at when it stands.
EntryResult name_may_go(const Examined& found, EntryResult examined);

// What a rename of a backup back to the place's name, one that refuses a
// taken name, met: the name taken meanwhile, or the backup changed.
EntryResult not_put_back(const Status& status, Place& place);

// Puts `leaf.bak`, which must hold the source, back as `leaf` with the
// privileges the journal says it gave up: over what stands there with
// `replaces` (the updated file), else only where nothing has that name, up
// to the rename itself.
EntryResult put_back(const Operation& op, Working& at, Place& place, bool replaces);

// Removes the file the operation made at `name` when the journal says a run
// made it and it still holds the result, then the folders made on its way;
// what the user had there, or holds something else now, is left alone.
EntryResult remove_made(const Operation& op, const std::string& name, Working& at);

// Puts back the source that `op` took from its name (update, remove,
// move) from NAME.bak. With `replaces`, over what stands there now (the
// updated file); else only where the name is free.
EntryResult restore_source(const Operation& op, Working& at, bool replaces);

// One kind of operation. `examine` writes nothing: it says whether the
// operation is ready, already applied, or why not, and fills `found`;
// `commit` carries out a ready operation from what its examination found;
// `undo` puts back what an applied operation changed beneath `root`. None
// prints.
struct OperationKindOps {
  EntryResult (*examine)(const Operation& op, OpenPatch& patch, const Examining& scene, Examined* found);
  EntryResult (*commit)(const Operation& op, OpenPatch& patch, Working& at, Examined& found);
  EntryResult (*undo)(const Operation& op, OpenPatch& patch, Working& at);
};

extern const OperationKindOps kUpdateFileOps;
extern const OperationKindOps kAddFileOps;
extern const OperationKindOps kRemoveFileOps;
extern const OperationKindOps kMoveFileOps;
extern const OperationKindOps kAddFolderOps;
extern const OperationKindOps kRemoveFolderOps;
extern const OperationKindOps kAddLinkOps;
extern const OperationKindOps kSetModeOps;
extern const OperationKindOps kRemoveLinkOps;
extern const OperationKindOps kSetFolderModeOps;

// The record of `kind`, or nothing for a kind this version does not know.
const OperationKindOps* operation_kind_ops(OperationKind kind);

}  // namespace tessiver
