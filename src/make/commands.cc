// What the maker's commands share: opening a patch and the targets' folder,
// and writing JSON.
#include "make/commands.h"

#include <iostream>
#include <new>
#include <stdexcept>
#include <utility>

#include "lib/client.h"
#include "lib/file_system_table.h"
#include "make/maker.h"
#include "platform/bytes.h"

namespace tessiver {

// Takes a patch from a path to an open, checked stream, and a failure from a Status to an exit
// code. open_patch_and_targets() chains open_checked() and open_targets() and asks for trust last.
// LibraryRun takes a patch over, lends out its handle and turns a run's result code into a Status
// or an exception. The JSON helpers fill an object field by field, and json_text() turns it into
// text as the last step.
std::string shown_patch_name(const std::string& path) { return path == "-" ? "standard input" : path; }

// The platform's file system is recognised by its address. For any other one the table is built
// here, once, and options() points to it.
LibraryRun::LibraryRun(OpenPatch patch, FileSystem& file_system)
    : patch_(adopt_patch(std::move(patch))), own_file_system_(&file_system == &system_file_system()) {
  if (!own_file_system_) table_ = file_system_table(file_system);
}

LibraryRun::~LibraryRun() { tsv_patch_close(patch_); }

tsv_options LibraryRun::options() const {
  tsv_options options;
  tsv_options_init(&options);
  options.trust = TSV_TRUST_GIVEN_ONLY;
  // The pointer leads into this object, so the returned options must not be used after it is
  // destroyed.
  if (!own_file_system_) options.file_system = &table_;
  return options;
}

Status LibraryRun::patch_status(int result) const {
  // Thrown before the message is fetched, since copying that text could itself need memory.
  if (result == TSV_E_NO_MEMORY) throw std::bad_alloc();
  std::size_t length = 0;
  const char* text = tsv_patch_message(patch_, &length);
  const std::string message(text, length);
  // Only these three results become a Status. Any other one, success included, reaches the throw
  // below, so call this only for a result that concerns the patch as a whole.
  if (result == TSV_E_DAMAGED) return Status::damaged(message);
  if (result == TSV_E_TOO_NEW) return Status::error(StatusCode::too_new, message);
  if (result == TSV_E_ROOT) return Status::failed(message);
  throw std::runtime_error(std::string("libtessiver: ") + tsv_result_name(result));
}

Status open_checked(const std::string& path, const std::string& key, std::optional<OpenPatch>* patch,
                    const Trust& trust) {
  // Filled in only by the calls that make a private copy. After a plain open_patch() it is still
  // ok, and the message below then gives no reason.
  Status copied;
  if (path == "-") {
    *patch = open_patch_input(std::cin, key, system_file_system(), &copied);
  } else {
    *patch =
        trust.required ? open_patch_copy(path, key, system_file_system(), &copied) : open_patch(path, key);
  }
  const std::string shown = shown_patch_name(path);
  if (!*patch) {
    return Status::failed(shown + ": cannot be opened as a patch file" +
                          (copied.ok() ? "" : ": " + copied.message()));
  }
  Status checked = (*patch)->stream.status;
  if (checked.ok()) checked = check_entries(**patch);
  if (!checked.ok()) {
    // The caller is left with no patch rather than a damaged one; `checked` is a separate object,
    // so its message outlives the reset.
    patch->reset();
    return Status::damaged(shown + ": damaged: " + checked.message());
  }
  return {};
}

std::optional<int> open_patch_and_targets(const std::string& path, const std::string& key, const Trust& trust,
                                          bool json, FileSystem& file_system, const std::string& dir,
                                          std::optional<OpenPatch>* patch, std::unique_ptr<Folder>* root,
                                          std::ostream& out, std::ostream& err) {
  Status opened = open_checked(path, key, patch, trust);
  if (opened.ok()) opened = open_targets(file_system, dir, root);
  if (!opened.ok()) return report_error(json, kExitFailed, opened.message(), out, err);
  // Trust comes last, so damage or a missing folder is reported first. The patch and the folder
  // stay set on this failure: the caller must go by the returned code, where nullopt means go on.
  // The empty prefix prints the message without the program's name.
  if (!is_trusted(**patch, trust))
    return report_error(json, kExitFailed, std::string(kNotTrustedMessage), out, err, "");
  return std::nullopt;
}

Status open_targets(FileSystem& file_system, const std::string& dir, std::unique_ptr<Folder>* root) {
  const Status status = file_system.open_root(dir.empty() ? "." : dir, root);
  if (!status.ok()) return Status::error(status.code(), dir + ": " + status.message());
  return {};
}

std::string json_text(nlohmann::json report) {
  report["schema_version"] = kSchemaVersion;
  // Non-ASCII text stays as UTF-8, which the scan below relies on. The replacing handler keeps a
  // name that is not UTF-8 from throwing here.
  const std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dump escapes only U+0000 to U+001F. Outside strings it writes ASCII
  // alone, and its text is UTF-8, so a 0x7F byte is DEL and 0xC2 followed by
  // 0x80 to 0x9F is a C1 control, both inside a string.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // 0x100 is beyond any byte value and marks a byte that needs no escape.
    unsigned code = 0x100;
    if (byte == 0x7F) {
      code = byte;
    } else if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        ++i;
      }
    }
    if (code == 0x100) {
      escaped += text[i];
    } else {
      escaped += "\\u00";
      escaped += kHex[code >> 4];
      escaped += kHex[code & 0xF];
    }
  }
  return escaped;
}

