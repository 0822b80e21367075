#include "apply/operations.h"

#include <vector>

#include "crypto/digest.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace {

const char* const kUpToDate = "already up to date";
const char* const kMissing = "it is missing";
const char* const kWrongResult = "the patched file does not have the expected content";
const char* const kNotExpected = "it is not the file this patch was made for";
const char* const kTaken = "something else has that name";
const char* const kChanged = "it changed while it was being patched";

std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end > start && name.compare(start, end - start, ".") != 0)
      parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The folder that holds a name, and the name's last component there. Links
// on the way are followed where they stay inside the root; the last
// component never is.
struct Place {
  std::unique_ptr<Folder> folder;
  std::string leaf;
  std::string parent;  // the folder's path beneath the root, "." for the root
};

// Finds where `name` goes beneath `root`; with `make`, missing folders on the
// way are made (each flushed into its parent). Errors: unsafe_name, outside,
// not_found (a folder on the way is missing), not_regular (one is not a
// folder), failed.
Status locate(Folder& root, const std::string& name, bool make, Place* place) {
  if (Status safe = check_target_name(name); !safe.ok()) return safe;
  std::vector<std::string> parts = components(name);
  if (parts.empty()) return Status::unsafe_name("the target name names no file");
  place->leaf = parts.back();
  parts.pop_back();
  std::unique_ptr<Folder> folder;
  if (Status status = root.find_folder(".", &folder); !status.ok()) return status;
  std::string path;
  for (const std::string& part : parts) {
    const std::string next = path.empty() ? part : path + "/" + part;
    std::unique_ptr<Folder> found;
    Status status = root.find_folder(next, &found);
    if (status.code() == StatusCode::not_found && make) {
      status = folder->make_folder(part);
      if (status.code() == StatusCode::changed) status = {};  // made meanwhile: it is looked at again
      if (status.ok()) status = folder->sync();
      if (status.ok()) status = root.find_folder(next, &found);
    }
    if (!status.ok()) return status;
    folder = std::move(found);
    path = next;
  }
  place->folder = std::move(folder);
  place->parent = path.empty() ? "." : path;
  return {};
}

// What a failure to locate a name means for an operation on it.
EntryResult not_located(const Status& status) {
  switch (status.code()) {
    case StatusCode::unsafe_name:
    case StatusCode::outside:
      return {EntryStatus::unsafe_path, status.message()};
    case StatusCode::not_found:
      return {EntryStatus::missing, kMissing};
    case StatusCode::not_regular:
      return {EntryStatus::name_taken, "a folder on its way is not a folder"};
    default:
      return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  }
}

EntryResult failure(const Status& status) {
  if (status.code() == StatusCode::changed) return {EntryStatus::failed, kChanged};
  return {EntryStatus::failed, status.message()};
}

// What stands at a name, against the states an operation expects there.
enum class Found { absent, expected, result, other, not_file };

struct Held {
  std::unique_ptr<File> file;
  FileIdentity checked;
};

bool matches(const FileState& state, std::uint64_t size, const Sha256Digest& digest,
             const std::optional<std::uint32_t>& mode) {
  return state.size == size && state.sha256 == digest &&
         (state.mode == kModeUnset || !mode || (*mode & 07777) == state.mode);
}

