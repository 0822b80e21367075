// The C face of the engine (include/tessiver.h): opening a patch, and the
// runs verify, apply and restore, each turned into result codes and events.
// Every exported function catches what the engine throws; nothing here
// prints.
#include <cstddef>
#include <cstring>
#include <exception>
#include <istream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apply/apply.h"
#include "apply/operation_support.h"
#include "apply/operations.h"
#include "apply/run.h"
#include "crypto/ecdsa.h"
#include "lib/client.h"
#include "lib/host_file_system.h"
#include "patchfile/delta_section.h"
#include "patchfile/patch_file.h"
#include "patchfile/signature.h"
#include "platform/file_system.h"
#include "platform/signal_cleanup.h"
#include "tessiver.h"

struct tsv_patch {
  // The host file system the patch was opened through, if any: the private
  // copy's file is read through it, so it outlives `open`.
  std::unique_ptr<tessiver::FileSystem> opened_through;
  // The caller's reader, for a patch read as it arrives (delta format 3):
  // its run reads on through them, so they outlive `open`.
  std::unique_ptr<std::streambuf> reader;
  std::unique_ptr<std::istream> reader_stream;
  tessiver::OpenPatch open;
  bool from_reader = false;  // good for one run
  bool used = false;
  std::string message;  // of the last run, tsv_patch_message()
};

namespace tessiver {

namespace {

constexpr const char* kUnknown = "unknown";

// Runs `body`, turning whatever it throws into a result code.
template <typename Body>
int guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TSV_E_NO_MEMORY;
  } catch (...) {
    return TSV_E_INTERNAL;
  }
}

// The engine's statuses by their numbers in the header.
struct StatusNumber {
  EntryStatus status;
  int number;
};
constexpr StatusNumber kStatusNumbers[] = {
    {EntryStatus::ready, TSV_STATUS_READY},
    {EntryStatus::applied, TSV_STATUS_APPLIED},
    {EntryStatus::already_applied, TSV_STATUS_ALREADY_APPLIED},
    {EntryStatus::mismatch, TSV_STATUS_MISMATCH},
    {EntryStatus::missing, TSV_STATUS_MISSING},
    {EntryStatus::not_regular, TSV_STATUS_NOT_REGULAR},
    {EntryStatus::unsafe_path, TSV_STATUS_UNSAFE_PATH},
    {EntryStatus::does_not_fit, TSV_STATUS_DOES_NOT_FIT},
    {EntryStatus::unreadable, TSV_STATUS_UNREADABLE},
    {EntryStatus::name_too_long, TSV_STATUS_NAME_TOO_LONG},
    {EntryStatus::name_taken, TSV_STATUS_NAME_TAKEN},
    {EntryStatus::not_writable, TSV_STATUS_NOT_WRITABLE},
    {EntryStatus::restored, TSV_STATUS_RESTORED},
    {EntryStatus::already_restored, TSV_STATUS_ALREADY_RESTORED},
    {EntryStatus::backup_missing, TSV_STATUS_BACKUP_MISSING},
    {EntryStatus::backup_mismatch, TSV_STATUS_BACKUP_MISMATCH},
    {EntryStatus::backup_linked, TSV_STATUS_BACKUP_LINKED},
    {EntryStatus::failed, TSV_STATUS_FAILED},
    {EntryStatus::rolled_back, TSV_STATUS_ROLLED_BACK},
    {EntryStatus::rollback_failed, TSV_STATUS_ROLLBACK_FAILED},
    {EntryStatus::not_applied, TSV_STATUS_NOT_APPLIED},
    {EntryStatus::result_mismatch, TSV_STATUS_RESULT_MISMATCH},
    {EntryStatus::console_lost, TSV_STATUS_STOPPED},
};

int status_number(EntryStatus status) {
  for (const StatusNumber& known : kStatusNumbers)
    if (known.status == status) return known.number;
  return TSV_STATUS_FAILED;
}

// Accepts and drops everything: the engine's console lines, which events
// replace.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// The caller's read callback as an input stream; a failed read ends the
// stream and is remembered.
class ReaderBuffer : public std::streambuf {
 public:
  ReaderBuffer(tsv_read_fn read, void* user) : read_(read), user_(user) {}
  bool failed() const { return failed_; }

