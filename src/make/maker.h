// tessiver-make: creating, inspecting and verifying patch files. Each command
// writes its report to `out`, its errors to `err`, and returns the exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "apply/apply.h"

#include "make/diff.h"
#include "patchfile/patch_file.h"

namespace tessiver {

struct CreateOptions {
  std::string old_path;  // a file, or a folder compared file by file
  std::string new_path;  // of the same kind as old_path
  std::string out_path;
  std::string reverse_path;  // also writes NEW -> OLD here when set
  std::string version;
  std::string url;
  std::string notes_path;  // release notes read from this file when set
  std::string name;        // target name when comparing two files
  std::string key;
  DiffOptions diff;
  bool show_progress = false;
};

int create_patch(const CreateOptions& options, std::ostream& out, std::ostream& err);

int inspect_patch(const std::string& patch_path, const std::string& key, bool json, std::ostream& out,
                  std::ostream& err);

// A dry run of Apply Patch against the files in `dir`; touches nothing.
int verify_patch(const std::string& patch_path, const std::string& dir, const std::string& key, bool json,
                 std::ostream& out, std::ostream& err);

// Exit codes of apply and restore.
inline constexpr int kExitDone = 0;        // every entry done, or already so
inline constexpr int kExitFailed = 1;      // the patch is unusable, or writing failed
inline constexpr int kExitUsage = 2;       // wrong arguments
inline constexpr int kExitNotApplied = 3;  // an entry was refused before writing

struct ApplyOptions {
  std::string patch_path;
  std::string dir;  // the folder of the targets; empty: the current one
  std::string key;
  bool json = false;
  bool all_or_nothing = false;
};

struct EntryReport {
  std::string target_name;
  std::string status;  // as verify names it, or "applied", "rolled back", "failed"
  std::string reason;  // for failures
};

struct PatchReport {
  std::vector<EntryReport> entries;
  int exit_code = kExitDone;
};

// Apply Patch on every entry through `context`, from the patch's first entry.
// With `all_or_nothing`, every entry is checked first and nothing is applied
// unless all are ready or already applied; a later failure puts the entries
// this run applied back from their backups.
PatchReport apply_entries(OpenPatch& patch, const ApplyContext& context, bool all_or_nothing);

// apply: the menu's Apply Patch for scripts, with a report on `out` and the
// exit codes above. Progress is drawn on `progress` (nothing when null).
int apply_patch(const ApplyOptions& options, std::ostream* progress, std::ostream& out, std::ostream& err);

// restore: puts each target back from its NAME.bak where that holds the file
// the patch was made for; a report on `out`, the exit codes above.
int restore_patch(const ApplyOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tessiver
