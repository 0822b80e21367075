// What the maker's commands share: the prefix of their error lines, opening
// a patch with its entries checked, opening the folder of the targets, and
// JSON as the reports write it. Internal to the make room.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "patchfile/delta_section.h"
#include "patchfile/patch_file.h"
#include "patchfile/signature.h"
#include "platform/file_system.h"
#include "platform/status.h"
#include "tessiver.h"

namespace tessiver {

inline constexpr const char* kProgram = "tessiver-make: ";

// How the error lines name the patch at `path`: "standard input" for "-".
std::string shown_patch_name(const std::string& path);

// Opens the patch file at `path` and checks all of its entries. With `trust`
// requiring a signature, the patch is read from a private copy, so that what
// is checked is what is used. The message of a failure is the whole line
// after the program's name ("PATH: damaged: ..."). A `path` of "-" is
// standard input, always read into a private copy.
Status open_checked(const std::string& path, const std::string& key, std::optional<OpenPatch>* patch,
                    const Trust& trust = Trust{});

// The folder of the targets beneath `file_system`: `dir`, or else the
// current one. The message of a failure is "DIR: REASON".
Status open_targets(FileSystem& file_system, const std::string& dir, std::unique_ptr<Folder>* root);

// Opens the patch at `path` (open_checked()) and the folder of its targets
// (open_targets()) for a command that changes what restore would put back;
// a build that requires it wants the patch's signature. On a failure,
// reports it on `out` or `err` and returns the exit code.
std::optional<int> open_patch_and_targets(const std::string& path, const std::string& key, const Trust& trust,
                                          bool json, FileSystem& file_system, const std::string& dir,
                                          std::optional<OpenPatch>* patch, std::unique_ptr<Folder>* root,
                                          std::ostream& out, std::ostream& err);

// A run of the library (tessiver.h) on a patch the maker opened and
// checked: apply, verify and restore are its clients. The patch is handed
// over; the runs go through `file_system`, which must outlive this, and
// want no signature (the maker checks and reports that itself).
class LibraryRun {
 public:
  LibraryRun(OpenPatch patch, FileSystem& file_system);
  ~LibraryRun();
  LibraryRun(const LibraryRun&) = delete;
  LibraryRun& operator=(const LibraryRun&) = delete;

  tsv_patch* patch() const { return patch_; }
  // Defaults but the file system and the trust, for the caller to add to.
  tsv_options options() const;
  // What went wrong with the patch as a whole, after a run that says so
  // (TSV_E_DAMAGED, TSV_E_TOO_NEW), as the engine's run reports it; throws
  // for running out of memory and for a fault of the library.
  Status patch_status(int result) const;

 private:
  tsv_patch* patch_;
  tsv_file_system table_{};
  bool own_file_system_ = false;  // the platform's needs no table
};

// The version of the JSON reports' layout (docs/schemas), raised when a
// field is renamed, removed or changes its meaning.
inline constexpr int kSchemaVersion = 1;

// `report`, an object, with `schema_version` added, as the maker's JSON:
// indented by two, byte strings that are not UTF-8 with replacement
// characters, and every control character, DEL and the C1 controls
// included, as a \u escape, so that no terminal acts on it.
std::string json_text(nlohmann::json report);

// Sets `field` of `item` to `text` and, when `text` is not valid UTF-8 (so
// the JSON shows replacement characters), `FIELD_bytes` to its exact bytes
// in lower-case hexadecimal.
void set_text(nlohmann::json& item, const std::string& field, const std::string& text);

// set_text() of `target_name`.
void set_target_name(nlohmann::json& item, const std::string& name);

// Sets `kind`, `path`, and `new_path` (a move) or `link_text` (a link) of
// `item`, each with its exact bytes as set_text() gives them.
void set_operation(nlohmann::json& item, const Operation& operation);

// The operations of the patch's delta section, none when it has none; the
// patch is left at its first entry. The message of a failure is the whole
// line after the program's name, naming `path`.
Status read_operations(OpenPatch& patch, const std::string& path, std::vector<Operation>* operations);

// The error report: `message`, `details` when there are any, and
// `exit_code`, on `out`.
void write_error_json(std::ostream& out, int exit_code, const std::string& message,
                      const std::vector<std::string>& details = {});

// A command's stop before it has a report: the line `prefix` + `message` on
// `err` and, with `json`, an error report on `out` carrying `message`,
// `details` when there are any, and `exit_code`. Returns `exit_code`.
int report_error(bool json, int exit_code, const std::string& message, std::ostream& out, std::ostream& err,
                 std::string_view prefix = kProgram, const std::vector<std::string>& details = {});

}  // namespace tessiver
