// The commands that change targets: apply and restore run the engine's runs
// of a whole patch (apply/run.h) and report what they return, with the
// exit codes of maker.h.
#include <functional>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "apply/progress.h"
#include "apply/run.h"
#include "make/commands.h"
#include "make/maker.h"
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

// A report gives the reason of failures only; refusals are told on the error
// stream as they happen.
bool shows_reason(EntryStatus status) {
  return status == EntryStatus::failed || status == EntryStatus::rollback_failed;
}

int exit_code_of(const std::vector<EntryReport>& entries) {
  int code = kExitDone;
  for (const EntryReport& entry : entries) {
    if (failed_writing(entry.status)) return kExitFailed;
    if (!is_done(entry.status)) code = kExitNotApplied;
  }
  return code;
}

std::string result_name(const RunReport& report, int exit_code) {
  bool rolled_back = false;
  for (const EntryReport& entry : report.entries) rolled_back |= entry.status == EntryStatus::rolled_back;
  if (rolled_back) return "rolled back";
  return exit_code == kExitDone ? "done" : exit_code == kExitNotApplied ? "incomplete" : "failed";
}

void print_report(const RunReport& report, int exit_code, bool json, std::ostream& out) {
  if (json) {
    nlohmann::json entries = nlohmann::json::array();
    for (const EntryReport& entry : report.entries) {
      nlohmann::json item = {{"status", status_name(entry.status)}};
      set_target_name(item, entry.target_name);
      if (shows_reason(entry.status)) item["reason"] = entry.reason;
      entries.push_back(item);
    }
    out << json_text({{"result", result_name(report, exit_code)}, {"entries", entries}}) << "\n";
  } else {
    for (const EntryReport& entry : report.entries) {
      out << shown_text(entry.target_name, out) << ": " << status_name(entry.status)
          << (shows_reason(entry.status) ? ": " + shown_text(entry.reason, out) : "") << "\n";
    }
  }
  out << std::flush;
}

// Reports a run on `out` and returns its exit code.
int finish_report(const RunReport& report, bool json, std::ostream& out, std::ostream& err) {
  if (!report.patch.ok())
    return report_error(json, kExitFailed, "damaged: " + report.patch.message(), out, err);
  const int exit_code = exit_code_of(report.entries);
  print_report(report, exit_code, json, out);
  return exit_code;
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
  NullBuffer nothing;
  std::ostream silent(&nothing);
  const ApplyContext context{*root, progress ? *progress : silent, err,
                             progress ? std::function<void()>(pause_after_chunk) : nullptr};
  return finish_report(run_patch(*patch, context, options.all_or_nothing), options.json, out, err);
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
  RunReport run = restore_patch_entries(*patch, *root);
  for (const EntryReport& entry : run.entries) {
    if (!is_done(entry.status)) {
      err << "Skipping " << shown_text(entry.target_name, err) << ": " << shown_text(entry.reason, err) << "."
          << std::endl;
    }
  }
  return finish_report(run, options.json, out, err);
}

}  // namespace tessiver
