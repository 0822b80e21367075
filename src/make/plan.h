// The operations of a delta patch: every difference between two trees as
// updates, adds, removes, moves, folders, links and modes, in the order in
// which they apply. Internal to the make room.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "delta/differ.h"
#include "make/inputs.h"
#include "make/payloads.h"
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

// Where a plan stands, for a progress line: the file whose contents are
// being made (`file` of `files`) and the bytes of its result matched, then
// encoded, so far.
struct PlanStep {
  enum Stage { matching, encoding } stage = matching;
  const std::string* name = nullptr;
  std::size_t file = 0;
  std::size_t files = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
using PlanProgress = std::function<void(const PlanStep& step)>;

// What a plan makes besides its operations: with `payloads`, each
// operation's content framed there for format 3, as it is encoded, else its
// streams held whole for the seekable layout; and steps told to `progress`
// (may be empty).
struct PlanOutput {
  PayloadStore* payloads = nullptr;
  PlanProgress progress;
};

// The operations that turn `old_tree` into `new_tree`. A removed file whose
// bytes stand at an added path is moved there; one whose name, or else whose
// folder, an added file shares is moved and changed when its delta is at
// most half of the whole file's. Each update and changed move carries the
// smaller of the delta and the whole file. Each operation's digests are of
// the bytes it carries, read once with them. Files are read through
// `file_system`. A failure: a file could not be read.
Status plan_operations(const Tree& old_tree, const Tree& new_tree, const DiffSettings& settings, Plan* plan,
                       FileSystem& file_system = system_file_system(), const PlanOutput& output = {});

// Whether file entries express every difference of the two trees, told
// from the listings alone: the same names, each file of its length and
// permission bits, nothing that a plan would refuse. The same answer as
// entries_express on the operations that plan_operations would make.
bool trees_fit_entries(const Tree& old_tree, const Tree& new_tree);

// Whether file entries express `operations`: updates that keep each file's
// length and permission bits, and nothing else.
bool entries_express(const std::vector<OperationToWrite>& operations);

}  // namespace tessiver
