// create's inputs: OLD and NEW as two files or two folders, listed without
// following links, less what --exclude leaves out, and paired name by name.
#include "make/inputs.h"

#include <filesystem>
#include <system_error>

#include "make/deltas.h"
#include "platform/bytes.h"

namespace tessiver {

namespace fs = std::filesystem;

namespace {

// Paths become UTF-8 bytes on every platform, so names compare alike whatever the native path
// encoding is.
std::string bytes_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

bool excluded(const std::string& name, const std::vector<std::string>& excludes) {
  for (const std::string& glob : excludes) {
    if (glob_match(glob, name)) return true;
  }
  return false;
}

// The start of every name the engine makes in a tree and never ships: its
// journal and its temporary names.
constexpr std::string_view kEngineNames = ".tessiver-";

// Everything below `root` by its relative path; an excluded folder, and one
// the engine made, is not entered.
Status list_tree(const std::string& root, const std::vector<std::string>& excludes, Tree* tree) {
  std::error_code ec;
  const fs::path base = path_from_bytes(root);
  fs::recursive_directory_iterator it(base, fs::directory_options::none, ec);
  // A failed increment sets `ec` and ends the walk, which is why `ec` is looked at again after the
  // loop.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    const std::string name = bytes_of(it->path().lexically_relative(base).generic_u8string());
    // Globs see the whole relative path with forward slashes, while the engine's prefix is tested
    // on the last component, and so at any depth.
    if (excluded(name, excludes) || bytes_of(it->path().filename()).starts_with(kEngineNames)) {
      // Without this the next increment would descend into the skipped folder and list what it
      // holds.
      if (fs::is_directory(status)) it.disable_recursion_pending();
      continue;
    }
    TreeNode node;
    node.path = bytes_of(it->path());
    node_modes(status, &node.mode, &node.special);
    if (fs::is_directory(status)) {
      node.kind = TreeNode::folder;
    } else if (fs::is_symlink(status)) {
      node.kind = TreeNode::link;
      node.link_text = bytes_of(fs::read_symlink(it->path(), ec));
    } else if (fs::is_regular_file(status)) {
      node.size = it->file_size(ec);
    } else {
      node.kind = TreeNode::other;
    }
    if (ec) break;
    (*tree)[name] = node;
  }
  if (ec) return Status::failed(root + ": " + ec.message());
  for (auto& [name, node] : *tree) {
    // The search starts at name + "/" because the entry right after a folder need not be inside
    // it: "a-b" sorts between "a" and "a/x", as '-' comes before '/'. A folder whose whole content
    // was excluded counts as empty, since skipped entries never enter the tree.
    const auto below = tree->lower_bound(name + "/");
    node.empty =
        node.kind == TreeNode::folder && (below == tree->end() || !below->first.starts_with(name + "/"));
  }
  return {};
}

std::string length_differs(const std::string& name, std::uint64_t old_size, std::uint64_t new_size) {
  return name + ": its length differs (" + std::to_string(old_size) + " bytes in OLD, " +
         std::to_string(new_size) + " in NEW)";
}

// One side as a tree of one node, for two files.
Status single_node(const std::string& path, TreeNode* node) {
  std::error_code ec;
  const fs::path at = path_from_bytes(path);
  const fs::file_status status = fs::symlink_status(at, ec);
  node->path = path;
  if (fs::is_symlink(status)) {
    node->kind = TreeNode::link;
    node->link_text = bytes_of(fs::read_symlink(at, ec));
  } else if (fs::is_regular_file(status)) {
    node->size = fs::file_size(at, ec);
    node_modes(status, &node->mode, &node->special);
  } else {
    node->kind = TreeNode::other;
  }
  if (ec) return Status::failed(path + ": " + ec.message());
  return {};
}

}  // namespace

