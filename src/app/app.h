// The console front end: program entry, the choice of the patch file, and the
// menu.
#pragma once

#include <istream>
#include <optional>
#include <string>

#include "apply/apply.h"
#include "patchfile/patch_file.h"
#include "patchfile/signature.h"
#include "tessiver.h"

namespace tessiver {

// Runs the whole program on its command line; returns the exit code.
int run_program(int argc, char** argv);
// The same, requiring signatures as `trust` says in place of the build's keys.
int run_program(int argc, char** argv, const Trust& trust);

// The patch that this program carries at its own file's end when it is a
// self-applying one, read as a patch file is (from a private copy when
// `trust` requires a signature); `patch` stays empty when it carries none.
// Returns false, having said why on standard error, when those bytes are
// damaged or cannot be read.
bool open_own_patch(const Trust& trust, std::optional<OpenPatch>* patch);

// Searches the current folder, in listing order, for the first regular file
// (symbolic links followed) whose extension is exactly ".patch", and prints
// "Auto-detected patch file: PATH". Entries that cannot be examined are
// skipped. Returns nothing when no entry qualifies.
std::optional<std::string> select_patch_file();

// True when `file_name` has the extension ".patch": the part from its last
// dot, where a leading dot does not count, compared byte for byte.
bool has_patch_extension(std::string_view file_name);

// Shows the menu and acts on choices from standard input until Exit or the end
// of the input, running Apply Patch through the library. Returns
// Console::lost when Apply Patch lost standard output, which ends the run.
Console run_menu(tsv_patch* patch);

struct Choice {
  enum Kind { number, invalid, end_of_input } kind = end_of_input;
  int value = 0;
};

// Reads one menu choice as formatted input reads an int: white space skipped,
// an optional sign and digits taken, what follows left in `in`. Input that is
// not a number or does not fit in an int is invalid, and the rest of its line
// is discarded.
Choice read_choice(std::istream& in);

}  // namespace tessiver