// Opens the file at `leaf` (locked with `lock`) and compares it with
// `result`, then `expected`. Modes are compared where the file system keeps
// them. Errors are those of reading.
Status inspect(Folder& folder, const std::string& leaf, const FileState& expected, const FileState* result,
               bool lock, Held* held, Found* found) {
  NameKind kind{};
  Status status = folder.kind_of(leaf, &kind);
  if (status.code() == StatusCode::not_found) {
    *found = Found::absent;
    return {};
  }
  if (!status.ok()) return status;
  if (kind != NameKind::file) {
    *found = Found::not_file;
    return {};
  }
  status = lock ? open_locked(folder, leaf, &held->file) : folder.open(leaf, &held->file);
  if (status.code() == StatusCode::not_found) {
    *found = Found::absent;
    return {};
  }
  if (status.code() == StatusCode::not_regular) {
    *found = Found::not_file;
    return {};
  }
  if (status.ok()) status = held->file->identity(&held->checked);
  if (!status.ok()) return status;
  std::optional<std::uint32_t> mode{0};
  if (Status read = held->file->permissions(&*mode); read.code() == StatusCode::not_supported) {
    mode.reset();
  } else if (!read.ok()) {
    return read;
  }
  const std::uint64_t size = held->checked.size;
  *found = Found::other;
  if (size != expected.size && (result == nullptr || size != result->size)) return {};
  Sha256 hash;
  const StreamResult read = held->file->stream(
      [&](const std::uint8_t* data, std::size_t length) { hash.update(data, length); }, nullptr);
  if (!read.read.ok()) return read.read;
  Sha256Digest digest{};
  if (Status done = hash.finish(&digest); !done.ok()) return done;
  if (result != nullptr && matches(*result, read.size, digest, mode)) {
    *found = Found::result;
  } else if (matches(expected, read.size, digest, mode)) {
    *found = Found::expected;
  }
  return {};
}

// Reads the patch at any offset, for the codec.
ReadAt patch_reader(OpenPatch& patch) {
  return [&patch](std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) {
    std::istream& in = *patch.stream.in;
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
    *got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return Status::failed("the patch file could not be read");
    in.clear();
    return Status();
  };
}

// Writes the operation's result into `fresh` front to back, from its streams
// (or, for a move without content, from `source`), and checks it against
// the declared result. Returns result_mismatch when it differs or the data
// is damaged, failed when writing or reading fails, else ready.
EntryResult build(const Operation& op, OpenPatch& patch, File* source, File& fresh) {
  Sha256 hash;
  std::uint64_t written = 0;
  const WriteNext out = [&](const std::uint8_t* data, std::size_t size) {
    if (size > op.result.size - std::min(written, op.result.size))
      return Status::damaged("more bytes than the result holds");
    if (Status status = fresh.write_at(written, data, size); !status.ok()) return status;
    hash.update(data, size);
    written += size;
    return Status();
  };
  const ReadAt from_source = [source](std::uint64_t offset, std::uint8_t* buffer, std::size_t size,
                                      std::size_t* got) {
    return source->read_at(offset, buffer, size, got);
  };
  Status status;
  const std::size_t streams = op.streams.size();
  if (op.content == ContentKind::whole && streams == 1) {
    status = decode_stream(op.streams[0], patch_reader(patch), out);
  } else if (op.content == ContentKind::delta && streams == 3 && source != nullptr) {
    status = apply_delta(op.streams[0], op.streams[1], op.streams[2], patch_reader(patch), from_source,
                         op.source.size, op.result.size, out);
  } else if (op.content == ContentKind::none && streams == 0 && source != nullptr) {
    const StreamResult copied = source->stream(
        [&](const std::uint8_t* data, std::size_t size) {
          hash.update(data, size);
          written += size;
        },
        &fresh);
    status = copied.read.ok() ? copied.copy : copied.read;
  } else {
    status = Status::damaged("its content is not of a kind it can take");
  }
  if (status.code() == StatusCode::damaged) return {EntryStatus::result_mismatch, kWrongResult};
  if (!status.ok()) return failure(status);
  Sha256Digest digest{};
  if (Status done = hash.finish(&digest); !done.ok()) return failure(done);
  if (written != op.result.size || digest != op.result.sha256) {
    return {EntryStatus::result_mismatch, kWrongResult};
  }
  return {EntryStatus::ready, ""};
}

// Gives the built file its permission bits and puts them on disk with its
// bytes: the result's mode, else `source`'s, else a new file's default.
Status finish_file(const Operation& op, File& fresh, File* source) {
  Status status;
  if (source != nullptr) status = fresh.copy_metadata_from(*source, false);
  if (status.ok() && op.result.mode != kModeUnset) status = fresh.set_permissions(op.result.mode);
  if (status.ok() && op.result.mode == kModeUnset && source == nullptr)
    status = fresh.use_default_permissions();
  if (status.ok()) status = fresh.sync();
  return status;
}