 protected:
  int_type underflow() override {
    if (failed_ || ended_) return traits_type::eof();
    const std::size_t got = read_(user_, buffer_, sizeof buffer_);
    if (got == TSV_READ_ERROR || got > sizeof buffer_) {
      failed_ = true;
      return traits_type::eof();
    }
    if (got == 0) {
      ended_ = true;
      return traits_type::eof();
    }
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  tsv_read_fn read_;
  void* user_;
  bool failed_ = false;
  bool ended_ = false;
  char buffer_[64 * 1024] = {};
};

// Whether the caller's reader of a patch read as it arrives has failed.
bool reader_failed(const tsv_patch* patch) {
  return patch != nullptr && patch->reader && static_cast<const ReaderBuffer*>(patch->reader.get())->failed();
}

// A run's result, unless the caller's reader failed under it.
int unless_reader_failed(const tsv_patch* patch, int result) {
  return reader_failed(patch) ? static_cast<int>(TSV_E_READ) : result;
}

int code_of(const Status& status) {
  return status.code() == StatusCode::too_new ? TSV_E_TOO_NEW : TSV_E_DAMAGED;
}

// Checks the header and every file entry of a freshly opened patch.
int finish_open(std::optional<OpenPatch> opened, bool from_reader, tsv_patch** patch,
                std::unique_ptr<FileSystem> opened_through = nullptr) {
  if (!opened) return TSV_E_OPEN;
  Status checked = opened->stream.status;
  if (checked.ok()) checked = check_entries(*opened);
  if (!checked.ok()) return TSV_E_DAMAGED;
  auto made = std::make_unique<tsv_patch>();
  made->opened_through = std::move(opened_through);
  made->open = std::move(*opened);
  made->from_reader = from_reader;
  *patch = made.release();
  return TSV_OK;
}

// The size of the first tsv_options, which every later one begins with:
// one without a file system.
constexpr std::size_t kFirstOptionsSize = offsetof(tsv_options, file_system);

// The caller's options over the defaults; false for a size this library
// does not know or a value out of range.
bool read_options(const tsv_options* given, tsv_options* options) {
  tsv_options_init(options);
  if (given == nullptr) return true;
  if (given->size < kFirstOptionsSize || given->size > sizeof(tsv_options)) return false;
  std::memcpy(options, given, given->size);
  if (options->trust != TSV_TRUST_BUILD_AND_GIVEN && options->trust != TSV_TRUST_GIVEN_ONLY) return false;
  if (options->trusted_key_count != 0 &&
      (options->trusted_keys == nullptr || options->trusted_key_lengths == nullptr))
    return false;
  if (options->file_system != nullptr && !usable_table(*options->file_system)) return false;
  return true;
}

// DER as the PEM block that holds it, so that one reader checks that either
// is a P-256 key.
std::string pem_of(const std::string& der) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::size_t left = der.size() - i;
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(der[i])) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(der[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(der[i + 2]);
    text += kDigits[(group >> 18) & 63];
    text += kDigits[(group >> 12) & 63];
    text += left > 1 ? kDigits[(group >> 6) & 63] : '=';
    text += left > 2 ? kDigits[group & 63] : '=';
    if ((i / 3 + 1) % 16 == 0) text += '\n';
  }
  if (text.back() != '\n') text += '\n';
  return text + "-----END PUBLIC KEY-----\n";
}

// The keys a run trusts: the build's unless the caller wants its own only,
// and those given, which make a signature required.
int trust_of(const tsv_options& options, Trust* trust) {
  if (options.trust == TSV_TRUST_BUILD_AND_GIVEN) *trust = build_trust();
  for (std::size_t i = 0; i < options.trusted_key_count; ++i) {
    const void* key = options.trusted_keys[i];
    if (key == nullptr) return TSV_E_ARGUMENT;
    const std::string bytes(static_cast<const char*>(key), options.trusted_key_lengths[i]);
    static constexpr std::string_view kPem = "-----BEGIN";
    const bool pem = bytes.find(kPem) != std::string::npos;
    if (!read_public_keys(pem ? bytes : pem_of(bytes), &trust->keys).ok()) return TSV_E_KEY;
    trust->required = true;
  }
  return TSV_OK;
}