void set_text(nlohmann::json& item, const std::string& field, const std::string& text) {
  item[field] = text;
  // Valid exactly when the strict dump, which the replacing one mirrors,
  // accepts it.
  try {
    // Run only for the exception it may throw; the dumped text is dropped.
    static_cast<void>(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  } catch (const nlohmann::json::type_error&) {
    // The bytes 0x61 0xFF, for example, give "61ff".
    item[field + "_bytes"] = to_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
}

void set_target_name(nlohmann::json& item, const std::string& name) { set_text(item, "target_name", name); }

void set_operation(nlohmann::json& item, const Operation& operation) {
  item["kind"] = operation_kind_name(operation.kind);
  set_text(item, "path", operation.path);
  // `second` holds the new path of a move but the text of a link, so the kind decides which field
  // it fills; for other kinds it is not reported.
  if (operation.kind == OperationKind::move_file) set_text(item, "new_path", operation.second);
  if (operation.kind == OperationKind::add_link || operation.kind == OperationKind::remove_link)
    set_text(item, "link_text", operation.second);
}

Status read_operations(OpenPatch& patch, const std::string& path, std::vector<Operation>* operations) {
  std::optional<DeltaSection> section;
  Status status = find_delta_section(patch, &section);
  if (status.ok() && section) {
    OperationReader reader(patch, *section);
    // next() returns false at the end and on a failure alike, so the status has to be asked
    // afterwards. Operations are appended, and those read before a failure stay in the vector.
    for (Operation operation; reader.next(&operation);) operations->push_back(std::move(operation));
    status = reader.status();
  }
  // Done before either failure returns, so that the patch is back at its first entry whatever the
  // outcome.
  rewind_to_entries(patch);
  // A newer format says so in its own words, the whole line.
  if (status.code() == StatusCode::too_new) return status;
  if (!status.ok()) return Status::damaged(shown_patch_name(path) + ": damaged: " + status.message());
  return {};
}

void write_error_json(std::ostream& out, int exit_code, const std::string& message,
                      const std::vector<std::string>& details) {
  nlohmann::json report = {{"error", message}, {"exit_code", exit_code}};
  if (!details.empty()) report["details"] = details;
  out << json_text(report) << std::endl;
}

int report_error(bool json, int exit_code, const std::string& message, std::ostream& out, std::ostream& err,
                 std::string_view prefix, const std::vector<std::string>& details) {
  // The error stream gets the line with `json` too; the JSON report carries the message without
  // the prefix.
  err << prefix << message << std::endl;
  for (const std::string& detail : details) err << "  " << detail << std::endl;
  if (json) write_error_json(out, exit_code, message, details);
  return exit_code;
}

}  // namespace tessiver
