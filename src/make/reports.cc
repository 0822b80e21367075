// The reports that change nothing: inspect (a patch's header and entries)
// and verify (what Apply Patch would find for each entry), with who signed
// the patch and whether that holds.
#include <nlohmann/json.hpp>

#include "apply/apply.h"
#include "apply/operations.h"
#include "lib/client.h"
#include "make/commands.h"
#include "make/maker.h"
#include "patchfile/delta_section.h"
#include "platform/bytes.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace {

// What inspect and verify say of a patch's signature. Nothing is shown for
// an unsigned patch where no signature is asked for, as before signatures.
struct SignatureReport {
  bool shown = false;
  bool holds = true;  // false when `trust` requires a signature that does not verify
  std::string status;
  std::string key_id;  // empty when no whole trailer was read
  std::string reason;

  // The key and the reason go in only when they are set: with key "ab12" and a reason it reads
  // "Signature: signed by ab12, STATUS: REASON", with neither just "Signature: STATUS".
  std::string line() const {
    return "Signature: " + (key_id.empty() ? "" : "signed by " + key_id + ", ") + status +
           (reason.empty() ? "" : ": " + reason);
  }
  // Only "status" is certain to be there; the other two are left out when empty, so a reader has
  // to test for them.
  nlohmann::json json() const {
    nlohmann::json value = {{"status", status}};
    if (!key_id.empty()) value["key_id"] = key_id;
    if (!reason.empty()) value["reason"] = reason;
    return value;
  }
};

// inspect reads the entries straight after this call without seeking, so the check has to leave
// the patch's stream at the first entry.
SignatureReport report_signature(OpenPatch& patch, const Trust& trust) {
  const SignatureCheck check = check_signature(patch, trust.keys);
  SignatureReport report;
  // Where no signature is required every status holds, even a failed one: the finding is shown but
  // does not change verify's exit code.
  report.holds = !trust.required || check.status == SignatureStatus::verified;
  report.shown = trust.required || check.status != SignatureStatus::unsigned_patch;
  report.status = signature_status_name(check.status);
  // Only the wording changes here; `holds` and `shown` were settled above from the check itself.
  if (check.status == SignatureStatus::untrusted_key && !trust.required && trust.keys.empty()) {
    report.status = "not checked, no trusted key given";
  }
  if (check.key_id) report.key_id = key_id_hex(*check.key_id);
  report.reason = check.reason;
  return report;
}

// With `verbose`, the offset and length of each chunk as well, as
// "chunk_list".
nlohmann::json entry_json(const EntryOutline& entry, bool verbose) {
  // The sum of the chunk lengths: chunks of 4 and 10 bytes give 14.
  std::uint64_t replaced = 0;
  nlohmann::json chunks = nlohmann::json::array();
  for (const ChunkOutline& chunk : entry.chunks) {
    replaced += chunk.length;
    if (verbose) chunks.push_back({{"offset", chunk.offset}, {"bytes", chunk.length}});
  }
  nlohmann::json value = {
      {"expected_sha1", entry.expected_sha1}, {"chunks", entry.chunks.size()}, {"bytes_replaced", replaced}};
  set_target_name(value, entry.target_name);
  if (verbose) value["chunk_list"] = chunks;
  return value;
}

// Which of the two file states an operation's kind uses.
bool uses_source(OperationKind kind) {
  // Folder kinds are in neither list, because operation_json gives them a state with a mode alone.
  // Adding a file has no source, and removing one, below, no result.
  return kind == OperationKind::update_file || kind == OperationKind::remove_file ||
         kind == OperationKind::move_file || kind == OperationKind::set_mode;
}
bool uses_result(OperationKind kind) {
  return kind == OperationKind::update_file || kind == OperationKind::add_file ||
         kind == OperationKind::move_file || kind == OperationKind::set_mode;
}

// Octal with a leading 0, four digits at least: "0755", "04755"; bits
// beyond 07777 are shown too, as the patch holds them.
std::string mode_text(std::uint32_t mode) {
  std::string text;
  // Puts the lowest octal digit in front each time: 0755 grows as "5", "55", "755" and then gets
  // its leading 0. Mode 5 is padded to "0005", and 0 still takes three rounds, giving "0000".
  for (std::uint32_t left = mode; left != 0 || text.size() < 3; left >>= 3)
    text.insert(text.begin(), static_cast<char>('0' + (left & 7)));
  return "0" + text;
}