// What a run lists of a patch: its file entries but the guard, then its
// operations, in patch order.
struct Listed {
  std::size_t file_entries = 0;
  std::vector<Operation> operations;
};

// A patch whose entries were not checked when it was opened (the menu's,
// which says so when it is applied) is refused here in the run's words.
Status list_patch(OpenPatch& patch, Listed* listed) {
  if (Status checked = check_entries(patch); !checked.ok()) return checked;
  for (std::uint32_t i = 0; i < patch.header.entry_count; ++i) {
    const EntryOutline entry = read_entry_outline(patch);
    if (patch.stream.failed()) {
      Status status = patch.stream.status;
      rewind_to_entries(patch);
      return status;
    }
    const bool guard = entry.target_name == kGuardTargetName && entry.expected_sha1 == kGuardFingerprint &&
                       entry.chunks.empty();
    if (!guard) ++listed->file_entries;
  }
  rewind_to_entries(patch);
  std::optional<DeltaSection> section;
  Status status = find_delta_section(patch, &section);
  if (status.ok() && section) {
    OperationReader reader(patch, *section);
    Operation operation;
    while (reader.next(&operation)) listed->operations.push_back(operation);
    status = reader.status();
  }
  rewind_to_entries(patch);
  return status;
}

// Whether the run says "Could not write" of a tried entry rather than
// "Skipping": a write that failed, not a refusal, a failed backup or a
// target found changed (apply_file_entry, apply_operation).
bool write_failed(bool operation, EntryStatus status, const std::string& reason) {
  static constexpr std::string_view kNoBackup = "could not back it up to ";
  if (operation)
    return (status == EntryStatus::failed && reason != kChanged) || status == EntryStatus::not_writable;
  return status == EntryStatus::failed && reason != kChanged && !reason.starts_with(kNoBackup);
}

int stage_number(RunStage stage) {
  switch (stage) {
    case RunStage::tried:
      return TSV_STAGE_TRIED;
    case RunStage::undone:
      return TSV_STAGE_UNDONE;
    default:
      return TSV_STAGE_EXAMINED;
  }
}

// One run on a patch: its options, the keys it trusts, its root folder.
struct Run {
  tsv_options options{};
  std::unique_ptr<FileSystem> host;  // the host's, when it brings one; outlives `root`
  std::unique_ptr<Folder> root;
  Listed listed;
  mutable bool writing = false;  // the entry to be told next began writing its chunks

  void tell(std::size_t index, const std::string& name, EntryStatus status, const std::string& reason,
            RunStage stage) const {
    if (options.event == nullptr) return;
    int kind = TSV_KIND_FILE_ENTRY;
    const bool operation =
        index >= listed.file_entries && index - listed.file_entries < listed.operations.size();
    if (operation) kind = static_cast<int>(listed.operations[index - listed.file_entries].kind);
    // Refusals in the maker's words ("it is missing"), and what its apply
    // says of a file entry it tried.
    const bool scripted =
        !(is_done(status) || status == EntryStatus::ready) || (!operation && stage == RunStage::tried);
    std::string detail = scripted ? scripted_reason(status, reason) : reason;
    if (detail == status_name(status)) detail.clear();  // it says nothing more
    const bool failed = stage == RunStage::tried && write_failed(operation, status, reason);
    const bool began = stage == RunStage::tried && std::exchange(writing, false);
    const tsv_event event{kind,           status_number(status), name.c_str(),  name.size(),
                          detail.c_str(), detail.size(),         index,         stage_number(stage),
                          failed ? 1 : 0, reason.c_str(),        reason.size(), began ? 1 : 0};
    options.event(options.user, &event);
  }

  RunEvent teller() const {
    return [this](std::size_t index, const EntryReport& entry, RunStage stage) {
      tell(index, entry.target_name, entry.status, entry.reason, stage);
    };
  }
};