// The glob must match the whole text, byte by byte. `*` and `?` also match '/', so "*.txt" takes
// "a/b.txt", and a character of two UTF-8 bytes needs two `?`.
bool glob_match(std::string_view glob, std::string_view text) {
  // Backtracks to just after the last `*` on a mismatch: linear in practice.
  std::size_t g = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    bool matched = false;
    std::size_t next = g + 1;
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      resume = t;
      continue;
    }
    if (g < glob.size() && glob[g] == '?') {
      matched = true;
    } else if (g < glob.size() && glob[g] == '[') {
      // A `]` right after the opening, or after the negation, is an ordinary member: "[]a]"
      // matches ']' or 'a'. A '-' just before the closing bracket is one too, so "[a-]" matches
      // 'a' or '-'.
      std::size_t i = g + 1;
      const bool negate = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
      if (negate) ++i;
      bool in_set = false;
      const std::size_t first = i;
      for (; i < glob.size() && (glob[i] != ']' || i == first); ++i) {
        if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
          in_set = in_set || (text[t] >= glob[i] && text[t] <= glob[i + 2]);
          i += 2;
        } else {
          in_set = in_set || text[t] == glob[i];
        }
      }
      if (i < glob.size()) {
        matched = in_set != negate;
        next = i + 1;
      } else {
        // `next` stays at g + 1 here, so what follows the '[' is matched as ordinary glob text.
        matched = text[t] == '[';  // no closing bracket: a plain byte
      }
    } else if (g < glob.size()) {
      // The bool adds 0 or 1, stepping over the backslash: "\*" matches only a literal '*'. A lone
      // backslash at the end of the glob matches itself.
      const bool escaped = glob[g] == '\\' && g + 1 < glob.size();
      matched = glob[g + escaped] == text[t];
      next = g + 1 + escaped;
    }
    if (matched) {
      g = next;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last star swallows one more byte and matching starts again behind it. For "*.txt" on
      // "a.b.txt", `resume` moves through 1 and 2 to 3, from where ".txt" fits to the end. Earlier
      // stars need no second try, as the last one can absorb whatever they would.
      g = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  // Glob text left over here means the text ended too soon. An empty text matches an empty glob or
  // one of stars alone.
  return g == glob.size();
}

Status read_trees(const CreateOptions& options, Tree* old_tree, Tree* new_tree) {
  std::error_code ec;
  const fs::path old_path = path_from_bytes(options.old_path);
  const fs::file_status old_status = fs::symlink_status(old_path, ec);
  const fs::file_status new_status = fs::symlink_status(path_from_bytes(options.new_path), ec);
  for (const auto& [path, status] :
       {std::pair{options.old_path, old_status}, {options.new_path, new_status}}) {
    // The status is that of the path itself, so a link whose target is gone still exists here and
    // is refused later as a link.
    if (!fs::exists(status)) return Status::not_found(path + ": no such file or folder");
  }
  if (fs::is_directory(old_status) && fs::is_directory(new_status)) {
    Status listed = list_tree(options.old_path, options.excludes, old_tree);
    if (listed.ok()) listed = list_tree(options.new_path, options.excludes, new_tree);
    return listed;
  }
  if (fs::is_directory(old_status) || fs::is_directory(new_status)) {
    return Status::failed("OLD and NEW must both be files or both be folders");
  }
  // Both sides are stored under this one name, or two files called v1.bin and v2.bin would never
  // pair up: without a name option both go under "v1.bin".
  const std::string name = options.name.empty() ? bytes_of(old_path.filename()) : options.name;
  Status read = single_node(options.old_path, &(*old_tree)[name]);
  if (read.ok()) read = single_node(options.new_path, &(*new_tree)[name]);
  return read;
}

// Refusals are gathered rather than returned at the first one, and the status stays ok with them.
// A caller has to look at `refusals` as well before it uses `pairs`.
Status pair_inputs(const CreateOptions& options, std::vector<FilePair>* pairs,
                   std::vector<std::string>* refusals) {
  Tree old_tree, new_tree;
  if (Status read = read_trees(options, &old_tree, &new_tree); !read.ok()) return read;
  // Folders are not compared: only what they hold.
  std::erase_if(old_tree, [](const auto& item) { return item.second.kind == TreeNode::folder; });
  // A name that is a folder in OLD and a file in NEW is therefore reported as only in NEW.
  std::erase_if(new_tree, [](const auto& item) { return item.second.kind == TreeNode::folder; });
  for (const auto& [name, node] : old_tree) {
    if (!new_tree.count(name)) refusals->push_back(name + ": only in OLD");
  }
  for (const auto& [name, node] : new_tree) {
    const auto match = old_tree.find(name);
    if (match == old_tree.end()) {
      refusals->push_back(name + ": only in NEW");
      continue;
    }
    const TreeNode& old_node = match->second;
    // The kind is tested before the size, because the size is filled in only for regular files.
    if (old_node.kind == TreeNode::link || node.kind == TreeNode::link) {
      refusals->push_back(name + ": a symbolic link");
    } else if (old_node.kind == TreeNode::other || node.kind == TreeNode::other) {
      refusals->push_back(name + ": not a regular file");
    } else if (old_node.size != node.size) {
      refusals->push_back(length_differs(name, old_node.size, node.size));
    } else {
      pairs->push_back({name, old_node.path, node.path, node.size});
    }
  }
  return {};
}

}  // namespace tessiver