// Flushes the folder whose names changed: until then they may not outlive a
// crash, so a failure is a failed operation whose names are in place.
EntryResult flushed(Folder& folder) {
  if (Status status = folder.sync(); !status.ok()) {
    EntryResult failed = failure(status);
    failed.in_place = true;
    return failed;
  }
  return {EntryStatus::applied, ""};
}

EntryResult backup_named(Place& place) {
  if (place.folder->may_name(place.leaf + ".bak").ok()) return {EntryStatus::ready, ""};
  return {EntryStatus::name_too_long,
          "its backup name " + place.leaf + ".bak is longer than this system allows"};
}

// The kinds of a source file that is to be there: update, remove, move and
// set mode. `result` is what stands there once the operation is done, where
// that is still the same name.
EntryResult examine_source(const Operation& op, Folder& root, bool lock, const FileState* result,
                           Place* place, Held* held, Found* found) {
  if (Status status = locate(root, op.path, false, place); !status.ok()) {
    if (status.code() != StatusCode::not_found) return not_located(status);
    *found = Found::absent;
    return {EntryStatus::missing, kMissing};
  }
  if (Status status = inspect(*place->folder, place->leaf, op.source, result, lock, held, found);
      !status.ok()) {
    return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  }
  switch (*found) {
    case Found::absent:
      return {EntryStatus::missing, kMissing};
    case Found::not_file:
      return {EntryStatus::not_regular, "it is not a regular file"};
    case Found::other:
      return {EntryStatus::mismatch, kNotExpected};
    case Found::result:
      return {EntryStatus::already_applied, kUpToDate};
    case Found::expected:
      break;
  }
  return {EntryStatus::ready, ""};
}

// Where the backup of `name` is kept once it is gone: beside it as
// LEAF.bak, in folders on the way that went in turn, as FOLDER.bak, with
// what they held.
Status locate_backup(Folder& root, const std::string& name, Place* place) {
  if (Status safe = check_target_name(name); !safe.ok()) return safe;
  std::vector<std::string> parts = components(name);
  if (parts.empty()) return Status::unsafe_name("the target name names no file");
  place->leaf = parts.back() + ".bak";
  parts.pop_back();
  std::string path;
  for (const std::string& part : parts) {
    std::unique_ptr<Folder> found;
    const std::string next = path.empty() ? part : path + "/" + part;
    if (root.find_folder(next, &found).code() == StatusCode::not_found) {
      path = next + ".bak";
    } else {
      path = next;
    }
  }
  place->parent = path.empty() ? "." : path;
  return root.find_folder(place->parent, &place->folder);
}

// Whether the backup of a name that is gone holds the source: a remove
// that was done.
bool kept_as_backup(const Operation& op, Folder& root) {
  Place place;
  Held held;
  Found found{};
  return locate_backup(root, op.path, &place).ok() &&
         inspect(*place.folder, place.leaf, op.source, nullptr, false, &held, &found).ok() &&
         found == Found::expected;
}

EntryResult update_file(const Operation& op, OpenPatch& patch, Folder& root, bool act) {
  Place place;
  Held held;
  Found found{};
  EntryResult examined = examine_source(op, root, act, &op.result, &place, &held, &found);
  if (examined.status == EntryStatus::ready) examined = backup_named(place);
  if (!act || examined.status != EntryStatus::ready) return examined;
  Folder& folder = *place.folder;
  if (Status writable = folder.may_write(place.leaf); !writable.ok()) return failure(writable);
  std::unique_ptr<File> fresh;
  if (Status made = folder.create_temp(&fresh); !made.ok()) return failure(made);
  if (EntryResult built = build(op, patch, held.file.get(), *fresh); built.status != EntryStatus::ready)
    return built;
  Status status = finish_file(op, *fresh, held.file.get());
  if (status.ok()) status = commit(folder, place.leaf, place.leaf + ".bak", *held.file, *fresh, held.checked);
  if (!status.ok()) return failure(status);
  return flushed(folder);
}