// Everything a run does before it looks at entries: the arguments, the
// patch's one use, the trust, the root folder and the listing.
int begin_run(tsv_patch* patch, const char* root, const tsv_options* given, Run* run) {
  if (patch == nullptr || root == nullptr || !read_options(given, &run->options)) return TSV_E_ARGUMENT;
  patch->message.clear();
  if (patch->from_reader && patch->used) return TSV_E_CONSUMED;
  // Keys that do not read are the caller's mistake, like a bad argument:
  // the patch is not used up by them.
  Trust trust;
  if (const int read = trust_of(run->options, &trust); read != TSV_OK) return read;
  patch->used = true;
  rewind_to_entries(patch->open);
  if (!is_trusted(patch->open, trust)) return TSV_E_NOT_TRUSTED;
  if (const Status listed = list_patch(patch->open, &run->listed); !listed.ok()) {
    patch->message = listed.message();
    return code_of(listed);
  }
  if (run->options.file_system != nullptr) run->host = make_host_file_system(*run->options.file_system);
  FileSystem& file_system = run->host ? *run->host : system_file_system();
  if (const Status opened = file_system.open_root(root, &run->root); !opened.ok()) {
    patch->message = std::string(root) + ": " + opened.message();
    return TSV_E_ROOT;
  }
  return TSV_OK;
}

// The result of a run that changes targets, from what became of each entry.
int result_of(const RunReport& report, tsv_patch* patch) {
  if (!report.patch.ok()) {
    patch->message = report.patch.message();
    return code_of(report.patch);
  }
  if (report.console_lost) return TSV_E_STOPPED;
  bool failed = false, rolled_back = false, rollback_failed = false, refused = false, written = false;
  for (const EntryReport& entry : report.entries) {
    failed |= failed_writing(entry.status) || entry.status == EntryStatus::result_mismatch;
    rolled_back |= entry.status == EntryStatus::rolled_back;
    rollback_failed |= entry.status == EntryStatus::rollback_failed;
    refused |= !is_done(entry.status);
    written |= entry.status == EntryStatus::applied || entry.status == EntryStatus::restored;
  }
  if (rollback_failed) return TSV_E_FAILED;
  if (rolled_back) return TSV_E_ROLLED_BACK;
  if (failed) return TSV_E_FAILED;
  if (!refused) return TSV_OK;
  return written ? TSV_E_PARTIAL : TSV_E_REFUSED;
}

int verify(tsv_patch* patch, const char* root, const tsv_options* given) {
  Run run;
  if (const int begun = begin_run(patch, root, given, &run); begun != TSV_OK) return begun;
  OpenPatch& open = patch->open;
  bool refused = false, all_applied = true, damaged = false;
  std::size_t told = 0;
  for (std::uint32_t i = 0; i < open.header.entry_count; ++i) {
    const FileEntry entry = read_file_entry(open);
    if (open.stream.failed()) {
      patch->message = "entry " + std::to_string(i + 1) + ": " + open.stream.error();
      rewind_to_entries(open);
      return TSV_E_DAMAGED;
    }
    if (is_guard_entry(entry)) continue;
    const EntryResult result = check_file_entry(entry, *run.root);
    refused |= result.status != EntryStatus::ready && result.status != EntryStatus::already_applied;
    all_applied &= result.status == EntryStatus::already_applied;
    run.tell(told++, entry.target_name, result.status, result.reason, RunStage::examined);
  }
  rewind_to_entries(open);
  const std::vector<Operation>& operations = run.listed.operations;
  const std::vector<EntryResult> results = examine_operations(operations, open, *run.root, true);
  for (std::size_t k = 0; k < operations.size(); ++k) {
    const EntryStatus status = results[k].status;
    refused |= status != EntryStatus::ready && status != EntryStatus::already_applied;
    all_applied &= status == EntryStatus::already_applied;
    damaged |= status == EntryStatus::result_mismatch;
    run.tell(told++, operation_name(operations[k]), status, results[k].reason, RunStage::examined);
  }
  rewind_to_entries(open);
  if (damaged) return TSV_E_DAMAGED;
  if (refused) return TSV_E_REFUSED;
  return all_applied && told > 0 ? TSV_ALREADY_APPLIED : TSV_OK;
}

