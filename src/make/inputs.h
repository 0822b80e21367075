// create's inputs: which files of OLD and NEW are compared, and which
// differences the format cannot express. Internal to the make room.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "make/maker.h"
#include "platform/status.h"

namespace tessiver {

struct FilePair {
  std::string name;  // the target name in the patch
  std::string old_path;
  std::string new_path;
  std::uint64_t size = 0;
};

// The pairs of OLD and NEW to compare into `pairs`, and into `refusals`
// every file that file entries cannot express ("NAME: only in OLD", ...). A
// failure says why there are no pairs at all.
Status pair_inputs(const CreateOptions& options, std::vector<FilePair>* pairs,
                   std::vector<std::string>* refusals);

// What stands at one relative path of a tree.
struct TreeNode {
  enum Kind { file, link, folder, other } kind = file;
  std::uint64_t size = 0;     // of a file
  std::uint32_t mode = 0;     // read, write and execute bits of a file or folder
  std::uint32_t special = 0;  // its set-user-ID, set-group-ID and sticky bits
  std::string path;           // where it is read from
  std::string link_text;
  bool empty = false;  // a folder with nothing listed below it
};
using Tree = std::map<std::string, TreeNode>;

// OLD and NEW as trees by relative path with "/" separators, links listed and
// not followed, without what `options.excludes` leaves out. Two files are two
// trees of one file each, named as the patch names it.
Status read_trees(const CreateOptions& options, Tree* old_tree, Tree* new_tree);

// Whether `glob` matches all of `text`: `*` any run of bytes ("/" included),
// `?` one byte, `[...]` one of a set (`!` or `^` first: one not in it), `\`
// the next byte as it is.
bool glob_match(std::string_view glob, std::string_view text);

}  // namespace tessiver
