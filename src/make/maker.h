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

// What create writes: file entries only, a delta section behind the guard
// entry, or whichever of the two is smaller (file entries when no larger).
enum class PatchFormat { automatic, classic, delta };

// A self-applying program: the tessiver program for `windows` or Linux with
// a patch appended (docs/patch-format.md).
struct BundleOptions {
  std::string out_path;      // none when empty; for Windows, ".exe" is added unless it ends so
  std::string program_path;  // empty: the tessiver program beside this maker
  bool windows = false;      // for Windows, from tessiver.exe; else for Linux
};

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
  PatchFormat format = PatchFormat::automatic;
  // The layout of a delta section: 3, read in one forward pass; 2, the
  // seekable one older releases read (format 1 where its operations allow).
  std::uint32_t delta_format = 3;
  std::vector<std::string> excludes;  // globs of relative paths left out of both sides
  // The most memory one file's delta may take; 0: the default, a quarter
  // of the machine's memory. A file whose delta does
  // not fit is carried whole.
  std::uint64_t memory = 0;
  unsigned threads = 0;  // of the differ; 0: every core this process may use
  bool show_progress = false;
  bool quiet = false;    // no report
  bool verbose = false;  // a line for each changed file as well
  bool json = false;     // report what was written as JSON
  BundleOptions bundle;  // also writes the patch into a self-applying program
};

// Writes the patch, and the report on `out`. An output path of "-" is `out`
// itself: the report then goes to `err`.
int create_patch(const CreateOptions& options, std::ostream& out, std::ostream& err);

// What the commands that read a patch are told: inspect, verify, apply and
// restore. A patch path of "-" is standard input, read into a private copy.
struct PatchOptions {
  std::string patch_path;
  std::string dir;  // the folder of the targets; empty: the current one
  std::string key;
  bool json = false;
  // Each entry's reason in the reports of verify, apply and restore, and
  // each chunk in inspect's.
  bool verbose = false;
};

// inspect and verify tell who signed the patch and whether the signature
// holds by a key of `trust`; verify fails when `trust` requires a signature
// that does not hold. inspect does not look at targets.
int inspect_patch(const PatchOptions& options, std::ostream& out, std::ostream& err,
                  const Trust& trust = build_trust());

// A dry run of Apply Patch against the files in `options.dir` of
// `file_system`; touches nothing. Exits with 0 when apply would succeed,
// 5 when every entry is already applied, 3 when an entry would be refused,
// 1 when the patch cannot be read or a required signature does not hold.
int verify_patch(const PatchOptions& options, FileSystem& file_system, std::ostream& out, std::ostream& err,
                 const Trust& trust = build_trust());

// keygen: writes a new P-256 key pair as NAME.key (private, for its owner
// alone) and NAME.pub. Refuses to replace either.
int make_keys(const std::string& name, std::ostream& out, std::ostream& err);

// sign: signs PATCH with the private key at `key_path`, in place of whatever
// followed its last entry.
int sign_patch(const std::string& patch_path, const std::string& key_path, std::ostream& out,
               std::ostream& err);

// bundle: writes the self-applying program of `options` with the patch file
// at `patch_path` (checked as verify opens it, read with `key`).
int bundle_patch(const BundleOptions& options, const std::string& patch_path, const std::string& key,
                 std::ostream& out, std::ostream& err);

// Adds the keys of a PEM file of public keys to `trust`, which then
// requires a signature. The message of a failure is the whole line after
// the program's name.
Status read_trust_file(const std::string& path, Trust* trust);

// Exit codes of the commands that read a patch.
inline constexpr int kExitDone = 0;            // every entry done, or already so; verify: ready
inline constexpr int kExitFailed = 1;          // the patch is unusable or untrusted, or writing failed
inline constexpr int kExitUsage = 2;           // wrong arguments
inline constexpr int kExitNotApplied = 3;      // refused before anything was written
inline constexpr int kExitPartial = 4;         // some entries done, others refused
inline constexpr int kExitAlreadyApplied = 5;  // verify: every entry already applied

struct ApplyOptions : PatchOptions {
  // Applies what it can; without it nothing is applied unless every entry
  // is ready or already applied, and a failure undoes the run's entries.
  bool partial = false;
  Trust trust = build_trust();  // apply refuses a patch it does not trust
};

// apply: the menu's Apply Patch for scripts, on the targets in `options.dir`
// of `file_system`, with a report on `out` and the exit codes above (4 only
// with `options.partial`). Progress is drawn on `progress` (nothing when
// null).
int apply_patch(const ApplyOptions& options, FileSystem& file_system, std::ostream* progress,
                std::ostream& out, std::ostream& err);

// restore: puts each target in `options.dir` of `file_system` back from its
// NAME.bak where that holds the file the patch was made for; a report on
// `out`, the exit codes above. Like apply, it refuses a patch that `trust`
// does not accept; each entry is restored on its own, as with
// `options.partial`.
int restore_patch(const ApplyOptions& options, FileSystem& file_system, std::ostream& out, std::ostream& err);

// forget: removes the backups that runs of the patch left in `options.dir`
// of `file_system` where the patch's result stands (apply/forget.h), so that
// restore can no longer put those back; a report on `out`. Exit codes: 0
// nothing kept, 1 the patch is unusable or untrusted or a backup could not
// be read or removed, 3 backups kept and none removed, 4 some of each.
int forget_patch(const ApplyOptions& options, FileSystem& file_system, std::ostream& out, std::ostream& err);

}  // namespace tessiver
