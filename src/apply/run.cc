#include "apply/run.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "apply/operation_support.h"
#include "apply/operations.h"

namespace tessiver {

namespace {

bool may_go_ahead(EntryStatus status) {
  return status == EntryStatus::ready || status == EntryStatus::already_applied;
}

// Reads the next entry, or records in `report` why the patch cannot go on.
bool next_entry(OpenPatch& patch, std::uint32_t index, RunReport& report, FileEntry* entry) {
  *entry = read_file_entry(patch);
  if (!patch.stream.failed()) return true;
  report.patch =
      Status::error(StatusCode::damaged, "entry " + std::to_string(index + 1) + ": " + patch.stream.error());
  return false;
}

}  // namespace

Status read_patch(OpenPatch& patch, std::vector<Operation>* operations) {
  if (Status checked = check_entries(patch); !checked.ok()) return checked;
  std::optional<DeltaSection> section;
  Status status = find_delta_section(patch, &section);
  if (status.ok() && section) {
    OperationReader reader(patch, *section);
    Operation operation;
    while (reader.next(&operation)) operations->push_back(operation);
    status = reader.status();
  }
  rewind_to_entries(patch);
  return status;
}

namespace {

// What this run applied, to put back should a later entry or operation fail.
struct Applied {
  std::optional<FileEntry> entry;        // a file entry, or
  const Operation* operation = nullptr;  // an operation
  std::size_t line = 0;                  // in the report
};

EntryResult undo(const Applied& applied, OpenPatch& patch, Folder& root, Journal& journal) {
  return applied.entry ? restore_file_entry(*applied.entry, root)
                       : restore_operation(*applied.operation, patch, root, journal);
}

// The journal of the patch's operations beneath `root`, with what earlier
// runs left in it; `read` says whether all of it could be read. A patch of
// file entries only keeps none.
Journal open_journal(Folder& root, const std::vector<Operation>& operations, Status* read = nullptr) {
  Journal journal(root, journal_leaf(operations));
  const Status loaded = operations.empty() ? Status() : journal.load();
  if (read != nullptr) *read = loaded;
  return journal;
}

// Puts back, newest first, what this run applied once something failed, and
// lists what comes after as not applied: the entries from `next_entry_index`
// on (read from the stream) and the operations from `next_operation`.
// The folders this run made go with them, and the journal too when it
// tells of nothing else.
void roll_back(OpenPatch& patch, std::uint32_t next_entry_index, const std::vector<Operation>& operations,
               std::size_t next_operation, const std::vector<Applied>& applied, Folder& root,
               Journal& journal, std::size_t journal_before, RunReport& report) {
  bool all_undone = true;
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    const EntryResult undone = undo(*it, patch, root, journal);
    EntryReport& line = report.entries[it->line];
    const bool restored = undone.status == EntryStatus::restored;
    all_undone = all_undone && restored;
    line.status = restored ? EntryStatus::rolled_back : EntryStatus::rollback_failed;
    line.reason = restored ? "" : undone.reason;
  }
  const bool folders_gone = remove_made_folders(root, journal, journal_before).ok();
  if (all_undone && folders_gone && journal_before == 0) (void)journal.remove();
  for (std::uint32_t rest = next_entry_index; rest < patch.header.entry_count; ++rest) {
    FileEntry entry;
    if (!next_entry(patch, rest, report, &entry)) return;
    if (is_guard_entry(entry)) continue;
    report.entries.push_back({entry.target_name, EntryStatus::not_applied, ""});
  }
  for (std::size_t rest = next_operation; rest < operations.size(); ++rest) {
    report.entries.push_back({operation_name(operations[rest]), EntryStatus::not_applied, ""});
  }
}

// Examines every entry and operation without writing: whether all of them
// may go ahead. The report lists what was found.
bool examine_all(OpenPatch& patch, const std::vector<Operation>& operations, Folder& root,
                 RunReport& report) {
  bool all_ready = true;
  for (std::uint32_t i = 0; i < patch.header.entry_count; ++i) {
    FileEntry entry;
    if (!next_entry(patch, i, report, &entry)) return false;
    if (is_guard_entry(entry)) continue;
    const EntryResult result = check_file_entry(entry, root);
    all_ready = all_ready && may_go_ahead(result.status);
    report.entries.push_back({entry.target_name, result.status, result.reason});
  }
  const std::vector<EntryResult> results = examine_operations(operations, patch, root);
  for (std::size_t k = 0; k < operations.size(); ++k) {
    all_ready = all_ready && may_go_ahead(results[k].status);
    report.entries.push_back({operation_name(operations[k]), results[k].status, results[k].reason});
  }
  rewind_to_entries(patch);
  return all_ready;
}

// Whether the patch holds a byte at `offset`, read forward from where it is.
bool has_byte(OpenPatch& patch, std::uint64_t offset) {
  std::istream& in = *patch.stream.in;
  char byte = 0;
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(&byte, 1);
  const bool there = in.gcount() == 1;
  in.clear();
  return there;
}

// At most this many results are held built in new files beside their
// targets at once (a patch may add 100,000 files); the rest go to the spool.
constexpr std::size_t kMaxPrebuilt = 64;

// Whether no folder on the way to `name` is named by an operation of the
// patch (which may make, take away or replace it): a new file made there
// now is then in the folder its commit finds.
bool folder_stays(const std::string& name, const std::set<std::string>& named) {
  std::vector<std::string> parts = split_name(name);
  if (!parts.empty()) parts.pop_back();
  std::string folder;
  for (const std::string& part : parts) {
    folder += (folder.empty() ? "" : "/") + part;
    if (named.count(folder) != 0) return false;
  }
  return true;
}

// Where the payloads of `operations` end: 0 when none is framed.
std::uint64_t payloads_end(const std::vector<Operation>& operations) {
  std::uint64_t end = 0;
  for (const Operation& op : operations) {
    if (!op.streams.empty() && op.streams[0].framed)
      end = std::max(end, op.streams[0].offset + op.payload_size);
  }
  return end;
}

// A patch read as it arrives must end with its last payload, at `end`.
Status nothing_follows(OpenPatch& patch, std::uint64_t end) {
  if (end != 0 && has_byte(patch, end))
    return Status::damaged("delta section: " + std::string(kBytesAfterPayloads));
  return {};
}

// The bytes of a result staged in the spool at [at, at + size), read as the
// source of a later operation of the same patch; nothing else of a file.
class SpooledResult : public File {
 public:
  SpooledResult(File& spool, std::uint64_t at, std::uint64_t size) : spool_(spool), at_(at), size_(size) {}

