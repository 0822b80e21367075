// forget: removes the backups an apply of a patch left where the patch's
// result stands (apply/forget.h), reported as restore reports.
#include <nlohmann/json.hpp>

#include "apply/forget.h"
#include "apply/operations.h"
#include "make/commands.h"
#include "make/maker.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace {

// 0 nothing kept (removed or no backup); 1 a backup could not be read or
// removed; 3 kept and none removed; 4 some removed, some kept.
int forget_exit_code(const std::vector<ForgetEntry>& entries) {
  bool kept = false, removed = false;
  for (const ForgetEntry& entry : entries) {
    if (entry.status == ForgetStatus::failed) return kExitFailed;
    kept |= entry.status == ForgetStatus::kept;
    removed |= entry.status == ForgetStatus::removed;
  }
  if (!kept) return kExitDone;
  return removed ? kExitPartial : kExitNotApplied;
}

const char* forget_result_name(int exit_code) {
  switch (exit_code) {
    case kExitDone:
      return "done";
    case kExitNotApplied:
      return "kept";
    case kExitPartial:
      return "partial";
    default:
      return "failed";
  }
}

}  // namespace

int forget_patch(const ApplyOptions& options, FileSystem& file_system, std::ostream& out, std::ostream& err) {
  // The backups are what restore would put in place: a trusting build wants
  // the patch's signature before it takes them away.
  std::optional<OpenPatch> patch;
  std::unique_ptr<Folder> root;
  if (const std::optional<int> failed =
          open_patch_and_targets(options.patch_path, options.key, options.trust, options.json, file_system,
                                 options.dir, &patch, &root, out, err))
    return *failed;
  const ForgetReport report = forget_backups(*patch, *root);
  if (!report.patch.ok()) {
    const bool too_new = report.patch.code() == StatusCode::too_new;
    return report_error(options.json, kExitFailed, (too_new ? "" : "damaged: ") + report.patch.message(), out,
                        err);
  }
  const int exit_code = forget_exit_code(report.entries);
  if (options.json) {
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = 0; i < report.entries.size(); ++i) {
      const ForgetEntry& entry = report.entries[i];
      nlohmann::json item = {{"status", forget_status_name(entry.status)}};
      set_target_name(item, entry.target_name);
      if (i >= report.file_entries) set_operation(item, report.operations[i - report.file_entries]);
      if (!entry.reason.empty()) set_text(item, "reason", entry.reason);
      entries.push_back(item);
    }
    out << json_text({{"result", forget_result_name(exit_code)}, {"entries", entries}}) << "\n";
  } else {
    for (const ForgetEntry& entry : report.entries) {
      out << shown_text(entry.target_name, out) << ": " << forget_status_name(entry.status)
          << (entry.reason.empty() ? "" : ": " + shown_text(entry.reason, out)) << "\n";
    }
  }
  out << std::flush;
  return exit_code;
}

}  // namespace tessiver
