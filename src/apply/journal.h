// What runs of one delta patch made beneath the root, kept beside the
// targets as `.tessiver-journal-HEX-N` (HEX from the patch's operations, N
// one file for each run that made something, so that two runs at once never
// write one file), so that restore and rollback take away what that patch
// made and nothing the user had, and give back what its backups gave up.
// Each record is on disk before the change it tells of; a record cut short
// by a crash is one whose change was never begun.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "patchfile/delta_section.h"
#include "platform/file_system.h"

namespace tessiver {

enum class Made : std::uint8_t {
  folder = 'D',         // an empty folder made, for an added name or by add folder
  file = 'F',           // a file made at a name that was free
  link = 'L',           // a link made at a name that was free
  folder_backup = 'B',  // a folder renamed to FOLDER.bak with the backups it held
  privileges = 'P',     // what a backup gave up (File::privileges), to give back
  not_made = 'X',       // the record before, of the same name, came to nothing
  found = 'H',          // a name that held what the patch makes when a run came to it
};

struct JournalRecord {
  Made kind = Made::folder;
  std::string path;    // beneath the root, as the operation names it
  std::string detail;  // privileges: the record; not_made: the kind it cancels
};

// What the names of the journal of a patch with these operations begin
// with, in the root.
std::string journal_leaf(const std::vector<Operation>& operations);

class Journal {
 public:
  // The journal of `root` whose names begin with `leaf`; `root` must outlive
  // it. Nothing is read or written until load() or add().
  Journal(Folder& root, std::string leaf) : root_(root), leaf_(std::move(leaf)) {}

  // Reads what earlier runs of the patch left; none when there is no
  // journal. Errors: damaged (a file of its names is not a journal), or why
  // one cannot be read; what the others hold is read all the same.
  Status load();

  // Adds a record, on disk when this returns. The first of a run makes this
  // run's file of the journal.
  Status add(Made kind, const std::string& path, std::string detail = {});

  // Whether an unanswered record of `kind` names `path`.
  bool made(Made kind, const std::string& path) const;
  // Whether a run found `path` holding what the patch makes (a record of
  // `found`): what no run made is then the user's.
  bool found(const std::string& path) const { return found_.count(path) != 0; }
  // The privileges that the backup of `path` gave up, if it gave up any.
  std::optional<std::string> privileges(const std::string& path) const;
  // The folders made, by the records from the `from`th on, deepest first.
  std::vector<std::string> folders(std::size_t from = 0) const;
  bool empty() const { return records_.empty(); }
  // How many records there are, for folders() to start after.
  std::size_t size() const { return records_.size(); }

  // Removes the files of the journal that load() read and add() wrote, once
  // what they tell of is undone.
  Status remove();

  const std::string& leaf() const { return leaf_; }

 private:
  Status read_file(const std::string& leaf);
  // `file`: which of files_ the record is in.
  void note(const JournalRecord& record, std::size_t file);

  Folder& root_;
  std::string leaf_;
  std::vector<std::string> files_;  // the journal's files read or written

  std::vector<JournalRecord> records_;
  // By kind and path: the files whose record of it is unanswered.
  std::map<std::pair<Made, std::string>, std::set<std::size_t>> made_;
  std::map<std::string, std::string> privileges_;
  std::set<std::string> found_;
  std::unique_ptr<File> file_;  // the journal this run writes, once it wrote one
  std::size_t own_ = 0;         // which of files_ file_ is
  std::uint64_t size_ = 0;
};

}  // namespace tessiver
