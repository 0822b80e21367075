// What the maker's commands share: the prefix of their error lines, opening
// a patch with its entries checked, opening the folder of the targets, and
// JSON as the reports write it. Internal to the make room.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "patchfile/patch_file.h"
#include "patchfile/signature.h"
#include "platform/file_system.h"
#include "platform/status.h"

namespace tessiver {

inline constexpr const char* kProgram = "tessiver-make: ";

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

// `value` as the maker's JSON: indented by two, byte strings that are not
// UTF-8 with replacement characters, and every control character, DEL and
// the C1 controls included, as a \u escape, so that no terminal acts on it.
std::string json_text(const nlohmann::json& value);

}  // namespace tessiver