EntryResult add_file(const Operation& op, OpenPatch& patch, Folder& root, bool act) {
  Place place;
  Status located = locate(root, op.path, false, &place);
  if (!located.ok() && located.code() != StatusCode::not_found) return not_located(located);
  if (located.ok()) {
    Held held;
    Found found{};
    if (Status status = inspect(*place.folder, place.leaf, op.result, nullptr, false, &held, &found);
        !status.ok()) {
      return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
    }
    if (found == Found::expected) return {EntryStatus::already_applied, kUpToDate};
    if (found != Found::absent) return {EntryStatus::name_taken, kTaken};
  }
  if (!act) return {EntryStatus::ready, ""};
  if (Status status = locate(root, op.path, true, &place); !status.ok()) return failure(status);
  Folder& folder = *place.folder;
  std::unique_ptr<File> fresh;
  if (Status made = folder.create_temp(&fresh); !made.ok()) return failure(made);
  if (EntryResult built = build(op, patch, nullptr, *fresh); built.status != EntryStatus::ready) return built;
  Status status = finish_file(op, *fresh, nullptr);
  if (status.ok()) status = folder.install_new(*fresh, place.leaf);
  if (status.code() == StatusCode::changed)
    return {EntryStatus::name_taken, "something else took its name meanwhile"};
  if (!status.ok()) return failure(status);
  return flushed(folder);
}

EntryResult remove_file(const Operation& op, Folder& root, bool act) {
  Place place;
  Held held;
  Found found{};
  EntryResult examined = examine_source(op, root, act, nullptr, &place, &held, &found);
  if (found == Found::absent && kept_as_backup(op, root)) return {EntryStatus::already_applied, kUpToDate};
  if (examined.status == EntryStatus::ready) examined = backup_named(place);
  if (!act || examined.status != EntryStatus::ready) return examined;
  if (Status status = place.folder->rename_checked(place.leaf, held.checked, place.leaf + ".bak");
      !status.ok())
    return failure(status);
  return flushed(*place.folder);
}

EntryResult move_file(const Operation& op, OpenPatch& patch, Folder& root, bool act) {
  Place source, target;
  Held held, there;
  Found found{}, standing = Found::absent;
  Status located = locate(root, op.second, false, &target);
  if (!located.ok() && located.code() != StatusCode::not_found) return not_located(located);
  if (located.ok()) {
    if (Status status = inspect(*target.folder, target.leaf, op.result, nullptr, false, &there, &standing);
        !status.ok()) {
      return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
    }
  }
  EntryResult examined = examine_source(op, root, act, nullptr, &source, &held, &found);
  if (found == Found::absent && standing == Found::expected) return {EntryStatus::already_applied, kUpToDate};
  // A move cut short after its new name was made only has its old name to
  // keep as a backup.
  const bool made = standing == Found::expected;
  if (examined.status == EntryStatus::ready && standing != Found::absent && !made)
    return {EntryStatus::name_taken, kTaken};
  if (examined.status == EntryStatus::ready) examined = backup_named(source);
  if (!act || examined.status != EntryStatus::ready) return examined;
  if (!made) {
    if (Status status = locate(root, op.second, true, &target); !status.ok()) return failure(status);
    std::unique_ptr<File> fresh;
    if (Status status = target.folder->create_temp(&fresh); !status.ok()) return failure(status);
    if (EntryResult built = build(op, patch, held.file.get(), *fresh); built.status != EntryStatus::ready)
      return built;
    Status status = finish_file(op, *fresh, held.file.get());
    if (status.ok()) status = target.folder->install_new(*fresh, target.leaf);
    if (status.code() == StatusCode::changed)
      return {EntryStatus::name_taken, "something else took its new name meanwhile"};
    if (!status.ok()) return failure(status);
    if (EntryResult done = flushed(*target.folder); done.status != EntryStatus::applied) return done;
  }
  if (Status status = source.folder->rename_checked(source.leaf, held.checked, source.leaf + ".bak");
      !status.ok()) {
    return failure(status);
  }
  return flushed(*source.folder);
}