int apply(tsv_patch* patch, const char* root, const tsv_options* given) {
  Run run;
  if (const int begun = begin_run(patch, root, given, &run); begun != TSV_OK) return begun;
  NullBuffer nothing;
  std::ostream silent(&nothing);
  const tsv_options& options = run.options;
  // The engine stops a run where its console is lost, before the next
  // step: the caller's wish to stop is that.
  const auto heed = [&options, &silent] {
    if (options.keep_going != nullptr && options.keep_going(options.user) == 0)
      silent.setstate(std::ios::badbit);
  };
  heed();
  // The engine's own words: the event gives them, and the maker's beside.
  ApplyContext context{*run.root, silent, silent, nullptr, false};
  context.writing = [&run] { run.writing = true; };
  context.progress = [&](const std::string& name, std::uint64_t done, std::uint64_t total) {
    if (options.progress != nullptr) options.progress(options.user, name.c_str(), name.size(), done, total);
    // An operation's one step comes once it is in place.
    if (done < total) heed();
  };
  const RunEvent tell = run.teller();
  const RunReport report = run_patch(patch->open, context, options.partial == 0,
                                     [&](std::size_t index, const EntryReport& entry, RunStage stage) {
                                       tell(index, entry, stage);
                                       heed();
                                     });
  rewind_to_entries(patch->open);
  return result_of(report, patch);
}

int restore(tsv_patch* patch, const char* root, const tsv_options* given) {
  Run run;
  if (const int begun = begin_run(patch, root, given, &run); begun != TSV_OK) return begun;
  const RunReport report = restore_patch_entries(patch->open, *run.root, run.teller());
  rewind_to_entries(patch->open);
  return result_of(report, patch);
}

const char* give(const std::string* text, size_t* length) {
  if (text == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = text->size();
  return text->c_str();
}

}  // namespace

const OpenPatch& patch_of(const tsv_patch* patch) { return patch->open; }

EntryStatus entry_status(int number) {
  for (const StatusNumber& known : kStatusNumbers)
    if (known.number == number) return known.status;
  return EntryStatus::failed;
}

tsv_patch* adopt_patch(OpenPatch patch) {
  auto made = std::make_unique<tsv_patch>();
  made->from_reader = patch.stream.open_ended;
  made->open = std::move(patch);
  return made.release();
}

}  // namespace tessiver

