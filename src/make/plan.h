// The operations of a delta patch: every difference between two trees as
// updates, adds, removes, moves, folders, links and modes, in the order in
// which they apply. Internal to the make room.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "delta/differ.h"
#include "make/inputs.h"
#include "patchfile/delta_section.h"
#include "platform/file_system.h"
#include "platform/status.h"

namespace tessiver {

struct Plan {
  std::vector<OperationToWrite> operations;
  // What no operation can express ("NAME: REASON"); the operations are then
  // not to be used.
  std::vector<std::string> refusals;
  // Files updated whole because no delta of them fits the memory budget.
  std::vector<std::string> carried_whole;
};

// The operations that turn `old_tree` into `new_tree`. A removed file whose
// bytes stand at an added path is moved there; one whose name, or else whose
// folder, an added file shares is moved and changed when its delta is at
// most half of the whole file's. Each update and changed move carries the
// smaller of the delta and the whole file. Each operation's digests are of
// the bytes it carries, read once with them. Files are read through
// `file_system`. A failure: a file could not be read.
Status plan_operations(const Tree& old_tree, const Tree& new_tree, const DiffSettings& settings, Plan* plan,
                       FileSystem& file_system = system_file_system());

// Whether file entries express every difference of the two trees, told
// from the listings alone: the same names, each file of its length and
// permission bits, nothing that a plan would refuse. The same answer as
// entries_express on the operations that plan_operations would make.
bool trees_fit_entries(const Tree& old_tree, const Tree& new_tree);

// Whether file entries express `operations`: updates that keep each file's
// length and permission bits, and nothing else.
bool entries_express(const std::vector<OperationToWrite>& operations);

}  // namespace tessiver
