#include "apply/run.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "apply/operation_support.h"
#include "apply/operations.h"
#include "platform/shown_text.h"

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

// File entries are applied in groups: each new file is built beside its
// target, then the group's new files are flushed together, put in place in
// patch order, and each folder they went into is flushed once. Every new
// file is on disk before it takes its name, so a crash leaves each target
// old or new, with NAME.bak the verified original, as one entry at a time
// would. A group holds at most kMaxGrouped entries, each with its target,
// new file and folder open, and at most kMaxGroupedBytes of targets; since
// the console lines of all but its first entry wait until the group is in
// place, at most kMaxGroupedChunks chunks of those (each a bar and a pause).
constexpr std::size_t kMaxGrouped = 64;
constexpr std::uint64_t kMaxGroupedBytes = std::uint64_t{64} << 20;
constexpr std::size_t kMaxGroupedChunks = 64;

// A file entry of a group, with the console lines it holds back.
struct Grouped {
  FileEntry entry;
  std::uint32_t index = 0;
  bool live = false;  // its lines go straight to the console
  BuiltEntry built;
  EntryResult result;
  std::ostringstream out, err;
  // Its progress steps, told with its lines once the group is in place.
  struct Step {
    std::string name;
    std::uint64_t done, total;
  };
  std::vector<Step> steps;
  bool wrote = false;  // its new file's writing began
};

// Where a grouped entry reports.
ApplyContext context_of(Grouped& grouped, const ApplyContext& context) {
  if (grouped.live) return context;
  ApplyContext held{context.root, grouped.out, grouped.err, context.pause, context.scripted, nullptr};
  if (context.writing) held.writing = [&grouped] { grouped.wrote = true; };
  if (context.progress) {
    held.progress = [&grouped](const std::string& name, std::uint64_t done, std::uint64_t total) {
      grouped.steps.push_back({name, done, total});
    };
  }
  return held;
}