  Status read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) override {
    *got = 0;
    if (offset >= size_) return {};
    return spool_.read_at(at_ + offset, buffer,
                          static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset)), got);
  }
  Status lock() override { return none(); }
  Status identity(FileIdentity*) override { return none(); }
  StreamResult stream(const ByteVisitor&, File*) override { return {none(), {}, 0}; }
  Status write_at(std::uint64_t, const std::uint8_t*, std::size_t) override { return none(); }
  Status copy_metadata_from(File&, bool) override { return none(); }
  Status sync() override { return none(); }
  Status permissions(std::uint32_t*) override { return none(); }
  Status set_permissions(std::uint32_t) override { return none(); }

 private:
  static Status none() { return Status::not_supported("a staged result is only read"); }

  File& spool_;
  std::uint64_t at_;
  std::uint64_t size_;
};

// What stands at a name while results are staged: the tree's file of
// `name`, or the result that operation `by` of the patch builds there.
struct Standing {
  std::string name;
  std::optional<std::size_t> by;
};

// The results of a patch read as it arrives, for an all-or-nothing run, are
// built and checked before anything is put in place: every result with
// content of the operations found ready (`found`, in order), in payload
// order, reading the patch once; then nothing may follow the last payload.
// Up to kMaxPrebuilt of them are built straight into a new file beside
// their target, `(*prebuilt)[k]`, which the commit puts in place as it is.
// The others go into one unnamed file beside the targets, `*staged`'s,
// made when the first of them needs it, each such operation rewritten in
// place to take its result whole from it. An operation whose source an
// earlier one makes, moves or changes is built from what that one leaves,
// staged or in the tree. A result that does not build is `*refused` at its
// index; an error stops it all.
Status stage_results(std::vector<Operation>* all, const std::vector<EntryStatus>& found, OpenPatch& patch,
                     Folder& root, OpenPatch* staged, std::vector<std::unique_ptr<File>>* prebuilt,
                     std::optional<std::pair<std::size_t, EntryResult>>* refused) {
  std::vector<Operation>& operations = *all;
  prebuilt->resize(operations.size());
  std::set<std::string> named;
  for (const Operation& op : operations) {
    named.insert(op.path);
    if (!op.second.empty()) named.insert(op.second);
  }
  const std::uint64_t end = payloads_end(operations);
  std::map<std::string, Standing> standing;  // the names the operations so far changed
  const auto at_name = [&](const std::string& name) {
    const auto it = standing.find(name);
    return it == standing.end() ? Standing{name, std::nullopt} : it->second;
  };
  std::unique_ptr<File> spool;
  std::size_t held = 0;
  std::uint64_t at = 0;
  for (std::size_t k = 0; k < operations.size(); ++k) {
    const Operation& op = operations[k];
    const ContentFormat* format = content_format(op.content);
    const bool moves = op.kind == OperationKind::move_file;
    if (format == nullptr || format->decode == nullptr || found[k] != EntryStatus::ready) {
      if (moves && found[k] == EntryStatus::ready) {
        standing[op.second] = at_name(op.path);
        standing.erase(op.path);
      }
      continue;
    }
    std::unique_ptr<File> opened;
    std::optional<SpooledResult> spooled;
    File* source = nullptr;
    if (format->from_source) {
      const Standing from = at_name(op.path);
      std::unique_ptr<Folder> folder;
      std::string leaf;
      if (from.by && (*prebuilt)[*from.by]) {
        source = (*prebuilt)[*from.by].get();
      } else if (from.by) {
        const Operation& maker = operations[*from.by];
        spooled.emplace(*spool, maker.streams[0].offset, maker.result.size);
        source = &*spooled;
      } else if (root.find_target(from.name, &folder, &leaf).ok() && folder->open(leaf, &opened).ok()) {
        source = opened.get();
      } else {
        continue;  // its commit refuses it
      }
    }
    const std::string& result_name = moves ? op.second : op.path;
    std::unique_ptr<File> fresh;
    Place place;
    if (held < kMaxPrebuilt && folder_stays(result_name, named) &&
        locate(root, result_name, false, &place).ok() && !place.folder->create_temp(&fresh).ok()) {
      fresh.reset();
    }
    if (!fresh && !spool) {
      if (Status made = root.create_temp(&spool); !made.ok()) return made;
    }
    const EntryResult built =
        fresh ? build(op, patch, source, *fresh) : build_at(op, patch, source, *spool, at);
    if (built.status == EntryStatus::result_mismatch && op.payload_size != 0 &&
        !has_byte(patch, op.streams[0].offset + op.payload_size - 1)) {
      return Status::damaged("delta section: operation " + std::to_string(k + 1) +
                             ": payload: cut short by the end of the file");
    }
    if (built.status != EntryStatus::ready) {
      *refused = std::pair{k, built};
      return {};
    }
    if (moves) standing.erase(op.path);
    standing[result_name] = Standing{result_name, k};
    if (fresh) {
      (*prebuilt)[k] = std::move(fresh);
      ++held;
      continue;
    }
    const std::uint64_t result_size = op.result.size;
    Operation& from_spool = operations[k];
    from_spool.content = ContentKind::whole;
    from_spool.streams = {StreamRef{Codec::stored, result_size, at, result_size}};
    from_spool.payload_size = 0;
    at += result_size;
  }
  if (Status status = nothing_follows(patch, end); !status.ok()) return status;
  // The spool is not flushed: it is never put in place, only read by the
  // commits, and each result built from it is flushed before it takes its
  // name; a crash takes the unnamed spool with it.
  if (spool) staged->stream = make_patch_stream(file_input(std::move(spool)), at);
  return {};
}