EntryResult set_mode(const Operation& op, Folder& root, bool act) {
  FileState result = op.source;
  result.mode = op.result.mode;
  Place place;
  Held held;
  Found found{};
  EntryResult examined = examine_source(op, root, act, &result, &place, &held, &found);
  if (!act || examined.status != EntryStatus::ready) return examined;
  Status status = check_unchanged(*place.folder, place.leaf, *held.file, held.checked);
  if (status.ok()) status = held.file->set_permissions(op.result.mode);
  if (status.ok()) status = held.file->sync();
  if (!status.ok()) return failure(status);
  return {EntryStatus::applied, ""};
}

// What stands at a name, for the folder and link kinds.
Status kind_at(Folder& root, const std::string& name, Place* place, std::optional<NameKind>* kind) {
  Status status = locate(root, name, false, place);
  if (status.code() == StatusCode::not_found) {
    kind->reset();
    return {};
  }
  if (!status.ok()) return status;
  NameKind found{};
  status = place->folder->kind_of(place->leaf, &found);
  if (status.code() == StatusCode::not_found) {
    kind->reset();
    return {};
  }
  if (status.ok()) *kind = found;
  return status;
}

EntryResult add_folder(const Operation& op, Folder& root, bool act) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind); !status.ok()) return not_located(status);
  if (kind == NameKind::folder) return {EntryStatus::already_applied, kUpToDate};
  if (kind) return {EntryStatus::name_taken, kTaken};
  if (!act) return {EntryStatus::ready, ""};
  if (Status status = locate(root, op.path, true, &place); !status.ok()) return failure(status);
  Status status = place.folder->make_folder(place.leaf);
  if (status.code() == StatusCode::changed)
    return {EntryStatus::name_taken, "something else took its name meanwhile"};
  if (!status.ok()) return failure(status);
  return flushed(*place.folder);
}

bool ends_in_bak(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") == 0;
}

// A folder is removed when it is empty, and else, where it holds nothing but
// backups (of this run or earlier ones), renamed as a whole to FOLDER.bak so
// that they are kept for restore. Before anything is applied, the names the
// earlier operations take away count as backups.
EntryResult remove_folder(const Operation& op, Folder& root, bool act, const Vacated& vacated) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind); !status.ok()) return not_located(status);
  if (!kind) return {EntryStatus::already_applied, kUpToDate};
  if (kind != NameKind::folder) return {EntryStatus::mismatch, "it is not a folder"};
  FileIdentity checked;
  std::unique_ptr<Folder> inside;
  std::vector<std::string> held;
  Status status = place.folder->identity_of(place.leaf, &checked);
  if (status.ok()) status = root.find_folder(op.path, &inside);
  if (status.ok()) status = inside->names(&held);
  if (!status.ok()) return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  inside.reset();
  for (const std::string& name : held) {
    if (!ends_in_bak(name) && vacated.count(op.path + "/" + name) == 0)
      return {EntryStatus::mismatch, "it holds " + name + ", which this patch does not remove"};
  }
  const std::string backup = place.leaf + ".bak";
  if (!held.empty()) {
    if (EntryResult named = backup_named(place); named.status != EntryStatus::ready) return named;
    NameKind taken{};
    if (place.folder->kind_of(backup, &taken).ok())
      return {EntryStatus::name_taken, "its backup name " + backup + " is taken"};
  }
  if (!act) return {EntryStatus::ready, ""};
  status = held.empty() ? place.folder->remove_folder(place.leaf, checked)
                        : place.folder->rename_folder(place.leaf, checked, backup);
  if (!status.ok()) return {EntryStatus::failed, status.message()};
  return flushed(*place.folder);
}

// Whether the link text of `op` leads inside the root, from the folder the
// link is in: lexically, then through the links the tree holds now.
EntryResult link_inside(const Operation& op, Folder& root) {
  std::vector<std::string> parts = components(op.path);
  if (parts.empty()) return {EntryStatus::unsafe_path, "the target name names no file"};
  parts.pop_back();
  const Status lexical = check_link_text(op.second, parts.size());
  if (!lexical.ok()) return {EntryStatus::unsafe_path, lexical.message()};
  std::string through;
  for (const std::string& part : parts) through += part + "/";
  std::unique_ptr<Folder> folder;
  std::string leaf;
  const Status found = root.find_target(through + op.second, &folder, &leaf);
  if (found.code() == StatusCode::outside)
    return {EntryStatus::unsafe_path, "the link leads out of the current folder"};
  return {EntryStatus::ready, ""};
}