// "size" has to stay in: state_line takes a state without it for a folder's.
nlohmann::json state_json(const FileState& state) {
  nlohmann::json value = {{"size", state.size}, {"sha256", to_hex(state.sha256)}};
  if (state.mode != kModeUnset) value["mode"] = mode_text(state.mode);
  return value;
}

nlohmann::json operation_json(const Operation& op) {
  nlohmann::json value = nlohmann::json::object();
  // This also supplies "kind", "path" and, where there is one, "new_path" or "link_text", which
  // inspect's text form reads back from the object.
  set_operation(value, op);
  if (uses_source(op.kind)) value["source"] = state_json(op.source);
  if (uses_result(op.kind)) value["result"] = state_json(op.result);
  // A folder has bits alone.
  const bool folder_mode = op.kind == OperationKind::set_folder_mode;
  // An unset mode adds no key at all, so a state without a size is sure to have a mode, as
  // state_line expects.
  if (folder_mode && op.source.mode != kModeUnset) value["source"] = {{"mode", mode_text(op.source.mode)}};
  if ((folder_mode || op.kind == OperationKind::add_folder) && op.result.mode != kModeUnset)
    value["result"] = {{"mode", mode_text(op.result.mode)}};
  // This can be null; the content is then "unknown" and its streams below are called "whole".
  const ContentFormat* format = content_format(op.content);
  value["content"] = format ? format->name : "unknown";
  nlohmann::json streams = nlohmann::json::array();
  for (std::size_t i = 0; i < op.streams.size(); ++i) {
    const StreamRef& stream = op.streams[i];
    // Names go by position: where the format has two, streams 0 and 1 take them and a third would
    // be "whole".
    streams.push_back({{"name", format && i < format->streams.size() ? format->streams[i] : "whole"},
                       {"codec", stream.codec == Codec::stored ? "stored" : "zstd"},
                       {"raw_size", stream.raw_size},
                       {"stored_size", stream.stored_size}});
  }
  if (!streams.empty()) value["streams"] = streams;
  return value;
}

// Gives "mode 0755" for a folder and "120 bytes, SHA-256 HEX, mode 0644" for a file, without the
// last part when the mode is unset.
std::string state_line(const nlohmann::json& state) {
  if (!state.contains("size")) return "mode " + state["mode"].get<std::string>();
  return state["size"].dump() + " bytes, SHA-256 " + state["sha256"].get<std::string>() +
         (state.contains("mode") ? ", mode " + state["mode"].get<std::string>() : "");
}

}  // namespace