// Tells `event` of the report's entries from `first` on.
void tell_from(const RunEvent& event, const RunReport& report, std::size_t first, RunStage stage) {
  if (!event) return;
  for (std::size_t i = first; i < report.entries.size(); ++i) event(i, report.entries[i], stage);
}

}  // namespace

RunReport run_patch(OpenPatch& patch, const ApplyContext& context, bool all_or_nothing,
                    const RunEvent& event) {
  RunReport report;
  std::vector<Operation> operations;
  if (Status read = read_patch(patch, &operations); !read.ok()) {
    report.patch = read;
    return report;
  }
  Journal journal = open_journal(context.root, operations);
  const std::size_t journal_before = journal.size();
  OpenPatch staged;
  std::vector<std::unique_ptr<File>> prebuilt;
  if (all_or_nothing) {
    if (!examine_all(patch, operations, context.root, report)) {
      // A damaged patch stops the run as it is; refusals leave the report
      // of the examination, and nothing written.
      if (report.patch.ok()) report.checked_only = true;
      if (report.checked_only) tell_from(event, report, 0, RunStage::examined);
      return report;
    }
    // A patch read as it arrives has all of its results built and checked
    // before the first is put in place: one cut short or damaged leaves the
    // tree as it was.
    if (patch.stream.open_ended && !operations.empty()) {
      const std::size_t first = report.entries.size() - operations.size();
      std::vector<EntryStatus> found;
      for (std::size_t k = 0; k < operations.size(); ++k) found.push_back(report.entries[first + k].status);
      std::optional<std::pair<std::size_t, EntryResult>> refused;
      const Status status =
          stage_results(&operations, found, patch, context.root, &staged, &prebuilt, &refused);
      rewind_to_entries(patch);
      if (!status.ok() || refused) {
        if (!status.ok() && status.code() == StatusCode::damaged) {
          report.patch = status;
          report.entries.clear();
        } else if (!status.ok()) {
          for (std::size_t k = 0; k < operations.size(); ++k)
            report.entries[first + k] = {operation_name(operations[k]), EntryStatus::failed,
                                         status.message()};
        } else {
          report.entries[first + refused->first].status = refused->second.status;
          report.entries[first + refused->first].reason = refused->second.reason;
        }
        if (report.patch.ok()) report.checked_only = true;
        if (report.checked_only) tell_from(event, report, 0, RunStage::examined);
        return report;
      }
    }
    report.entries.clear();
  }
  OpenPatch& contents = staged.stream.in ? staged : patch;

  std::vector<Applied> applied;
  const auto tell_last = [&] { tell_from(event, report, report.entries.size() - 1, RunStage::tried); };
  // Whether the run goes on after what was just tried; else it has rolled
  // back or stopped.
  const auto went = [&](const EntryResult& result, Applied done, const std::function<bool()>& partly,
                        std::uint32_t next_entry_index, std::size_t next_operation) {
    if (result.status == EntryStatus::console_lost) {
      report.console_lost = true;
      tell_last();
      return false;
    }
    if (!all_or_nothing || is_done(result.status)) {
      if (all_or_nothing && result.status == EntryStatus::applied) applied.push_back(std::move(done));
      tell_last();
      return true;
    }
    // A write that failed only in flushing the folder left its result in
    // place, and one whose target cannot even be read may have: it is put
    // back with the rest, or reported as not put back.
    if (result.status == EntryStatus::failed && partly()) applied.push_back(std::move(done));
    tell_last();
    const std::size_t tried = report.entries.size();
    roll_back(patch, next_entry_index, operations, next_operation, applied, context.root, journal,
              journal_before, report);
    if (event) {
      for (auto it = applied.rbegin(); it != applied.rend(); ++it)
        event(it->line, report.entries[it->line], RunStage::undone);
    }
    tell_from(event, report, tried, RunStage::undone);
    return false;
  };

  for (std::uint32_t i = 0; i < patch.header.entry_count; ++i) {
    FileEntry entry;
    if (!next_entry(patch, i, report, &entry)) return report;
    if (is_guard_entry(entry)) continue;
    const EntryResult result = apply_file_entry(entry, context);
    report.entries.push_back({entry.target_name, result.status, result.reason});
    const auto partly = [&] {
      const EntryStatus now =
          result.in_place ? EntryStatus::already_applied : check_file_entry(entry, context.root).status;
      return now == EntryStatus::already_applied || now == EntryStatus::unreadable;
    };
    if (!went(result, Applied{entry, nullptr, report.entries.size() - 1}, partly, i + 1, 0)) return report;
  }
  const WholePatch whole = whole_patch(operations, context.root);
  for (std::size_t k = 0; k < operations.size(); ++k) {
    const Operation& operation = operations[k];
    const EntryResult result = apply_operation(operation, contents, context, journal, &whole,
                                               k < prebuilt.size() ? std::move(prebuilt[k]) : nullptr);
    report.entries.push_back({operation_name(operation), result.status, result.reason});
    // An operation cut short is undone as far as it went: its restore
    // looks at what stands and leaves what is as it was.
    const auto partly = [&] {
      const EntryResult undone = restore_operation(operation, contents, context.root, journal);
      if (undone.status != EntryStatus::restored) report.entries.back().reason += "; " + undone.reason;
      return false;
    };
    if (!went(result, Applied{std::nullopt, &operation, report.entries.size() - 1}, partly,
              patch.header.entry_count, k + 1)) {
      return report;
    }
  }
  // A run that applies as it reads finds bytes after the last payload only
  // now: what it applied stays, and the patch is reported damaged.
  if (!all_or_nothing && patch.stream.open_ended)
    report.patch = nothing_follows(patch, payloads_end(operations));
  return report;
}

