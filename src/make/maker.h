// tessiver-make's commands: creating, inspecting, verifying, applying,
// restoring and signing patch files, and making keys. Each command writes
// its report to `out`, its errors to `err`, and returns the exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "apply/apply.h"
#include "apply/run.h"

#include "make/diff.h"
#include "patchfile/patch_file.h"
#include "patchfile/signature.h"
#include "platform/file_system.h"
#include "platform/status.h"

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
  std::string sign_key_path;  // a PEM private key: the patches are signed with it
  DiffOptions diff;
  bool show_progress = false;
  bool json = false;  // report what was written as JSON
};

int create_patch(const CreateOptions& options, std::ostream& out, std::ostream& err);

// What the commands that read a patch are told: inspect, verify, apply and
// restore.
struct PatchOptions {
  std::string patch_path;
  std::string dir;  // the folder of the targets; empty: the current one
  std::string key;
  bool json = false;
};

// inspect and verify tell who signed the patch and whether the signature
// holds by a key of `trust`; verify fails when `trust` requires a signature
// that does not hold. inspect does not look at targets.
int inspect_patch(const PatchOptions& options, std::ostream& out, std::ostream& err,
                  const Trust& trust = build_trust());

// A dry run of Apply Patch against the files in `options.dir` of
// `file_system`; touches nothing.
int verify_patch(const PatchOptions& options, FileSystem& file_system, std::ostream& out, std::ostream& err,
                 const Trust& trust = build_trust());

// keygen: writes a new P-256 key pair as NAME.key (private, for its owner
// alone) and NAME.pub. Refuses to replace either.
int make_keys(const std::string& name, std::ostream& out, std::ostream& err);

// sign: signs PATCH with the private key at `key_path`, in place of whatever
// followed its last entry.
int sign_patch(const std::string& patch_path, const std::string& key_path, std::ostream& out,
               std::ostream& err);

// The keys of a PEM file of public keys, as a Trust that requires them. The
// message of a failure is the whole line after the program's name.
Status read_trust_file(const std::string& path, Trust* trust);

// Exit codes of apply and restore.
inline constexpr int kExitDone = 0;        // every entry done, or already so
inline constexpr int kExitFailed = 1;      // the patch is unusable, or writing failed
inline constexpr int kExitUsage = 2;       // wrong arguments
inline constexpr int kExitNotApplied = 3;  // an entry was refused before writing

struct ApplyOptions : PatchOptions {
  bool all_or_nothing = false;
  Trust trust = build_trust();  // apply refuses a patch it does not trust
};

// apply: the menu's Apply Patch for scripts, on the targets in `options.dir`
// of `file_system`, with a report on `out` and the exit codes above.
// Progress is drawn on `progress` (nothing when null).
int apply_patch(const ApplyOptions& options, FileSystem& file_system, std::ostream* progress,
                std::ostream& out, std::ostream& err);

// restore: puts each target in `options.dir` of `file_system` back from its
// NAME.bak where that holds the file the patch was made for; a report on
// `out`, the exit codes above. Like apply, it refuses a patch that `trust`
// does not accept; `options.all_or_nothing` is not used.
int restore_patch(const ApplyOptions& options, FileSystem& file_system, std::ostream& out, std::ostream& err);

}  // namespace tessiver