// One set of JSON objects is built and then either written out or turned into text, so both forms
// tell the same. Nothing but an error is reported until entries and operations have been read. A
// signature that does not hold is shown, yet the return value is still 0.
int inspect_patch(const PatchOptions& options, std::ostream& out, std::ostream& err, const Trust& trust) {
  std::optional<OpenPatch> patch;
  if (const Status opened = open_checked(options.patch_path, options.key, &patch, trust); !opened.ok()) {
    return report_error(options.json, 1, opened.message(), out, err);
  }
  const SignatureReport signature = report_signature(*patch, trust);
  const PatchHeader& header = patch->header;
  nlohmann::json entries = nlohmann::json::array();
  // Each call takes the next entry off the stream, so the entries come out in patch order.
  for (std::uint32_t i = 0; i < header.entry_count; ++i)
    entries.push_back(entry_json(read_entry_outline(*patch), options.verbose));
  std::vector<Operation> read;
  if (const Status status = read_operations(*patch, options.patch_path, &read); !status.ok()) {
    return report_error(options.json, 1, status.message(), out, err);
  }
  // The count is tested first, so that entries[0] exists. The guard has to stand alone and match
  // in name, fingerprint and lack of chunks; a file that merely shares its name is an ordinary
  // entry.
  const bool delta = header.entry_count == 1 && entries[0]["target_name"] == kGuardTargetName &&
                     entries[0]["expected_sha1"] == kGuardFingerprint && entries[0]["chunks"] == 0;
  nlohmann::json operations = nlohmann::json::array();
  for (const Operation& operation : read) operations.push_back(operation_json(operation));

  if (options.json) {
    nlohmann::json report = {{"update_url", header.update_url},
                             {"version", header.version},
                             {"whats_new", header.whats_new},
                             {"entry_count", header.entry_count},
                             {"entries", entries}};
    // A delta patch without operations still gets an empty list, while an ordinary patch gets no
    // "operations" key.
    if (delta || !operations.empty()) report["operations"] = operations;
    if (signature.shown) report["signature"] = signature.json();
    out << json_text(report) << std::endl;
    return 0;
  }
  // What the patch says is shown as terminal-safe text, as the menu shows it.
  out << "Update URL: " << shown_text(header.update_url, out) << "\n"
      << "Version: " << shown_text(header.version, out) << "\n"
      << "Release notes:" << (header.whats_new.empty() ? "" : "\n" + shown_text(header.whats_new, out, true))
      << "\n"
      << (signature.shown ? signature.line() + "\n" : "") << "Entries: " << header.entry_count << "\n";
  for (const nlohmann::json& entry : entries) {
    out << shown_text(entry["target_name"].get<std::string>(), out) << "\n"
        << "  expected SHA-1: " << shown_text(entry["expected_sha1"].get<std::string>(), out) << "\n"
        << "  chunks: " << entry["chunks"].get<std::uint64_t>() << "\n"
        << "  bytes replaced: " << entry["bytes_replaced"].get<std::uint64_t>() << "\n";
    // "chunk_list" exists only when verbose, and indexing a const nlohmann::json object by a key
    // it lacks is undefined.
    if (!options.verbose) continue;
    for (const nlohmann::json& chunk : entry["chunk_list"]) {
      out << "    " << chunk["bytes"].get<std::uint64_t>() << " at offset "
          << chunk["offset"].get<std::uint64_t>() << "\n";
    }
  }
  if (delta || !operations.empty()) out << "Operations: " << operations.size() << "\n";
  for (const nlohmann::json& op : operations) {
    // The arrow below depends on the key being there, not on this text, so an empty link text
    // still prints its arrow.
    const std::string second = op.contains("new_path")    ? op["new_path"].get<std::string>()
                               : op.contains("link_text") ? op["link_text"].get<std::string>()
                                                          : "";
    out << op["kind"].get<std::string>() << ": " << shown_text(op["path"].get<std::string>(), out)
        << (op.contains("new_path") || op.contains("link_text") ? " -> " + shown_text(second, out) : "")
        << "\n";
    if (op.contains("source")) out << "  source: " << state_line(op["source"]) << "\n";
    if (op.contains("result")) out << "  result: " << state_line(op["result"]) << "\n";
    if (op["content"] == "none") continue;
    out << "  content: " << op["content"].get<std::string>() << "\n";
    for (const nlohmann::json& stream : op["streams"]) {
      // Reads as "whole stream: 300 bytes, 120 stored (zstd)".
      out << "  " << stream["name"].get<std::string>() << " stream: " << stream["raw_size"].dump()
          << " bytes, " << stream["stored_size"].dump() << " stored (" << stream["codec"].get<std::string>()
          << ")\n";
    }
  }
  out << std::flush;
  return 0;
}

