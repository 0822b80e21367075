// The commands that change targets: apply and restore run a whole patch
// through the library (tessiver.h) and report what its events tell, with
// the exit codes of maker.h.
#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <utility>

#include "apply/progress.h"
#include "apply/run.h"
#include "lib/client.h"
#include "make/commands.h"
#include "make/maker.h"
#include "patchfile/delta_section.h"
#include "patchfile/signature.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace {

// Accepts and drops everything: the progress of a run nobody watches.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// A report gives the reason of failures only, and of every entry that has
// one when verbose; refusals are told on the error stream as they happen.
bool shows_reason(const EntryReport& entry, bool verbose) {
  if (verbose) return !entry.reason.empty();
  return entry.status == EntryStatus::failed || entry.status == EntryStatus::rollback_failed;
}

// 0 every entry done; 1 a failure while writing, a damaged patch, or a run
// that wrote and then rolled back; 3 nothing written and not every entry
// done; 4 some written, some refused.
int exit_code_of(const std::vector<EntryReport>& entries) {
  bool refused = false, written = false;
  for (const EntryReport& entry : entries) {
    if (failed_writing(entry.status) || entry.status == EntryStatus::result_mismatch ||
        entry.status == EntryStatus::rolled_back)
      return kExitFailed;
    if (!is_done(entry.status)) refused = true;
    written |= entry.status == EntryStatus::applied || entry.status == EntryStatus::restored;
  }
  if (!refused) return kExitDone;
  return written ? kExitPartial : kExitNotApplied;
}

std::string result_name(const RunReport& report, int exit_code) {
  bool rolled_back = false;
  for (const EntryReport& entry : report.entries) rolled_back |= entry.status == EntryStatus::rolled_back;
  if (rolled_back) return "rolled back";
  switch (exit_code) {
    case kExitDone:
      return "done";
    case kExitNotApplied:
      return "refused";
    case kExitPartial:
      return "partial";
    default:
      return "failed";
  }
}

// What a run's report lists of a patch: its file entries but the guard,
// then its operations, in patch order.
struct Listed {
  std::size_t file_entries = 0;
  std::vector<Operation> operations;
};

// A patch whose section cannot be read lists no operations: the run says
// what is wrong with it.
Listed list_patch(OpenPatch& patch) {
  Listed listed;
  for (std::uint32_t i = 0; i < patch.header.entry_count; ++i) {
    const EntryOutline entry = read_entry_outline(patch);
    if (!patch.stream.status.ok()) break;
    const bool guard = entry.target_name == kGuardTargetName && entry.expected_sha1 == kGuardFingerprint &&
                       entry.chunks.empty();
    if (!guard) ++listed.file_entries;
  }
  rewind_to_entries(patch);
  if (!read_operations(patch, "", &listed.operations).ok()) listed.operations.clear();
  return listed;
}

void print_report(const RunReport& report, const Listed& listed, int exit_code, const PatchOptions& options,
                  std::ostream& out) {
  if (options.json) {
    nlohmann::json entries = nlohmann::json::array();
    const std::size_t file_entries = listed.file_entries;
    const std::vector<Operation>& operations = listed.operations;
    for (std::size_t i = 0; i < report.entries.size(); ++i) {
      const EntryReport& entry = report.entries[i];
      nlohmann::json item = {{"status", status_name(entry.status)}};
      set_target_name(item, entry.target_name);
      if (i >= file_entries && i - file_entries < operations.size())
        set_operation(item, operations[i - file_entries]);
      if (shows_reason(entry, options.verbose)) item["reason"] = entry.reason;
      entries.push_back(item);
    }
    out << json_text({{"result", result_name(report, exit_code)}, {"entries", entries}}) << "\n";
  } else {
    for (const EntryReport& entry : report.entries) {
      out << shown_text(entry.target_name, out) << ": " << status_name(entry.status)
          << (shows_reason(entry, options.verbose) ? ": " + shown_text(entry.reason, out) : "") << "\n";
    }
  }
  out << std::flush;
}

// Reports a run on `out` and returns its exit code.
int finish_report(const RunReport& report, const Listed& listed, const PatchOptions& options,
                  std::ostream& out, std::ostream& err) {
  if (!report.patch.ok()) {
    // A delta section of a newer format says so in its own words.
    if (report.patch.code() == StatusCode::too_new)
      return report_error(options.json, kExitFailed, report.patch.message(), out, err);
    std::string message = shown_patch_name(options.patch_path) + ": damaged: " + report.patch.message();
    // A run that applied as it read, --partial, found the damage after
    // putting some of it in place: that stays, and the error says what.
    std::vector<std::string> details;
    for (const EntryReport& entry : report.entries)
      details.push_back(shown_text(entry.target_name, err) + ": " + std::string(status_name(entry.status)));
    const bool any_applied =
        std::any_of(report.entries.begin(), report.entries.end(),
                    [](const EntryReport& e) { return e.status == EntryStatus::applied; });
    if (any_applied) message += "; what was applied before it stays applied";
    return report_error(options.json, kExitFailed, message, out, err, kProgram, details);
  }
  const int exit_code = exit_code_of(report.entries);
  print_report(report, listed, exit_code, options, out);
  return exit_code;
}

// The Skipping line of each entry that a run refused without trying it.
void tell_refusals(std::vector<EntryReport>& entries, std::ostream& err) {
  for (EntryReport& entry : entries) {
    if (is_done(entry.status) || entry.status == EntryStatus::ready) continue;
    entry.reason = scripted_reason(entry.status, entry.reason);
    skip(err, entry.target_name, entry.reason);
  }
}

