// All work on targets, backups and new files goes through this interface: one
// implementation per platform (file_system_linux.cc, file_system_win32.cc),
// chosen by CMake, and a fault-injecting one in the tests. Every call returns
// a Status; nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace tessiver {

// What tells one file from another, and whether it changed: a write moves the
// times and a replacement changes the file id.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;  // inode number, or the Windows file index
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // status change time; 0 where there is none
  std::uint64_t links = 1;      // names the file has

  bool same_file(const FileIdentity& other) const {
    return device == other.device && file_id == other.file_id;
  }
  bool operator==(const FileIdentity&) const = default;
};

// Receives the bytes of a file in order, in pieces.
using ByteVisitor = std::function<void(const std::uint8_t* data, std::size_t size)>;

struct StreamResult {
  Status read;             // reading the file
  Status copy;             // writing the duplicate, when one was asked for
  std::uint64_t size = 0;  // bytes read, the whole file when `read` is ok
};

// An open file: a target opened for reading, or a new file made by
// Folder::create_temp(). Closed, and unlocked, when the object goes.
class File {
 public:
  virtual ~File() = default;

  // Waits for the exclusive lock that runs of this tool take on a target.
  // Other programs are not held back by it.
  virtual Status lock() = 0;

  virtual Status identity(FileIdentity* out) = 0;

  // Reads up to `size` bytes at `offset`; `*got` is less than `size` only at
  // the end of the file.
  virtual Status read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) = 0;

  // Reads the whole file from its start, handing every byte to `visit` (which
  // may be empty). With `copy`, a new empty file of the same file system, it
  // also makes `copy` a duplicate of what it reads, by cloning or a copy in
  // the kernel where it can, alongside the reading.
  virtual StreamResult stream(const ByteVisitor& visit, File* copy) = 0;

  // New files only.
  virtual Status write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size) = 0;

  // Starts putting the bytes written at [offset, offset + size) on disk
  // without waiting for them, so that sync() at the end has less left to
  // wait for. Where the system has no such call, nothing to do. New files only.
  virtual Status write_back(std::uint64_t offset, std::uint64_t size) {
    (void)offset;
    (void)size;
    return {};
  }

  // Gives this file the owner and group (where the user may), permission
  // bits, extended attributes and access lists of `source`; with
  // `drop_privileges`, without the set-user-ID and set-group-ID bits.
  virtual Status copy_metadata_from(File& source, bool drop_privileges) = 0;

  // Gives this new file the permission bits that a file newly made by the
  // user gets (on POSIX, 0666 less the umask). Where files have no such bits,
  // there is nothing to do.
  virtual Status use_default_permissions() { return {}; }

  // Puts the file's bytes and metadata on disk; of a target opened for
  // reading, what copy_metadata_from() gave it.
  virtual Status sync() = 0;

  // The file's permission bits (at most 07777). Error: not_supported where
  // files have none.
  virtual Status permissions(std::uint32_t* mode) = 0;

  // Gives the file the permission bits `mode & 0777`: never set-user-ID,
  // set-group-ID or sticky. Where files have no such bits, nothing to do.
  virtual Status set_permissions(std::uint32_t mode) = 0;

  // What lets the file run with more than its user's rights: its
  // set-user-ID and set-group-ID bits and its capabilities, as a record only
  // set_privileges() reads. Empty when it has none, and where files have no
  // such things.
  virtual Status privileges(std::string* record) {
    record->clear();
    return {};
  }

  // Gives the file the privileges `record` holds (from privileges()), and
  // takes away any it holds besides; empty takes them all away. The
  // set-group-ID bit stays off where the system says the user may not set
  // it. Where files have no such things, nothing to do.
  virtual Status set_privileges(const std::string& record) {
    (void)record;
    return {};
  }
};

// What a name in a folder stands for.
enum class NameKind { file, folder, link, other };

// A folder that targets were resolved into, or the root they are resolved
// beneath. Names given to it are single components (a "leaf"), never paths,
// and are never resolved again through links: the folder is held open. Only
// find_target() takes a path, and only beneath the folder.
class Folder {
 public:
  virtual ~Folder() = default;

  // Opens `leaf` for reading, without following a link. Errors: not_found,
  // not_regular (nothing is read from a FIFO or a device), failed.
  virtual Status open(const std::string& leaf, std::unique_ptr<File>* file) = 0;

  // The identity of what `leaf` names now, a link itself if it is one.
  virtual Status identity_of(const std::string& leaf, FileIdentity* out) = 0;

  // Whether this user may write the file `leaf` and have its name replaced;
  // an error says why not: not_supported where the folder or the file is
  // append-only or immutable, so that no name there can be replaced.
  virtual Status may_write(const std::string& leaf) = 0;

  // A new, empty file in this folder, without a name where the system allows
  // it; removed when the object goes unless replace() or install() named it.
  // A signal that ends the process removes it too.
  virtual Status create_temp(std::unique_ptr<File>* file) = 0;

