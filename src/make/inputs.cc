// create's inputs: OLD and NEW as two files or two folders, listed without
// following links, and paired name by name.
#include "make/inputs.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "platform/bytes.h"

namespace tessiver {

namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

struct TreeEntry {
  enum Kind { file, link, other } kind = file;
  std::uint64_t size = 0;
  std::string path;
};

// Every non-folder below `root` by its relative path with "/" separators;
// links are listed, not followed.
Status list_tree(const std::string& root, std::map<std::string, TreeEntry>* tree) {
  std::error_code ec;
  const fs::path base = path_from_bytes(root);
  fs::recursive_directory_iterator it(base, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    TreeEntry entry;
    entry.path = bytes_of(it->path());
    if (fs::is_symlink(status)) {
      entry.kind = TreeEntry::link;
    } else if (fs::is_regular_file(status)) {
      entry.size = it->file_size(ec);
      if (ec) break;
    } else {
      entry.kind = TreeEntry::other;
    }
    (*tree)[bytes_of(it->path().lexically_relative(base).generic_u8string())] = entry;
  }
  if (ec) return Status::failed(root + ": " + ec.message());
  return {};
}

std::string length_differs(const std::string& name, std::uint64_t old_size, std::uint64_t new_size) {
  return name + ": its length differs (" + std::to_string(old_size) + " bytes in OLD, " +
         std::to_string(new_size) + " in NEW)";
}

}  // namespace

Status pair_inputs(const CreateOptions& options, std::vector<FilePair>* pairs,
                   std::vector<std::string>* refusals) {
  std::error_code ec;
  const fs::path old_path = path_from_bytes(options.old_path);
  const fs::path new_path = path_from_bytes(options.new_path);
  const fs::file_status old_status = fs::symlink_status(old_path, ec);
  const fs::file_status new_status = fs::symlink_status(new_path, ec);
  for (const auto& [path, status] :
       {std::pair{options.old_path, old_status}, {options.new_path, new_status}}) {
    if (!fs::exists(status)) return Status::not_found(path + ": no such file or folder");
  }

  if (fs::is_directory(old_status) && fs::is_directory(new_status)) {
    std::map<std::string, TreeEntry> old_tree, new_tree;
    Status listed = list_tree(options.old_path, &old_tree);
    if (listed.ok()) listed = list_tree(options.new_path, &new_tree);
    if (!listed.ok()) return listed;
    for (const auto& [name, entry] : old_tree) {
      if (!new_tree.count(name)) refusals->push_back(name + ": only in OLD");
    }
    for (const auto& [name, entry] : new_tree) {
      const auto match = old_tree.find(name);
      if (match == old_tree.end()) {
        refusals->push_back(name + ": only in NEW");
        continue;
      }
      const TreeEntry& old_entry = match->second;
      if (old_entry.kind == TreeEntry::link || entry.kind == TreeEntry::link) {
        refusals->push_back(name + ": a symbolic link");
      } else if (old_entry.kind == TreeEntry::other || entry.kind == TreeEntry::other) {
        refusals->push_back(name + ": not a regular file");
      } else if (old_entry.size != entry.size) {
        refusals->push_back(length_differs(name, old_entry.size, entry.size));
      } else {
        pairs->push_back({name, old_entry.path, entry.path, entry.size});
      }
    }
    return {};
  }

  if (fs::is_directory(old_status) || fs::is_directory(new_status)) {
    return Status::failed("OLD and NEW must both be files or both be folders");
  }
  const std::string name = options.name.empty() ? bytes_of(old_path.filename()) : options.name;
  if (fs::is_symlink(old_status) || fs::is_symlink(new_status)) {
    refusals->push_back(name + ": a symbolic link");
  } else if (!fs::is_regular_file(old_status) || !fs::is_regular_file(new_status)) {
    refusals->push_back(name + ": not a regular file");
  } else {
    const std::uint64_t old_size = fs::file_size(old_path, ec);
    const std::uint64_t new_size = fs::file_size(new_path, ec);
    if (old_size != new_size) {
      refusals->push_back(length_differs(name, old_size, new_size));
    } else {
      pairs->push_back({name, options.old_path, options.new_path, new_size});
    }
  }
  return {};
}

}  // namespace tessiver