// Whether `leaf` in `folder` is a link holding `text`, with its identity.
bool is_link_to(Folder& folder, const std::string& leaf, const std::string& text, FileIdentity* checked) {
  std::string read;
  return folder.identity_of(leaf, checked).ok() && folder.read_link(leaf, &read).ok() && read == text;
}

EntryResult add_link(const Operation& op, Folder& root, bool act) {
  if (EntryResult inside = link_inside(op, root); inside.status != EntryStatus::ready) return inside;
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind); !status.ok()) return not_located(status);
  FileIdentity checked;
  if (kind == NameKind::link && is_link_to(*place.folder, place.leaf, op.second, &checked))
    return {EntryStatus::already_applied, kUpToDate};
  if (kind) return {EntryStatus::name_taken, kTaken};
  if (!act) return {EntryStatus::ready, ""};
  if (Status status = locate(root, op.path, true, &place); !status.ok()) return failure(status);
  Status status = place.folder->make_link(place.leaf, op.second);
  if (status.code() == StatusCode::outside) return {EntryStatus::unsafe_path, status.message()};
  if (status.code() == StatusCode::changed)
    return {EntryStatus::name_taken, "something else took its name meanwhile"};
  if (!status.ok()) return failure(status);
  return flushed(*place.folder);
}

EntryResult remove_link(const Operation& op, Folder& root, bool act) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind); !status.ok()) return not_located(status);
  FileIdentity checked;
  if (!kind) {
    Place kept;
    if (locate_backup(root, op.path, &kept).ok() && is_link_to(*kept.folder, kept.leaf, op.second, &checked))
      return {EntryStatus::already_applied, kUpToDate};
    return {EntryStatus::missing, kMissing};
  }
  if (kind != NameKind::link || !is_link_to(*place.folder, place.leaf, op.second, &checked))
    return {EntryStatus::mismatch, "it is not the link this patch was made for"};
  if (EntryResult named = backup_named(place); !act || named.status != EntryStatus::ready) return named;
  if (Status status = place.folder->rename_checked(place.leaf, checked, place.leaf + ".bak"); !status.ok())
    return failure(status);
  return flushed(*place.folder);
}

EntryResult carry_out(const Operation& op, OpenPatch& patch, Folder& root, bool act,
                      const Vacated& vacated = {}) {
  switch (op.kind) {
    case OperationKind::update_file:
      return update_file(op, patch, root, act);
    case OperationKind::add_file:
      return add_file(op, patch, root, act);
    case OperationKind::remove_file:
      return remove_file(op, root, act);
    case OperationKind::move_file:
      return move_file(op, patch, root, act);
    case OperationKind::add_folder:
      return add_folder(op, root, act);
    case OperationKind::remove_folder:
      return remove_folder(op, root, act, vacated);
    case OperationKind::add_link:
      return add_link(op, root, act);
    case OperationKind::set_mode:
      return set_mode(op, root, act);
    case OperationKind::remove_link:
      return remove_link(op, root, act);
  }
  return {EntryStatus::unsafe_path, "it is not an operation this version knows"};
}

// ---- Restore ----------------------------------------------------------------

const EntryResult kRestored{EntryStatus::restored, ""};

// What a rename back that refused a taken name met: the name taken
// meanwhile, or the backup changed.
EntryResult not_put_back(const Status& status, Place& place) {
  NameKind kind{};
  if (status.code() == StatusCode::changed && place.folder->kind_of(place.leaf, &kind).ok())
    return {EntryStatus::name_taken, "something else took its name meanwhile"};
  return failure(status);
}