extern "C" {

unsigned tsv_version(void) { return TSV_VERSION_NUMBER; }

const char* tsv_version_string(void) { return TSV_VERSION_STRING; }

void tsv_install_signal_cleanup(void) { tessiver::install_signal_cleanup(); }

const char* tsv_result_name(int result) {
  switch (result) {
    case TSV_OK:
      return "ok";
    case TSV_ALREADY_APPLIED:
      return "already applied";
    case TSV_E_ARGUMENT:
      return "bad argument";
    case TSV_E_NO_MEMORY:
      return "out of memory";
    case TSV_E_OPEN:
      return "cannot be opened";
    case TSV_E_READ:
      return "read failed";
    case TSV_E_DAMAGED:
      return "damaged";
    case TSV_E_TOO_NEW:
      return "needs a newer version";
    case TSV_E_NOT_TRUSTED:
      return "not signed by a trusted key";
    case TSV_E_KEY:
      return "not a public key";
    case TSV_E_ROOT:
      return "folder cannot be opened";
    case TSV_E_REFUSED:
      return "refused";
    case TSV_E_PARTIAL:
      return "partial";
    case TSV_E_FAILED:
      return "failed";
    case TSV_E_ROLLED_BACK:
      return "rolled back";
    case TSV_E_CONSUMED:
      return "already used";
    case TSV_E_INTERNAL:
      return "internal error";
    case TSV_E_STOPPED:
      return "stopped";
    default:
      return tessiver::kUnknown;
  }
}

const char* tsv_kind_name(int kind) {
  if (kind == TSV_KIND_FILE_ENTRY) return "file entry";
  if (kind < TSV_KIND_UPDATE_FILE || kind > TSV_KIND_SET_FOLDER_MODE) return tessiver::kUnknown;
  // The names are the engine's, each a literal.
  return tessiver::operation_kind_name(static_cast<tessiver::OperationKind>(kind)).data();
}

const char* tsv_status_name(int status) {
  if (status == TSV_STATUS_STOPPED) return "stopped";
  for (const tessiver::StatusNumber& known : tessiver::kStatusNumbers)
    if (known.number == status) return tessiver::status_name(known.status).data();
  return tessiver::kUnknown;
}

void tsv_options_init(tsv_options* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  options->trust = TSV_TRUST_BUILD_AND_GIVEN;
}

int tsv_patch_open_path(const char* path, tsv_patch** patch) {
  return tsv_patch_open_path_with(path, nullptr, patch);
}

int tsv_patch_open_path_with(const char* path, const tsv_options* options, tsv_patch** patch) {
  if (patch != nullptr) *patch = nullptr;
  tsv_options read{};
  if (path == nullptr || patch == nullptr || !tessiver::read_options(options, &read)) return TSV_E_ARGUMENT;
  return tessiver::guarded([&] {
    std::unique_ptr<tessiver::FileSystem> host;
    if (read.file_system != nullptr) host = tessiver::make_host_file_system(*read.file_system);
    tessiver::Status copied;
    std::optional<tessiver::OpenPatch> opened =
        tessiver::open_patch_copy(path, std::string(tessiver::obfuscation_key()),
                                  host ? *host : tessiver::system_file_system(), &copied);
    return tessiver::finish_open(std::move(opened), false, patch, std::move(host));
  });
}

int tsv_patch_open_reader(tsv_read_fn read, void* user, tsv_patch** patch) {
  if (patch != nullptr) *patch = nullptr;
  if (read == nullptr || patch == nullptr) return TSV_E_ARGUMENT;
  return tessiver::guarded([&] {
    auto buffer = std::make_unique<tessiver::ReaderBuffer>(read, user);
    auto in = std::make_unique<std::istream>(buffer.get());
    tessiver::Status copied;
    std::optional<tessiver::OpenPatch> opened = tessiver::open_patch_input(
        *in, std::string(tessiver::obfuscation_key()), tessiver::system_file_system(), &copied);
    if (buffer->failed()) return static_cast<int>(TSV_E_READ);
    const int result = tessiver::finish_open(std::move(opened), true, patch);
    if (result == TSV_OK && (*patch)->open.stream.open_ended) {
      (*patch)->reader = std::move(buffer);
      (*patch)->reader_stream = std::move(in);
    }
    return result;
  });
}

void tsv_patch_close(tsv_patch* patch) { delete patch; }

const char* tsv_patch_version(const tsv_patch* patch, size_t* length) {
  return tessiver::give(patch ? &patch->open.header.version : nullptr, length);
}

const char* tsv_patch_notes(const tsv_patch* patch, size_t* length) {
  return tessiver::give(patch ? &patch->open.header.whats_new : nullptr, length);
}

const char* tsv_patch_url(const tsv_patch* patch, size_t* length) {
  return tessiver::give(patch ? &patch->open.header.update_url : nullptr, length);
}

int tsv_patch_count(tsv_patch* patch, size_t* file_entries, size_t* operations) {
  if (patch == nullptr) return TSV_E_ARGUMENT;
  return tessiver::guarded([&] {
    tessiver::Listed listed;
    if (const tessiver::Status status = tessiver::list_patch(patch->open, &listed); !status.ok())
      return tessiver::code_of(status);
    if (file_entries != nullptr) *file_entries = listed.file_entries;
    if (operations != nullptr) *operations = listed.operations.size();
    return static_cast<int>(TSV_OK);
  });
}

const char* tsv_patch_message(const tsv_patch* patch, size_t* length) {
  return tessiver::give(patch ? &patch->message : nullptr, length);
}

int tsv_verify(tsv_patch* patch, const char* root, const tsv_options* options) {
  return tessiver::guarded(
      [&] { return tessiver::unless_reader_failed(patch, tessiver::verify(patch, root, options)); });
}

int tsv_apply(tsv_patch* patch, const char* root, const tsv_options* options) {
  return tessiver::guarded(
      [&] { return tessiver::unless_reader_failed(patch, tessiver::apply(patch, root, options)); });
}

int tsv_restore(tsv_patch* patch, const char* root, const tsv_options* options) {
  return tessiver::guarded(
      [&] { return tessiver::unless_reader_failed(patch, tessiver::restore(patch, root, options)); });
}

}  // extern "C"
