// tessiver-make: creating, inspecting and verifying patch files. Each command
// writes its report to `out`, its errors to `err`, and returns the exit code.
#pragma once

#include <ostream>
#include <string>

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

}  // namespace tessiver