// Puts `leaf.bak`, which must hold the source, back as `leaf`: over what
// stands there with `replaces` (the updated file), else only where nothing
// has that name, up to the rename itself.
EntryResult put_back(const Operation& op, Place& place, bool replaces) {
  Held held;
  Found found{};
  const std::string backup = place.leaf + ".bak";
  if (Status status = inspect(*place.folder, backup, op.source, nullptr, true, &held, &found); !status.ok())
    return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  if (found == Found::absent)
    return {EntryStatus::backup_missing, "there is no " + op.path + ".bak to restore it from"};
  if (found != Found::expected)
    return {EntryStatus::backup_mismatch, op.path + ".bak is not the file this patch was made for"};
  if (held.checked.links > 1) return {EntryStatus::backup_linked, op.path + ".bak has other names"};
  Status status = replaces ? place.folder->rename_checked(backup, held.checked, place.leaf)
                           : place.folder->rename_checked_new(backup, held.checked, place.leaf);
  if (!status.ok()) return not_put_back(status, place);
  if (status = place.folder->sync(); !status.ok()) return failure(status);
  return kRestored;
}

// Removes the file the operation made at `name` when it still holds the
// result; what holds something else is left alone.
EntryResult remove_made(const Operation& op, const std::string& name, Folder& root) {
  Place place;
  Status status = locate(root, name, false, &place);
  if (status.code() == StatusCode::not_found) return kRestored;
  if (!status.ok()) return not_located(status);
  Held held;
  Found found{};
  if (status = inspect(*place.folder, place.leaf, op.result, nullptr, true, &held, &found); !status.ok())
    return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  if (found == Found::absent) return kRestored;
  if (found != Found::expected) return {EntryStatus::mismatch, "it no longer holds what this patch made"};
  held.file.reset();  // Windows removes no name that is held open
  status = place.folder->remove_name(place.leaf, held.checked);
  if (status.ok()) status = place.folder->sync();
  return status.ok() ? kRestored : failure(status);
}

// Puts back the source that `op` took from its name (update, remove,
// move) from NAME.bak. With `replaces`, over what stands there now (the
// updated file); else only where the name is free.
EntryResult restore_source(const Operation& op, Folder& root, bool replaces) {
  Place place;
  if (Status status = locate(root, op.path, false, &place); !status.ok()) return not_located(status);
  Held held;
  Found found{};
  if (Status status = inspect(*place.folder, place.leaf, op.source, nullptr, false, &held, &found);
      !status.ok())
    return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  if (found == Found::expected) return kRestored;
  if (found != Found::absent && !replaces) return {EntryStatus::name_taken, kTaken};
  held.file.reset();
  return put_back(op, place, replaces);
}

EntryResult restore_mode(const Operation& op, Folder& root) {
  FileState result = op.source;
  result.mode = op.result.mode;
  Place place;
  Held held;
  Found found{};
  EntryResult examined = examine_source(op, root, true, &result, &place, &held, &found);
  if (examined.status == EntryStatus::ready) return kRestored;  // it has its old mode
  if (examined.status != EntryStatus::already_applied) return examined;
  if (op.source.mode == kModeUnset) return kRestored;
  Status status = held.file->set_permissions(op.source.mode);
  if (status.ok()) status = held.file->sync();
  return status.ok() ? kRestored : failure(status);
}

EntryResult restore_folder_made(const Operation& op, Folder& root) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind); !status.ok()) return not_located(status);
  if (!kind) return kRestored;
  if (kind != NameKind::folder) return {EntryStatus::mismatch, "it is not a folder"};
  FileIdentity checked;
  Status status = place.folder->identity_of(place.leaf, &checked);
  if (status.ok()) status = place.folder->remove_folder(place.leaf, checked);
  if (status.ok()) status = place.folder->sync();
  return status.ok() ? kRestored : EntryResult{EntryStatus::failed, status.message()};
}

// The folder comes back from FOLDER.bak, with the backups inside for the
// restores that follow, or empty where it was removed empty.
EntryResult restore_folder_removed(const Operation& op, Folder& root) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind);
      !status.ok() && status.code() != StatusCode::not_found)
    return not_located(status);
  if (kind == NameKind::folder) return kRestored;
  if (kind) return {EntryStatus::name_taken, kTaken};
  if (Status status = locate(root, op.path, true, &place); !status.ok()) return failure(status);
  const std::string backup = place.leaf + ".bak";
  NameKind kept{};
  FileIdentity checked;
  Status status;
  if (place.folder->kind_of(backup, &kept).ok() && kept == NameKind::folder) {
    status = place.folder->identity_of(backup, &checked);
    if (status.ok()) status = place.folder->rename_folder(backup, checked, place.leaf);
  } else {
    status = place.folder->make_folder(place.leaf);
  }
  if (status.ok()) status = place.folder->sync();
  return status.ok() ? kRestored : failure(status);
}