// Flushes the new files the group built, puts them in place in patch order
// (in an all-or-nothing run, none after the first that fails: the rest are
// not applied), then flushes each folder they went into once; each entry's
// result says how it ended.
void put_group_in_place(std::vector<std::unique_ptr<Grouped>>& group, const ApplyContext& context,
                        bool all_or_nothing) {
  std::vector<Grouped*> built;
  std::vector<File*> files;
  for (const std::unique_ptr<Grouped>& grouped : group) {
    if (grouped->result.status != EntryStatus::ready) continue;
    built.push_back(grouped.get());
    files.push_back(grouped->built.fresh.get());
  }
  if (built.empty()) {
    for (const std::unique_ptr<Grouped>& grouped : group) grouped->built = BuiltEntry{};
    return;
  }
  const std::vector<Status> flushed = context.root.sync_all(files, {});
  // The folders by their names beneath the root: a folder reached by two
  // names is flushed twice, which does no harm.
  std::map<std::string, std::vector<Grouped*>> folders;
  bool stopped = false;
  bool lost = false;
  for (std::size_t k = 0; k < built.size(); ++k) {
    Grouped& grouped = *built[k];
    // A console lost, or a run told to stop, puts nothing more in place.
    lost |= !stopped && !context.out;
    if (lost) {
      grouped.result = {EntryStatus::console_lost, "output lost"};
      continue;
    }
    if (stopped) {
      grouped.result = {EntryStatus::not_applied, ""};
      continue;
    }
    grouped.result = put_built_entry(grouped.entry, context_of(grouped, context), grouped.built, flushed[k]);
    if (grouped.result.status == EntryStatus::applied) {
      folders[parent_name(grouped.entry.target_name)].push_back(&grouped);
    } else {
      stopped = all_or_nothing;
    }
  }
  std::vector<Folder*> names;
  names.reserve(folders.size());
  for (const auto& in_folder : folders) names.push_back(in_folder.second.front()->built.folder.get());
  const std::vector<Status> names_flushed = context.root.sync_all({}, names);
  std::size_t k = 0;
  for (const auto& in_folder : folders) {
    for (Grouped* grouped : in_folder.second)
      grouped->result = finish_built_entry(grouped->entry, context_of(*grouped, context), names_flushed[k]);
    ++k;
  }
  // Each target and new file is unlocked and closed, as one entry at a time
  // leaves them, before anything else (a roll-back) opens them again.
  for (Grouped* grouped : built) grouped->built = BuiltEntry{};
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
  // Tells what was just tried: the report's entry `line`.
  const auto tell_tried = [&](std::size_t line) {
    if (event) event(line, report.entries[line], RunStage::tried);
  };
  // Whether the run goes on after what was just tried; else it has rolled
  // back or stopped.
  const auto went = [&](const EntryResult& result, Applied done, const std::function<bool()>& partly,
                        std::uint32_t next_entry_index, std::size_t next_operation) {
    const std::size_t line = done.line;
    if (result.status == EntryStatus::console_lost) {
      report.console_lost = true;
      // With the rest of its group, which was not put in place either.
      tell_from(event, report, line, RunStage::tried);
      return false;
    }
    if (!all_or_nothing || is_done(result.status)) {
      if (all_or_nothing && result.status == EntryStatus::applied) applied.push_back(std::move(done));
      tell_tried(line);
      return true;
    }
    // A write that failed only in flushing the folder left its result in
    // place, and one whose target cannot even be read may have: it is put
    // back with the rest, or reported as not put back.
    if (result.status == EntryStatus::failed && partly()) applied.push_back(std::move(done));
    tell_tried(line);
    const std::size_t tried = report.entries.size();
    roll_back(patch, next_entry_index, operations, next_operation, applied, context.root, journal,
              journal_before, report);
    if (event) {
      // What was put back, newest first (a group's entries are put back
      // with the one that failed, whichever came first in `applied`).
      std::set<std::size_t, std::greater<>> put_back;
      for (const Applied& done_before : applied) put_back.insert(done_before.line);
      for (const std::size_t i : put_back) event(i, report.entries[i], RunStage::undone);
      // A group's entries after this one that were not put in place.
      for (std::size_t i = line + 1; i < tried; ++i) {
        if (put_back.count(i) == 0) event(i, report.entries[i], RunStage::undone);
      }
    }
    tell_from(event, report, tried, RunStage::undone);
    return false;
  };

  std::vector<std::unique_ptr<Grouped>> group;
  bool console_gone = false;  // while a group's held lines were told
  std::uint64_t group_bytes = 0;
  std::size_t held_chunks = 0;
  // Puts the group in place and reports its entries in order, with the
  // lines they held; whether the run goes on.
  const auto group_went = [&] {
    put_group_in_place(group, context, all_or_nothing);
    const std::uint32_t next_entry_index = group.back()->index + 1;
    for (std::size_t k = 0; k < group.size(); ++k) {
      Grouped& grouped = *group[k];
      const FileEntry& entry = grouped.entry;
      EntryResult& result = grouped.result;
      if (!grouped.live) {
        for (const Grouped::Step& step : grouped.steps) context.progress(step.name, step.done, step.total);
        if (grouped.wrote) context.writing();
        context.out << grouped.out.str() << std::flush;
        context.err << grouped.err.str() << std::flush;
        // The console lost while the group's lines were told: an entry in
        // place stays so, and the run stops once the group is told.
        if (!context.out && !is_done(result.status)) result = {EntryStatus::console_lost, "output lost"};
        console_gone |= !context.out;
      }
      report.entries.push_back({entry.target_name, result.status, result.reason});
      const auto partly = [&] {
        const EntryStatus now =
            result.in_place ? EntryStatus::already_applied : check_file_entry(entry, context.root).status;
        return now == EntryStatus::already_applied || now == EntryStatus::unreadable;
      };
      const bool stops =
          result.status == EntryStatus::console_lost || (all_or_nothing && !is_done(result.status));
      if (stops) {
        // The rest of the group: put in place, or not applied after a
        // failure of an all-or-nothing run, which the roll-back then
        // undoes with the rest.
        for (std::size_t rest = k + 1; rest < group.size(); ++rest) {
          const Grouped& later = *group[rest];
          report.entries.push_back({later.entry.target_name, later.result.status, later.result.reason});
        }
        if (result.status != EntryStatus::console_lost) {
          for (std::size_t rest = k + 1; rest < group.size(); ++rest) {
            const EntryResult& later = group[rest]->result;
            if (later.status == EntryStatus::applied || later.in_place)
              applied.push_back(
                  Applied{group[rest]->entry, nullptr, report.entries.size() - group.size() + rest});
          }
        }
      }
      if (!went(result,
                Applied{entry, nullptr, report.entries.size() - 1 - (stops ? group.size() - k - 1 : 0)},
                partly, next_entry_index, 0))
        return false;
    }
    group.clear();
    group_bytes = 0;
    held_chunks = 0;
    return !console_gone;
  };
  // Ends the run after a group: a console lost while the group was told
  // stops it where something is left to try (`more`).
  const auto ended = [&](bool more) -> RunReport& {
    if (console_gone && more) report.console_lost = true;
    return report;
  };
  for (std::uint32_t i = 0; i < patch.header.entry_count; ++i) {
    auto grouped = std::make_unique<Grouped>();
    if (!next_entry(patch, i, report, &grouped->entry)) return report;
    if (is_guard_entry(grouped->entry)) continue;
    grouped->index = i;
    hold_for(grouped->out, context.out);
    hold_for(grouped->err, context.err);
    std::vector<FileIdentity> held;
    for (const std::unique_ptr<Grouped>& earlier : group) {
      if (earlier->built.source) held.push_back(earlier->built.checked);
    }
    grouped->live = group.empty();
    grouped->result = build_file_entry(grouped->entry, context_of(*grouped, context), &grouped->built, held);
    if (grouped->built.waits) {
      // The same target again: the group is put in place first.
      if (!group_went()) return ended(true);
      grouped->built = BuiltEntry{};
      grouped->live = true;
      grouped->result = build_file_entry(grouped->entry, context, &grouped->built);
    }
    if (!grouped->live) held_chunks += grouped->entry.chunks.size();
    if (grouped->built.source) group_bytes += grouped->built.checked.size;
    const bool ends_group = grouped->result.status != EntryStatus::ready;
    group.push_back(std::move(grouped));
    if ((ends_group || group.size() == kMaxGrouped || group_bytes >= kMaxGroupedBytes ||
         held_chunks >= kMaxGroupedChunks) &&
        !group_went())
      return ended(i + 1 < patch.header.entry_count || !operations.empty());
  }
  if (!group.empty() && !group_went()) return ended(!operations.empty());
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