// A library run's report made from its events: the last event of each
// entry stands, with its reason in the words the maker's report gives.
struct Told {
  RunReport report;
  bool examined_only = false;  // nothing was tried: an all-or-nothing refusal
  // Of apply: its lines, drawn as entries are tried, and the stream of its
  // bar, if any, whose loss stops the run as the console's stops the menu's.
  RunLines* lines = nullptr;
  std::ostream* bar = nullptr;

  void take(const tsv_event& event) {
    if (lines != nullptr) lines->event(event);
    if (report.entries.size() <= event.index) report.entries.resize(event.index + 1);
    EntryReport& entry = report.entries[event.index];
    entry.target_name = name_of(event);
    entry.status = entry_status(event.status);
    entry.reason = reason_of(event);
    // The maker's apply words what it tried of a file entry as it does.
    const bool apply = lines != nullptr;
    if (apply && event.stage == TSV_STAGE_TRIED && event.kind == TSV_KIND_FILE_ENTRY)
      entry.reason = scripted_reason(entry.status, entry.reason);
    examined_only |= event.stage == TSV_STAGE_EXAMINED;
  }
  static void on_event(void* told, const tsv_event* event) { static_cast<Told*>(told)->take(*event); }
  static void on_progress(void* told, const char* name, size_t length, uint64_t done, uint64_t total) {
    RunLines::on_progress(static_cast<Told*>(told)->lines, name, length, done, total);
  }
  static int keep_going(void* told) {
    const std::ostream* bar = static_cast<Told*>(told)->bar;
    return bar == nullptr || *bar ? 1 : 0;
  }
};

// The folder a library run works beneath.
std::string root_of(const ApplyOptions& options) { return options.dir.empty() ? "." : options.dir; }

// Reports a library run that ended with `result` and returns its exit
// code: what the events told, or what is wrong with the patch or the
// folder. Refusals found before anything was tried are told on `err`.
int finish_run(Told& told, const LibraryRun& run, int result, const Listed& listed,
               const ApplyOptions& options, std::ostream& out, std::ostream& err) {
  // The folder was opened before the run: this is one that went meanwhile,
  // told as the maker tells it ("DIR: REASON").
  if (result == TSV_E_ROOT) {
    const std::string message = run.patch_status(result).message();
    return report_error(options.json, kExitFailed, options.dir + message.substr(root_of(options).size()), out,
                        err);
  }
  RunReport& report = told.report;
  if (result != TSV_OK && result != TSV_E_REFUSED && result != TSV_E_PARTIAL && result != TSV_E_FAILED &&
      result != TSV_E_ROLLED_BACK && result != TSV_E_STOPPED)
    report.patch = run.patch_status(result);
  if (told.examined_only && report.patch.ok()) tell_refusals(report.entries, err);
  return finish_report(report, listed, options, out, err);
}

}  // namespace

int apply_patch(const ApplyOptions& options, FileSystem& file_system, std::ostream* progress,
                std::ostream& out, std::ostream& err) {
  std::optional<OpenPatch> patch;
  if (const Status opened = open_checked(options.patch_path, options.key, &patch, options.trust);
      !opened.ok()) {
    return report_error(options.json, kExitFailed, opened.message(), out, err);
  }
  if (!is_trusted(*patch, options.trust)) {
    return report_error(options.json, kExitFailed, std::string(kNotTrustedMessage), out, err, "");
  }
  std::unique_ptr<Folder> root;
  if (const Status opened = open_targets(file_system, options.dir, &root); !opened.ok()) {
    return report_error(options.json, kExitFailed, opened.message(), out, err);
  }
  root.reset();  // the run opens it again
  const Listed listed = list_patch(*patch);
  NullBuffer nothing;
  std::ostream silent(&nothing);
  RunLines lines(progress ? *progress : silent, err, listed.file_entries, true,
                 progress ? std::function<void()>(pause_after_chunk) : nullptr, progress != nullptr);
  Told told{{}, false, &lines, progress};
  const LibraryRun library(std::move(*patch), file_system);
  tsv_options run = library.options();
  run.partial = options.partial ? 1 : 0;
  run.progress = Told::on_progress;
  run.event = Told::on_event;
  run.keep_going = Told::keep_going;
  run.user = &told;
  const int result = tsv_apply(library.patch(), root_of(options).c_str(), &run);
  return finish_run(told, library, result, listed, options, out, err);
}

int restore_patch(const ApplyOptions& options, FileSystem& file_system, std::ostream& out,
                  std::ostream& err) {
  // Restore puts files in place as apply does: a trusting build wants the
  // same signature.
  std::optional<OpenPatch> patch;
  std::unique_ptr<Folder> root;
  if (const std::optional<int> failed =
          open_patch_and_targets(options.patch_path, options.key, options.trust, options.json, file_system,
                                 options.dir, &patch, &root, out, err))
    return *failed;
  root.reset();  // the run opens it again
  const Listed listed = list_patch(*patch);
  Told told;
  const LibraryRun library(std::move(*patch), file_system);
  tsv_options run = library.options();
  run.event = Told::on_event;
  run.user = &told;
  const int result = tsv_restore(library.patch(), root_of(options).c_str(), &run);
  told.examined_only = true;  // restore tells its refusals once it is over
  return finish_run(told, library, result, listed, options, out, err);
}

}  // namespace tessiver