// The library examines the targets and sends an event for what it finds; Verified turns each into
// a line or a JSON item and keeps the tallies that decide the exit code. Text lines go out as
// events arrive, while the JSON report is written once at the end.
int verify_patch(const PatchOptions& options, FileSystem& file_system, std::ostream& out, std::ostream& err,
                 const Trust& trust) {
  std::optional<OpenPatch> patch;
  std::unique_ptr<Folder> root;
  // Both opens share one status, so the folder is tried only when the patch opened, and the first
  // failure is the one reported.
  Status opened = open_checked(options.patch_path, options.key, &patch, trust);
  if (opened.ok()) opened = open_targets(file_system, options.dir, &root);
  if (!opened.ok()) return report_error(options.json, 1, opened.message(), out, err);
  const SignatureReport signature = report_signature(*patch, trust);
  const bool json = options.json;
  if (signature.shown && !json) out << signature.line() << "\n";
  std::vector<Operation> operations;
  if (const Status status = read_operations(*patch, options.patch_path, &operations); !status.ok()) {
    return report_error(options.json, 1, status.message(), out, err);
  }
  // Each entry's line as the library's run tells it.
  struct Verified {
    // These are references, so the caller's objects have to outlive the run that sends the events.
    const PatchOptions& options;
    const std::vector<Operation>& operations;
    std::ostream& out;
    // Has to be set before the run starts, since take() subtracts it from the event's index.
    std::size_t file_entries = 0;
    // `all_applied` starts true and stays so when no event comes; that is why the exit code also
    // looks at `considered`.
    bool any_refused = false, all_applied = true, damaged = false;
    std::size_t considered = 0;  // entries but the guard, and operations
    nlohmann::json entries = nlohmann::json::array();
    nlohmann::json checked = nlohmann::json::array();

    void take(const tsv_event& event) {
      const EntryStatus found = entry_status(event.status);
      const std::string name = name_of(event);
      const std::string status(status_name(found));
      ++considered;
      any_refused |= found != EntryStatus::ready && found != EntryStatus::already_applied;
      all_applied &= found == EntryStatus::already_applied;
      if (event.kind == TSV_KIND_FILE_ENTRY) {
        // A file entry gives its reason only when verbose; an operation, further down, gives any
        // it has.
        const std::string reason = options.verbose ? scripted_reason(found, reason_of(event)) : "";
        if (options.json) {
          nlohmann::json item = {{"status", status}};
          set_target_name(item, name);
          if (!reason.empty()) item["reason"] = reason;
          entries.push_back(item);
        } else {
          out << shown_text(name, out) << ": " << status
              << (reason.empty() ? "" : ": " + shown_text(reason, out)) << "\n";
        }
        return;
      }
      // Events number the file entries first and the operations after them: with 3 file entries,
      // index 4 is operation 1.
      const Operation& operation = operations.at(event.index - file_entries);
      const std::string reason = reason_of(event);
      // A mismatched result sets `any_refused` as well; the exit code tests `damaged` first, so
      // damage wins.
      damaged |= found == EntryStatus::result_mismatch;
      if (options.json) {
        nlohmann::json line = {{"name", name}, {"status", status}};
        set_operation(line, operation);
        if (!reason.empty()) line["reason"] = reason;
        checked.push_back(line);
      } else {
        out << operation_kind_name(operation.kind) << ": " << shown_text(name, out) << ": " << status
            << (reason.empty() ? "" : ": " + shown_text(reason, out)) << "\n";
      }
    }
    // The library hands back `run.user` as a plain pointer, so that has to point to a Verified.
    static void on_event(void* verified, const tsv_event* event) {
      static_cast<Verified*>(verified)->take(*event);
    }
  } verified{options, operations, out};
  // The folder was opened only to have one that cannot be opened reported before any output.
  root.reset();  // the run opens it again
  // Read now, because the next line moves the patch away. The signature and the operations were
  // read earlier for the same reason.
  const std::uint32_t entry_count = patch->header.entry_count;
  const LibraryRun library(std::move(*patch), file_system);
  // The streams are decoded too: a damaged patch is found here, not in apply.
  if (const int counted = tsv_patch_count(library.patch(), &verified.file_entries, nullptr);
      counted != TSV_OK)
    return report_error(options.json, 1, library.patch_status(counted).message(), out, err);
  // A delta patch's guard entry matches no file, on purpose.
  const bool delta = verified.file_entries < entry_count;
  tsv_options run = library.options();
  run.event = Verified::on_event;
  run.user = &verified;
  const int result = tsv_verify(library.patch(), options.dir.empty() ? "." : options.dir.c_str(), &run);
  // These four results end in a report whose exit code comes from the tallies; any other ends in
  // an error message.
  if (result != TSV_OK && result != TSV_ALREADY_APPLIED && result != TSV_E_REFUSED &&
      result != TSV_E_DAMAGED) {
    const std::string message = library.patch_status(result).message();
    return report_error(options.json, 1, message, out, err);
  }
  const bool any_refused = verified.any_refused, all_applied = verified.all_applied,
             damaged = verified.damaged;
  const std::size_t considered = verified.considered;
  const nlohmann::json& entries = verified.entries;
  const nlohmann::json& checked = verified.checked;
  // The order ranks the outcomes: a signature that does not hold or damage, then a refusal, then
  // everything already applied. A patch with nothing to consider counts as done, not as already
  // applied.
  const int code = !signature.holds || damaged     ? kExitFailed
                   : any_refused                   ? kExitNotApplied
                   : all_applied && considered > 0 ? kExitAlreadyApplied
                                                   : kExitDone;
  if (json) {
    // The failed code has two causes, told apart by `damaged`; when both are true the report says
    // "damaged".
    const char* result = code == kExitDone             ? "ready"
                         : code == kExitAlreadyApplied ? "already applied"
                         : code == kExitNotApplied     ? "not applicable"
                         : damaged                     ? "damaged"
                                                       : "untrusted";
    nlohmann::json report = {{"ready", code == kExitDone}, {"result", result}, {"entries", entries}};
    if (delta || !operations.empty()) report["operations"] = checked;
    if (signature.shown) report["signature"] = signature.json();
    out << json_text(report) << "\n";
  }
  out << std::flush;
  // Written after the flush, so it follows the report, and in JSON mode too, where it stays out of
  // the JSON on `out`.
  if (!signature.holds) err << kNotTrustedMessage << std::endl;
  return code;
}

}  // namespace tessiver
