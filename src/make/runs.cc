// The commands that change targets: apply and restore run the engine's runs
// of a whole patch (apply/run.h) and report what they return, with the
// exit codes of maker.h.
#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "apply/progress.h"
#include "apply/run.h"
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
    err << "Skipping " << shown_text(entry.target_name, err) << ": " << shown_text(entry.reason, err) << "."
        << std::endl;
  }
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
  const Listed listed = list_patch(*patch);
  NullBuffer nothing;
  std::ostream silent(&nothing);
  const ApplyContext context{*root, progress ? *progress : silent, err,
                             progress ? std::function<void()>(pause_after_chunk) : nullptr, true};
  RunReport run = run_patch(*patch, context, !options.partial);
  if (run.checked_only) tell_refusals(run.entries, err);
  return finish_report(run, listed, options, out, err);
}

int restore_patch(const ApplyOptions& options, FileSystem& file_system, std::ostream& out,
                  std::ostream& err) {
  std::optional<OpenPatch> patch;
  std::unique_ptr<Folder> root;
  Status opened = open_checked(options.patch_path, options.key, &patch, options.trust);
  if (opened.ok()) opened = open_targets(file_system, options.dir, &root);
  if (!opened.ok()) return report_error(options.json, kExitFailed, opened.message(), out, err);
  // Restore puts files in place as apply does: a trusting build wants the
  // same signature.
  if (!is_trusted(*patch, options.trust)) {
    return report_error(options.json, kExitFailed, std::string(kNotTrustedMessage), out, err, "");
  }
  const Listed listed = list_patch(*patch);
  RunReport run = restore_patch_entries(*patch, *root);
  tell_refusals(run.entries, err);
  return finish_report(run, listed, options, out, err);
}

}  // namespace tessiver