RunReport restore_patch_entries(OpenPatch& patch, Folder& root, const RunEvent& event) {
  RunReport report;
  std::vector<Operation> operations;
  if (Status read = read_patch(patch, &operations); !read.ok()) {
    report.patch = read;
    return report;
  }
  for (std::uint32_t i = 0; i < patch.header.entry_count; ++i) {
    FileEntry entry;
    if (!next_entry(patch, i, report, &entry)) return report;
    if (is_guard_entry(entry)) continue;
    const EntryResult result = restore_file_entry(entry, root);
    report.entries.push_back({entry.target_name, result.status, result.reason});
    tell_from(event, report, report.entries.size() - 1, RunStage::tried);
  }
  // Without all of the journal, restore cannot tell what a run made from
  // what the user had: it touches nothing.
  Status read;
  Journal journal = open_journal(root, operations, &read);
  if (!read.ok()) {
    for (const Operation& operation : operations) {
      report.entries.push_back(
          {operation_name(operation), EntryStatus::failed, "its journal cannot be read: " + read.message()});
    }
    tell_from(event, report, report.entries.size() - operations.size(), RunStage::tried);
    return report;
  }
  // Newest first, so that a folder is back before the files it held.
  std::vector<EntryReport> undone;
  bool all_undone = true;
  const std::size_t first = report.entries.size();
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    const EntryResult result = restore_operation(*it, patch, root, journal);
    all_undone = all_undone && result.status == EntryStatus::restored;
    undone.push_back({operation_name(*it), result.status, result.reason});
    if (event)
      event(first + static_cast<std::size_t>(operations.rend() - it) - 1, undone.back(), RunStage::tried);
  }
  report.entries.insert(report.entries.end(), undone.rbegin(), undone.rend());
  // The journal is kept until what it tells of is undone, for a restore
  // run again.
  if (remove_made_folders(root, journal).ok() && all_undone) (void)journal.remove();
  return report;
}

}  // namespace tessiver