EntryResult restore_link_made(const Operation& op, Folder& root) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind); !status.ok()) return not_located(status);
  if (!kind) return kRestored;
  FileIdentity checked;
  if (kind != NameKind::link || !is_link_to(*place.folder, place.leaf, op.second, &checked))
    return {EntryStatus::mismatch, "it is not the link this patch made"};
  Status status = place.folder->remove_name(place.leaf, checked);
  if (status.ok()) status = place.folder->sync();
  return status.ok() ? kRestored : failure(status);
}

EntryResult restore_link_removed(const Operation& op, Folder& root) {
  Place place;
  if (Status status = locate(root, op.path, false, &place); !status.ok()) return not_located(status);
  FileIdentity checked;
  if (is_link_to(*place.folder, place.leaf, op.second, &checked)) return kRestored;
  NameKind kind{};
  if (place.folder->kind_of(place.leaf, &kind).ok()) return {EntryStatus::name_taken, kTaken};
  const std::string backup = place.leaf + ".bak";
  if (!is_link_to(*place.folder, backup, op.second, &checked))
    return {EntryStatus::backup_missing, "there is no " + op.path + ".bak to restore it from"};
  Status status = place.folder->rename_checked_new(backup, checked, place.leaf);
  if (!status.ok()) return not_put_back(status, place);
  if (status = place.folder->sync(); !status.ok()) return failure(status);
  return kRestored;
}

}  // namespace

std::string operation_name(const Operation& operation) {
  if (operation.kind == OperationKind::move_file) return operation.path + " -> " + operation.second;
  return operation.path;
}

void note_vacated(const Operation& operation, Vacated& vacated) {
  switch (operation.kind) {
    case OperationKind::remove_file:
    case OperationKind::remove_link:
    case OperationKind::remove_folder:
    case OperationKind::move_file:
      vacated.insert(operation.path);
      break;
    default:
      break;
  }
}

EntryResult check_operation(const Operation& operation, OpenPatch& patch, Folder& root,
                            const Vacated& vacated) {
  return carry_out(operation, patch, root, false, vacated);
}

EntryResult apply_operation(const Operation& operation, OpenPatch& patch, const ApplyContext& context) {
  const std::string name = operation_name(operation);
  EntryResult result = carry_out(operation, patch, context.root, true);
  if (result.status == EntryStatus::applied) {
    context.out << "Patching " << shown_text(name, context.out) << " complete." << std::endl;
    if (!context.out) return {EntryStatus::console_lost, "output lost"};
  } else if (result.status == EntryStatus::failed && result.reason != kChanged) {
    could_not_write(context, name, result.reason);
  } else {
    skip(context, name, result.reason);
  }
  return result;
}

EntryResult restore_operation(const Operation& operation, OpenPatch& patch, Folder& root) {
  (void)patch;
  switch (operation.kind) {
    case OperationKind::update_file:
      return restore_source(operation, root, true);
    case OperationKind::add_file:
      return remove_made(operation, operation.path, root);
    case OperationKind::remove_file:
      return restore_source(operation, root, false);
    case OperationKind::move_file: {
      EntryResult back = restore_source(operation, root, false);
      if (back.status != EntryStatus::restored) return back;
      return remove_made(operation, operation.second, root);
    }
    case OperationKind::add_folder:
      return restore_folder_made(operation, root);
    case OperationKind::remove_folder:
      return restore_folder_removed(operation, root);
    case OperationKind::add_link:
      return restore_link_made(operation, root);
    case OperationKind::set_mode:
      return restore_mode(operation, root);
    case OperationKind::remove_link:
      return restore_link_removed(operation, root);
  }
  return {EntryStatus::unsafe_path, "it is not an operation this version knows"};
}

}  // namespace tessiver
