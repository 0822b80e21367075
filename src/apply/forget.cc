// forget_backups: each backup is checked against what the patch was made for
// and removed by the identity it was checked with, so that a file put there
// meanwhile stays; its target is checked for the patch's result first.
#include "apply/forget.h"

#include <optional>

#include "apply/journal.h"
#include "apply/operation_support.h"
#include "apply/run.h"
#include "crypto/digest.h"
#include "platform/bytes.h"

namespace tessiver {

namespace {

ForgetEntry kept(std::string name, std::string reason) {
  return {std::move(name), ForgetStatus::kept, std::move(reason)};
}

ForgetEntry failed(std::string name, const Status& status) {
  return {std::move(name), ForgetStatus::failed, status.message()};
}

// Removes `leaf` of `folder`, as `checked` describes it, and flushes the
// folder.
ForgetEntry remove_backup(std::string name, Folder& folder, const std::string& leaf,
                          const FileIdentity& checked) {
  Status status = folder.remove_name(leaf, checked);
  if (status.ok()) status = folder.sync();
  if (status.code() == StatusCode::changed) return kept(std::move(name), "its backup changed meanwhile");
  if (!status.ok()) return failed(std::move(name), status);
  return {std::move(name), ForgetStatus::removed, ""};
}

const char* const kNotResult = "it does not hold what the patch makes, so its backup is kept";
const char* const kNotSource = "its backup is not the file the patch was made for";

ForgetEntry forget_file_entry(const FileEntry& entry, Folder& root) {
  const std::string& name = entry.target_name;
  if (const Status safe = check_target_name(name); !safe.ok()) return failed(name, safe);
  std::unique_ptr<Folder> folder;
  std::string leaf;
  if (Status found = root.find_target(name, &folder, &leaf); !found.ok()) {
    if (found.code() == StatusCode::not_found) return {name, ForgetStatus::none, ""};
    return failed(name, found);
  }
  const std::string backup_leaf = leaf + ".bak";
  std::unique_ptr<File> backup;
  if (Status opened = open_locked(*folder, backup_leaf, &backup); !opened.ok()) {
    if (opened.code() == StatusCode::not_found) return {name, ForgetStatus::none, ""};
    if (opened.code() == StatusCode::not_regular) return kept(name, kNotSource);
    return failed(name, opened);
  }
  if (check_file_entry(entry, root).status != EntryStatus::already_applied) return kept(name, kNotResult);
  FileIdentity checked;
  Status read = backup->identity(&checked);
  Sha1 digest;
  if (read.ok()) {
    read =
        backup
            ->stream([&](const std::uint8_t* data, std::size_t size) { digest.update(data, size); }, nullptr)
            .read;
  }
  if (!read.ok()) return failed(name, read);
  if (Sha1Digest sum; !digest.finish(&sum).ok() || to_hex(sum) != entry.expected_sha1) {
    return kept(name, kNotSource);
  }
  backup.reset();  // Windows removes no name of an open file
  return remove_backup(name, *folder, backup_leaf, checked);
}

// What stands at `name` against `expected` (and `result`): what inspect()
// finds, absent where a folder on the way is missing.
Status look_at(Folder& root, const std::string& name, const FileState& expected, const FileState* result,
               Found* found) {
  Place place;
  Status status = locate(root, name, false, &place);
  if (status.code() == StatusCode::not_found || status.code() == StatusCode::not_regular) {
    *found = Found::absent;
    return {};
  }
  Held held;
  if (status.ok()) status = inspect(*place.folder, place.leaf, expected, result, false, &held, found);
  return status;
}

// Finds the backup of an operation on `path` into `*place`: nothing when
// that is done, else how forgetting it ends (none, or failed). `named`: a
// name must also stand there.
std::optional<ForgetEntry> find_backup(Folder& root, const std::string& name, const std::string& path,
                                       bool named, Place* place) {
  if (Status located = locate_backup(root, path, place); !located.ok()) {
    if (located.code() == StatusCode::not_found || located.code() == StatusCode::not_regular)
      return ForgetEntry{name, ForgetStatus::none, ""};
    return failed(name, located);
  }
  NameKind kind{};
  if (named && place->folder->kind_of(place->leaf, &kind).code() == StatusCode::not_found)
    return ForgetEntry{name, ForgetStatus::none, ""};
  return std::nullopt;
}

// The backup of a file operation's source, NAME.bak (inside FOLDER.bak where
// its folder went too), removed when it holds the source. Its permission
// bits are not compared: a backup gives up its set-ID bits.
ForgetEntry forget_source_backup(const std::string& name, const Operation& op, Folder& root) {
  Place place;
  if (std::optional<ForgetEntry> ended = find_backup(root, name, op.path, false, &place)) return *ended;
  FileState source = op.source;
  source.mode = kModeUnset;
  Held held;
  Found found{};
  if (Status status = inspect(*place.folder, place.leaf, source, nullptr, true, &held, &found); !status.ok())
    return failed(name, status);
  if (found == Found::absent) return {name, ForgetStatus::none, ""};
  if (found != Found::expected) return kept(name, kNotSource);
  held.file.reset();  // Windows removes no name of an open file
  return remove_backup(name, *place.folder, place.leaf, held.checked);
}

// The removed link's backup, NAME.bak holding the link's text.
ForgetEntry forget_link_backup(const std::string& name, const Operation& op, Folder& root) {
  Place place;
  if (std::optional<ForgetEntry> ended = find_backup(root, name, op.path, true, &place)) return *ended;
  FileIdentity checked;
  if (!is_link_to(*place.folder, place.leaf, op.second, &checked)) return kept(name, kNotSource);
  return remove_backup(name, *place.folder, place.leaf, checked);
}

// Removes the folder `leaf` of `parent` when it holds nothing but folders
// named *.bak that hold the same, deepest first; `*kept` says it holds
// something else.
Status remove_empty_backup_folder(Folder& parent, const std::string& leaf, bool* kept) {
  NameKind kind{};
  if (Status status = parent.kind_of(leaf, &kind); !status.ok()) return status;
  if (kind != NameKind::folder) {
    *kept = true;
    return {};
  }
  std::unique_ptr<Folder> inside;
  std::vector<std::string> names;
  Status status = parent.find_folder(leaf, &inside);
  if (status.ok()) status = inside->names(&names);
  for (const std::string& inner : names) {
    if (!status.ok() || *kept) break;
    if (!ends_in_bak(inner)) {
      *kept = true;
      break;
    }
    status = remove_empty_backup_folder(*inside, inner, kept);
  }
  inside.reset();
  if (!status.ok() || *kept) return status;
  FileIdentity checked;
  status = parent.identity_of(leaf, &checked);
  if (status.ok()) status = parent.remove_folder(leaf, checked);
  if (status.ok()) status = parent.sync();
  return status;
}

// FOLDER.bak, when a run of the patch made it and the folder is gone.
ForgetEntry forget_folder_backup(const std::string& name, const Operation& op, Folder& root,
                                 const Journal& journal, const Status& journal_read) {
  Place place;
  if (std::optional<ForgetEntry> ended = find_backup(root, name, op.path, true, &place)) return *ended;
  if (!journal_read.ok()) return kept(name, "its journal cannot be read: " + journal_read.message());
  if (!journal.made(Made::folder_backup, op.path))
    return kept(name, "no record of this patch's runs says a run made its backup");
  Place now;
  std::optional<NameKind> standing;
  if (Status status = kind_at(root, op.path, &now, &standing);
      !status.ok() && status.code() != StatusCode::not_regular)
    return failed(name, status);
  if (standing == NameKind::folder) return kept(name, kNotResult);
  bool left = false;
  if (Status status = remove_empty_backup_folder(*place.folder, place.leaf, &left); !status.ok())
    return failed(name, status);
  if (left) return kept(name, "its backup holds files that are not backups of this patch's results");
  return {name, ForgetStatus::removed, ""};
}

// Whether anything stands where the backup of `path` is kept.
bool has_backup(Folder& root, const std::string& path) {
  Place place;
  NameKind kind{};
  return locate_backup(root, path, &place).ok() && place.folder->kind_of(place.leaf, &kind).ok();
}

ForgetEntry forget_operation(const Operation& op, Folder& root, const Journal& journal,
                             const Status& journal_read) {
  const std::string name = operation_name(op);
  if (const Status safe = check_target_name(op.path); !safe.ok()) return failed(name, safe);
  switch (op.kind) {
    case OperationKind::update_file:
    case OperationKind::move_file:
    case OperationKind::remove_file:
    case OperationKind::remove_link:
    case OperationKind::remove_folder:
      break;
    default:
      return {name, ForgetStatus::none, ""};  // the other kinds keep no backup
  }
  if (!has_backup(root, op.path)) return {name, ForgetStatus::none, ""};
  Found found{};
  switch (op.kind) {
    case OperationKind::update_file:
      if (Status status = look_at(root, op.path, op.source, &op.result, &found); !status.ok())
        return failed(name, status);
      if (found != Found::result) return kept(name, kNotResult);
      return forget_source_backup(name, op, root);
    case OperationKind::move_file:
      if (Status status = look_at(root, op.second, op.result, nullptr, &found); !status.ok())
        return failed(name, status);
      if (found != Found::expected) return kept(name, kNotResult);
      return forget_source_backup(name, op, root);
    case OperationKind::remove_file:
      if (Status status = look_at(root, op.path, op.source, nullptr, &found); !status.ok())
        return failed(name, status);
      if (found == Found::expected) return kept(name, "it still holds the file the patch removes");
      return forget_source_backup(name, op, root);
    case OperationKind::remove_link:
      return forget_link_backup(name, op, root);
    default:
      return forget_folder_backup(name, op, root, journal, journal_read);
  }
}

}  // namespace

const char* forget_status_name(ForgetStatus status) {
  switch (status) {
    case ForgetStatus::removed:
      return "removed";
    case ForgetStatus::kept:
      return "kept";
    case ForgetStatus::none:
      return "none";
    case ForgetStatus::failed:
      break;
  }
  return "failed";
}

ForgetReport forget_backups(OpenPatch& patch, Folder& root) {
  ForgetReport report;
  std::vector<Operation>& operations = report.operations;
  if (Status read = read_patch(patch, &operations); !read.ok()) {
    report.patch = read;
    return report;
  }
  for (std::uint32_t i = 0; i < patch.header.entry_count; ++i) {
    const FileEntry entry = read_file_entry(patch);
    if (patch.stream.failed()) {
      report.patch =
          Status::error(StatusCode::damaged, "entry " + std::to_string(i + 1) + ": " + patch.stream.error());
      return report;
    }
    if (!is_guard_entry(entry)) report.entries.push_back(forget_file_entry(entry, root));
  }
  report.file_entries = report.entries.size();
  Journal journal(root, journal_leaf(operations));
  const Status journal_read = operations.empty() ? Status() : journal.load();
  for (const Operation& operation : operations)
    report.entries.push_back(forget_operation(operation, root, journal, journal_read));
  return report;
}

}  // namespace tessiver