  // Puts the new file `fresh` (flushed by the caller) at `leaf`, where the
  // target `old` must still stand as `checked` describes it, and keeps a
  // backup as `backup_leaf`, replacing whatever that name held. The backup
  // is `old` itself, which loses set-user-ID and set-group-ID bits and
  // capabilities, or `backup_copy` when one is given: a flushed copy of
  // `old`, for file systems that cannot swap two names and for targets with
  // other names, which keep `old`. In one step where names can be swapped.
  // Errors: not_supported (names cannot be swapped here and no copy was
  // given), changed (`old` was not at `leaf` as checked), failed; in each,
  // `leaf` and `backup_leaf` are as they were, but for a failure to remove
  // the earlier backup after the swap, which leaves it under a temp name
  // that the error gives.
  virtual Status replace(File& fresh, File& old, const FileIdentity& checked, const std::string& leaf,
                         const std::string& backup_leaf, File* backup_copy) = 0;

  // Gives the new file `fresh` the name `leaf`, replacing whatever that name
  // held. On failure nothing was changed.
  virtual Status install(File& fresh, const std::string& leaf) = 0;

  // Gives `file`, named `from` in this folder, the name `to` instead,
  // replacing whatever that name held, in one step with signals held.
  // Errors: changed (`from` no longer names `file`, or `file` is no longer
  // as `checked` describes it, every field compared), failed; nothing was
  // changed on either.
  virtual Status move(File& file, const FileIdentity& checked, const std::string& from,
                      const std::string& to) {
    (void)file, (void)checked, (void)from, (void)to;
    return Status::error(StatusCode::not_supported, "not supported here");
  }

  // Puts the folder's names on disk.
  virtual Status sync() = 0;

  // File::sync() of every file of `files`, then Folder::sync() of every
  // folder of `folders` (all of them found beneath this folder), the status
  // of each in that order. For a run that flushes many at once: a layer may
  // flush several at a time, where the disk gains from it; this one flushes
  // them in turn.
  virtual std::vector<Status> sync_all(const std::vector<File*>& files, const std::vector<Folder*>& folders) {
    std::vector<Status> results;
    results.reserve(files.size() + folders.size());
    for (File* file : files) results.push_back(file->sync());
    for (Folder* folder : folders) results.push_back(folder->sync());
    return results;
  }

  // Resolves the target name `name` component by component beneath this
  // folder, following links that stay inside it, to the folder that holds
  // the file and the file's own name there (which need not exist). ".."
  // never climbs above this folder. Errors: outside (a link, or the name,
  // leads out), not_found (a folder on the way is missing), failed.
  virtual Status find_target(const std::string& name, std::unique_ptr<Folder>* folder, std::string* leaf) = 0;

  // Whether `leaf` is short enough to be a name in this folder (the system's
  // limit on one component). Error: failed, saying why not.
  virtual Status may_name(const std::string& leaf) = 0;

  // What `leaf` names now, a link itself if it is one. Error: not_found.
  virtual Status kind_of(const std::string& leaf, NameKind* kind) = 0;

  // Gives the new file `fresh` (flushed by the caller) the name `leaf` only
  // where nothing has that name, in one step with signals held. Errors:
  // changed (something has the name), failed; nothing was changed on either.
  virtual Status install_new(File& fresh, const std::string& leaf) = 0;

  // Makes the empty folder `leaf`, with the permission bits a folder newly
  // made by the user gets. Errors: changed (something has the name), failed.
  virtual Status make_folder(const std::string& leaf) = 0;

  // The permission bits of the folder `leaf` (a link is not followed), and
  // giving it others (at most 0777). Where folders have no such bits, the
  // first says not_supported and the second does nothing. Errors:
  // not_regular (it is not a folder), failed.
  virtual Status folder_permissions(const std::string& leaf, std::uint32_t* mode) {
    (void)leaf, (void)mode;
    return Status::error(StatusCode::not_supported, "folders have no permission bits here");
  }
  virtual Status set_folder_permissions(const std::string& leaf, std::uint32_t mode) {
    (void)leaf, (void)mode;
    return {};
  }

  // Removes the empty folder `leaf` when it is still the folder `checked`
  // describes. Errors: changed (it is not, or it is not empty), failed.
  virtual Status remove_folder(const std::string& leaf, const FileIdentity& checked) = 0;

  // The names this folder holds, in no order, without "." and "..".
  virtual Status names(std::vector<std::string>* out) = 0;

  // Gives the folder `from` the name `to` only where nothing has that name,
  // in one step, when `from` is still the folder `checked` describes.
  // Errors: changed (it is not, or `to` is taken), failed; nothing was
  // changed.
  virtual Status rename_folder(const std::string& from, const FileIdentity& checked,
                               const std::string& to) = 0;

