// The tree as the operations examined so far leave it, laid over the real
// one: what an examination of a whole patch looks at before anything is
// written, so that an operation sees the names the earlier ones vacate, the
// folders they make and remove, the files and links they put in place.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patchfile/delta_section.h"
#include "platform/status.h"

namespace tessiver {

// What an earlier operation leaves at a name.
struct PlannedName {
  enum class Kind { absent, file, folder, link };
  Kind kind = Kind::absent;
  FileState state;   // a file's bytes and mode
  std::string text;  // a link's text
};

// One name of the planned tree. A node without `planned` is as the real
// tree has it; below a planned folder or a planned absence the real tree no
// longer counts: only planned names stand there.
struct PlannedNode {
  std::optional<PlannedName> planned;
  std::map<std::string, std::unique_ptr<PlannedNode>> children;
};

struct PlannedTree {
  PlannedNode root;
};

// What the plan says of the name whose components are `parts`. Returns ok
// with `found` empty when the real tree decides, ok with it set when the
// earlier operations do. Errors: not_found (a folder on its way is gone by
// then), not_regular (a name on its way is no folder by then).
Status planned_at(const PlannedTree& plan, const std::vector<std::string>& parts,
                  std::optional<PlannedName>* found);

// The planned names directly inside the folder `parts`, and whether the
// real folder's own names still count there.
struct PlannedChildren {
  std::map<std::string, PlannedName> names;
  bool real_counts = true;
};
PlannedChildren planned_children(const PlannedTree& plan, const std::vector<std::string>& parts);

// Records that `parts` holds `name` once an operation is done, with the
// folders on its way made where the plan had something else there.
void plan_name(PlannedTree& plan, const std::vector<std::string>& parts, const PlannedName& name);

// Records what a ready `operation` on the name `parts` (a move's new name
// `to`) leaves: the names it makes, the names it takes away, and the
// backups it keeps (NAME.bak); `folder_emptied` for a folder removed empty,
// that leaves no backup.
void plan_operation(PlannedTree& plan, const Operation& operation, const std::vector<std::string>& parts,
                    const std::vector<std::string>& to, bool folder_emptied);

}  // namespace tessiver