  // Makes the symbolic link `leaf` holding `text` where nothing has that
  // name. The text must lead inside the root that this folder was found
  // beneath: relative, and never above the root when resolved lexically
  // from this folder. Errors: outside, changed (the name is taken), failed.
  virtual Status make_link(const std::string& leaf, const std::string& text) = 0;

  // The text of the symbolic link `leaf`. Errors: not_found, not_regular
  // (it is not a link), failed.
  virtual Status read_link(const std::string& leaf, std::string* text) = 0;

  // Gives what `from` names (a file or a link) the name `to` instead,
  // replacing what `to` held, in one step with signals held, when `from`
  // still names what `checked` describes (the same file, size and
  // modification time). Errors: changed, failed; nothing was changed.
  virtual Status rename_checked(const std::string& from, const FileIdentity& checked,
                                const std::string& to) = 0;

  // Removes the file or link `leaf` when it still is what `checked`
  // describes, with signals held. Errors: changed, failed.
  virtual Status remove_name(const std::string& leaf, const FileIdentity& checked) = 0;

  // Resolves `name` as find_target() does, to the folder it names itself
  // ("." is this folder). Errors: outside, not_found, not_regular (it is not
  // a folder), failed.
  virtual Status find_folder(const std::string& name, std::unique_ptr<Folder>* folder) = 0;

  // Whether the name `leaf` may be moved or removed; an error says why not:
  // not_supported where the folder or `leaf` is append-only or immutable,
  // with may_write()'s reasons. Where there are no such marks, it may.
  virtual Status may_change_name(const std::string& leaf) {
    (void)leaf;
    return {};
  }

  // Gives what `from` names (a file or a link) the name `to` only where
  // nothing has that name, in one step with signals held, when `from` still
  // names what `checked` describes (as rename_checked). Errors: changed
  // (`from` is not as checked, or `to` is taken), failed; nothing was
  // changed.
  virtual Status rename_checked_new(const std::string& from, const FileIdentity& checked,
                                    const std::string& to) = 0;

  // Opens the folder `leaf` in this one, one level deeper beneath the root,
  // never following a link: a walk that goes down one name at a time.
  // Errors: not_found, not_regular (it is not a folder; a link is not),
  // not_supported (this layer resolves whole names only: find_folder()
  // does), failed.
  virtual Status open_folder(const std::string& leaf, std::unique_ptr<Folder>* folder) {
    (void)leaf, (void)folder;
    return Status::error(StatusCode::not_supported, "not supported here");
  }
};

// The components of a name beneath a root, with "/" between them; empty and
// "." components are left out.
inline std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start && name.substr(start, end - start) != ".")
      parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A name less its last component, "" for one at the top; and that last
// component.
inline std::string parent_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}
inline std::string leaf_name(std::string_view name) { return std::string(name.substr(name.rfind('/') + 1)); }

// Whether the relative link text `text`, read from a folder `depth` levels
// beneath a root, stays beneath it when its ".." are taken lexically; both
// slashes separate. Error: outside.
inline Status check_link_text(std::string_view text, std::size_t depth) {
  const Status out = Status::outside("the link leads out of the current folder");
  if (text.empty() || text.front() == '/' || text.front() == '\\' || text.find('\0') != text.npos) return out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    if (part == "..") {
      if (depth == 0) return out;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    at = end + 1;
  }
  return {};
}

// Whether `leaf` in `folder` still holds the file `checked` describes, as it
// was checked: the same file, size and modification time (its status change
// time is left out, since renaming the file moves it). Errors: changed, or
// why the name could not be looked at.
inline Status still_checked(Folder& folder, const std::string& leaf, const FileIdentity& checked) {
  FileIdentity now;
  if (Status status = folder.identity_of(leaf, &now); !status.ok()) return status;
  if (now.same_file(checked) && now.size == checked.size && now.modified_ns == checked.modified_ns) return {};
  return Status::error(StatusCode::changed, "it changed while it was being patched");
}

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens the folder at `path`, resolved as the system resolves paths, as
  // the root that target names are resolved beneath (Folder::find_target).
  // Errors: not_found, not_regular (it is not a folder), failed.
  virtual Status open_root(const std::string& path, std::unique_ptr<Folder>* root) = 0;

  // Opens the folder of a path the user named, resolved as the system
  // resolves paths, with the path's last component as `leaf`. For the
  // maker's inputs and outputs.
  virtual Status find_path(const std::string& path, std::unique_ptr<Folder>* folder, std::string* leaf) = 0;
};

// The file system of this platform: one object for the whole process.
FileSystem& system_file_system();
// A file system object of this platform of its own, for a host whose runs
// should share nothing with other runs in the process: what the object keeps
// (on Linux, the read buffers of its files) goes with it.
std::unique_ptr<FileSystem> make_system_file_system();

// Whether `name` may be used as a target name: unsafe_name, with the reason,
// when it is empty, absolute, or holds a ".." component or a zero byte, and
// on Windows for the names Windows treats specially.
Status check_target_name(std::string_view name);

}  // namespace tessiver
