// create: compares OLD with NEW and writes the patch, and its reverse when
// asked, after refusing what the format cannot express and outputs that
// would overwrite an input.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "delta/encode.h"
#include "make/bundle.h"
#include "make/commands.h"
#include "make/deltas.h"
#include "make/inputs.h"
#include "make/maker.h"
#include "make/output.h"
#include "make/payloads.h"
#include "make/plan.h"
#include "make/signing.h"
#include "patchfile/backup_names.h"
#include "platform/bytes.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace fs = std::filesystem;

namespace {

std::string format_size(std::uint64_t bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1024.0 * 1024.0) << " MiB";
  return text.str();
}

// The progress line of a delta plan on a terminal: the file whose contents
// are being made and its bytes matched or encoded, redrawn in place at most
// ten times a second once the make has run for a second.
class MakeProgress {
 public:
  MakeProgress(bool shown, std::ostream& err)
      : shown_(shown), err_(err), start_(std::chrono::steady_clock::now()) {}

  void tell(const PlanStep& step) {
    const auto now = std::chrono::steady_clock::now();
    if (!shown_ || now - start_ < std::chrono::seconds(1) || now - drawn_ < std::chrono::milliseconds(100))
      return;
    drawn_ = now;
    std::string name = step.name ? *step.name : std::string();
    // Its end, so that the line never wraps.
    if (name.size() > kNameBytes) {
      std::size_t cut = name.size() - kNameBytes;
      while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) ++cut;
      name = "..." + name.substr(cut);
    }
    std::ostringstream line;
    line << (reverse_ ? "Reverse patch: file " : "File ") << step.file << " of " << step.files << ", "
         << shown_text(name, err_) << ": " << format_size(step.done) << " of " << format_size(step.total)
         << (step.stage == PlanStep::matching ? " matched" : " encoded");
    const std::string text = line.str();
    err_ << "\r" << text << std::string(text.size() < width_ ? width_ - text.size() : 0, ' ') << std::flush;
    width_ = text.size();
  }
  // The plan of the reverse patch follows.
  void reverse() { reverse_ = true; }
  // The line rubbed out, when one was drawn.
  void clear() {
    if (width_ == 0) return;
    err_ << "\r" << std::string(width_, ' ') << "\r" << std::flush;
    width_ = 0;
  }

 private:
  static constexpr std::size_t kNameBytes = 40;
  bool shown_;
  std::ostream& err_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_{};
  std::size_t width_ = 0;  // of the line drawn
  bool reverse_ = false;
};

// The bytes a delta patch of `operations` takes, unsigned.
std::uint64_t delta_patch_size(const PatchHeader& header, const std::vector<OperationToWrite>& operations) {
  const FileEntry guard = guard_entry();
  return std::uint64_t{4} * 4 + header.update_url.size() + header.version.size() + header.whats_new.size() +
         kMinEntryBytes + guard.target_name.size() + guard.expected_sha1.size() +
         delta_section_size(operations);
}

// The files of both trees, which no output may be.
std::vector<std::string> input_files(const Tree& old_tree, const Tree& new_tree) {
  std::vector<std::string> files;
  for (const Tree* tree : {&old_tree, &new_tree}) {
    for (const auto& [name, node] : *tree) {
      if (node.kind == TreeNode::file) files.push_back(node.path);
    }
  }
  return files;
}

// create's JSON report: the patches written and each entry of the forward
// one (the reverse patch has the same targets and chunks).
nlohmann::json create_report(const CreateOptions& options, std::size_t files_compared,
                             const std::vector<FileChange>& changes, const Plan* delta,
                             const WrittenPatch& forward, const WrittenPatch& reverse,
                             const WrittenPatch& bundle) {
  const auto written = [](const std::string& path, const WrittenPatch& patch) {
    return nlohmann::json{{"path", path}, {"size", patch.size}, {"sha256", to_hex(patch.sha256)}};
  };
  nlohmann::json entries = nlohmann::json::array();
  std::uint64_t chunk_count = 0;
  for (const FileChange& change : delta ? std::vector<FileChange>{} : changes) {
    const std::vector<ByteRange> chunks = split_long_runs(change.runs);
    std::uint64_t replaced = 0;
    for (const ByteRange& chunk : chunks) replaced += chunk.length;
    chunk_count += chunks.size();
    nlohmann::json item = {{"expected_sha1", change.old_sha1},
                           {"file_size", change.pair->size},
                           {"chunks", chunks.size()},
                           {"bytes_replaced", replaced}};
    set_target_name(item, change.pair->name);
    entries.push_back(item);
  }
  nlohmann::json report = {{"patch", written(options.out_path, forward)},
                           {"format", delta ? "delta" : "classic"},
                           {"files_compared", files_compared},
                           {"entry_count", delta ? 1 : changes.size()},
                           {"chunk_count", chunk_count},
                           {"signed", !options.sign_key_path.empty()},
                           {"entries", entries}};
  if (delta) report["operation_count"] = delta->operations.size();
  if (!options.reverse_path.empty()) report["reverse"] = written(options.reverse_path, reverse);
  if (!options.bundle.out_path.empty()) {
    report["self_applying"] = written(bundle_output_path(options.bundle), bundle);
    report["self_applying"]["system"] = options.bundle.windows ? "windows" : "linux";
  }
  return report;
}

// What the patch of `plan` cannot give NEW's files and folders: the
// set-user-ID, set-group-ID and sticky bits, which no operation carries.
// A name keeps OLD's bits where it stays of its kind and no operation gives
// it permission bits of its own. A line per bit on `err`, and the names
// below it with `verbose`.
void tell_left_out(const Tree& old_tree, const Tree& new_tree, const Plan& plan, bool verbose,
                   std::ostream& err) {
  std::set<std::string> given_bits;  // names whose permission bits an operation sets
  for (const OperationToWrite& op : plan.operations) {
    const bool moved = op.kind == OperationKind::move_file;
    if (op.kind == OperationKind::add_file || op.kind == OperationKind::add_folder || moved ||
        op.kind == OperationKind::set_mode || op.result.mode != kModeUnset)
      given_bits.insert(moved ? op.second : op.path);
  }
  struct Bit {
    std::uint32_t bit;
    const char* name;
  };
  static constexpr Bit kBits[] = {{04000, "set-user-ID"}, {02000, "set-group-ID"}, {01000, "sticky"}};
  for (const Bit& bit : kBits) {
    std::vector<std::string> files, folders;
    for (const auto& [name, node] : new_tree) {
      if (!(node.special & bit.bit) || (node.kind != TreeNode::file && node.kind != TreeNode::folder))
        continue;
      const auto old = old_tree.find(name);
      const bool kept = old != old_tree.end() && old->second.kind == node.kind &&
                        (old->second.special & bit.bit) && !given_bits.count(name);
      if (!kept) (node.kind == TreeNode::file ? files : folders).push_back(name);
    }
    if (files.empty() && folders.empty()) continue;
    err << kProgram << "left out: " << bit.name << " bit of "
        << (files.empty() ? "" : count_of(files.size(), "file"))
        << (files.empty() || folders.empty() ? "" : ", ")
        << (folders.empty() ? "" : count_of(folders.size(), "folder")) << std::endl;
    if (!verbose) continue;
    for (const auto* names : {&files, &folders}) {
      for (const std::string& name : *names) err << "  " << shown_text(name, err) << std::endl;
    }
  }
}

}  // namespace

int create_patch(const CreateOptions& options, std::ostream& out, std::ostream& err) {
  const bool deltas = options.format != PatchFormat::classic;
  std::string signing_key;
  std::vector<FilePair> pairs;
  std::vector<std::string> refusals;
  Tree old_tree, new_tree;
  Plan forward, backward;
  Status ready;
  if (!options.sign_key_path.empty()) ready = read_signing_key(options.sign_key_path, &signing_key);
  if (ready.ok() && options.format != PatchFormat::delta) ready = pair_inputs(options, &pairs, &refusals);
  if (ready.ok() && deltas) ready = read_trees(options, &old_tree, &new_tree);
  if (!ready.ok()) return report_error(options.json, 1, ready.message(), out, err);
  const std::string* signer = options.sign_key_path.empty() ? nullptr : &signing_key;
  if (!deltas && !refusals.empty()) {
    return report_error(options.json, 1,
                        "cannot express these changes, because a patch only overwrites bytes in place and "
                        "keeps every file's length:",
                        out, err, kProgram, refusals);
  }

  // An output over an input, or both outputs on one file, would lose one.
  std::vector<std::string> inputs = input_files(old_tree, new_tree);
  for (const FilePair& pair : pairs) {
    inputs.push_back(pair.old_path);
    inputs.push_back(pair.new_path);
  }
  if (deltas) {
    std::sort(inputs.begin(), inputs.end());
    inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
  }
  std::vector<std::pair<std::string, std::string>> clashes;
  const std::string bundle_path = bundle_output_path(options.bundle);
  const auto outputs = {&options.out_path, &options.reverse_path, &bundle_path};
  for (const std::string* output : outputs) {
    if (output->empty() || *output == "-") continue;
    for (const std::string& input : inputs) {
      if (same_file(*output, input)) clashes.emplace_back(*output, input);
    }
  }
  for (const std::string* output : outputs) {
    if (!output->empty() && *output != "-" && !options.notes_path.empty() &&
        same_file(*output, options.notes_path)) {
      clashes.emplace_back(*output, options.notes_path);
    }
  }
  if (!options.reverse_path.empty() && same_file(options.out_path, options.reverse_path)) {
    clashes.emplace_back(options.reverse_path, options.out_path);
  }
  for (const std::string* output : {&options.out_path, &options.reverse_path}) {
    if (!bundle_path.empty() && !output->empty() && same_file(bundle_path, *output)) {
      clashes.emplace_back(bundle_path, *output);
    }
  }
  if (!clashes.empty()) {
    for (std::size_t i = 0; i + 1 < clashes.size(); ++i) {
      err << kProgram << clashes[i].first << " is the same file as " << clashes[i].second
          << "; nothing was written" << std::endl;
    }
    const auto& [output, input] = clashes.back();
    return report_error(options.json, kExitUsage,
                        output + " is the same file as " + input + "; nothing was written", out, err);
  }
  // A device or a folder at an output's name is not replaced by a patch.
  for (const std::string* output : outputs) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path_from_bytes(*output), ec);
    if (!output->empty() && *output != "-" && fs::exists(status) && !fs::is_regular_file(status) &&
        !fs::is_symlink(status)) {
      return report_error(options.json, kExitUsage, *output + " is not a regular file; nothing was written",
                          out, err);
    }
  }

  PatchHeader header;
  header.version = options.version;
  header.update_url = options.url;
  if (!options.notes_path.empty()) {
    std::ifstream notes(path_from_bytes(options.notes_path), std::ios::binary);
    if (!notes.is_open())
      return report_error(options.json, 1, options.notes_path + ": cannot be opened", out, err);
    header.whats_new.assign(std::istreambuf_iterator<char>(notes), std::istreambuf_iterator<char>());
    // The tool ends the notes with a line end of its own.
    if (header.whats_new.ends_with("\r\n")) {
      header.whats_new.resize(header.whats_new.size() - 2);
    } else if (header.whats_new.ends_with('\n')) {
      header.whats_new.pop_back();
    }
  }

  DiffSettings settings;
  settings.memory = options.memory != 0 ? options.memory : default_memory_budget();
  settings.threads = options.threads;
  bool planned_deltas = false;
  // Format 3 payloads are framed into a store as the plans make them.
  std::unique_ptr<PayloadStore> payloads;
  MakeProgress shown_progress(options.show_progress, err);
  PlanOutput plan_output;
  if (options.show_progress) plan_output.progress = [&](const PlanStep& step) { shown_progress.tell(step); };
  const auto plan_deltas = [&]() -> bool {
    planned_deltas = true;
    Status planned;
    if (options.delta_format >= kForwardFormatVersion)
      planned = PayloadStore::open(options.out_path.empty() ? bundle_path : options.out_path, &payloads);
    plan_output.payloads = payloads.get();
    if (planned.ok())
      planned = plan_operations(old_tree, new_tree, settings, &forward, system_file_system(), plan_output);
    if (planned.ok() && !options.reverse_path.empty() && forward.refusals.empty()) {
      shown_progress.reverse();
      planned = plan_operations(new_tree, old_tree, settings, &backward, system_file_system(), plan_output);
    }
    shown_progress.clear();
    if (!planned.ok()) err << kProgram << planned.message() << std::endl;
    return planned.ok();
  };
  // File entries where they can say it all, unless asked for a delta patch.
  // Whether they can is told from the listings; they are then compared
  // first, which streams, and deltas are made only when they could be the
  // smaller.
  const bool entries_possible = options.format == PatchFormat::classic ||
                                (options.format == PatchFormat::automatic && refusals.empty() &&
                                 (!deltas || trees_fit_entries(old_tree, new_tree)));
  if (deltas && !entries_possible && !plan_deltas()) return 1;
  // The reverse patch is planned only when the forward one has no refusals.
  const std::vector<std::string>& plan_refusals =
      forward.refusals.empty() ? backward.refusals : forward.refusals;
  if (!entries_possible && !plan_refusals.empty()) {
    err << kProgram << "cannot express these changes:" << std::endl;
    for (const std::string& refusal : plan_refusals) err << "  " << refusal << std::endl;
    return 1;
  }

  std::uint64_t total = 0;
  for (const FilePair& pair : pairs) total += pair.size;
  std::uint64_t before = 0;
  std::uint64_t shown = 0;
  const auto progress = [&](std::uint64_t done) {
    if (!options.show_progress || before + done - shown < (std::uint64_t{64} << 20)) return;
    shown = before + done;
    err << "\rComparing: " << (total ? shown * 100 / total : 100) << "% of " << format_size(total) << "   "
        << std::flush;
  };

  std::vector<FileChange> changes;
  for (const FilePair& pair : pairs) {
    if (!entries_possible) break;
    FileIdentity old_identity, new_identity;
    Status identified = identify_input(pair.old_path, &old_identity);
    if (identified.ok()) identified = identify_input(pair.new_path, &new_identity);
    if (!identified.ok()) return report_error(options.json, 1, identified.message(), out, err);
    FileDiff diff =
        diff_files(pair.old_path, pair.new_path, options.diff, !options.reverse_path.empty(), progress);
    before += pair.size;
    if (!diff.status.ok()) return report_error(options.json, 1, diff.status.message(), out, err);
    if (diff.runs.empty()) continue;
    changes.push_back(
        {&pair, std::move(diff.runs), diff.old_sha1, diff.new_sha1, old_identity, new_identity});
  }
  if (options.show_progress && shown > 0) err << "\r" << std::string(40, ' ') << "\r" << std::flush;
  if (changes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return report_error(options.json, 1, "more changed files than a patch file can hold", out, err);
  }
  // Each changed target is kept as NAME.bak, which must not be a name of the trees.
  std::set<std::string> tree_names;
  std::vector<std::string> targets;
  for (const FilePair& pair : pairs) tree_names.insert(pair.name);
  for (const Tree* tree : {&old_tree, &new_tree}) {
    for (const auto& [name, node] : *tree) tree_names.insert(name);
  }
  targets.reserve(changes.size());
  for (const FileChange& change : changes) targets.push_back(change.pair->name);
  if (Status clear = check_backup_names(targets, tree_names); !clear.ok()) {
    // A delta patch would keep the same backups: neither kind can say it.
    if (!deltas) return report_error(options.json, 1, clear.message(), out, err);
    err << kProgram << "cannot express these changes:" << std::endl << "  " << clear.message() << std::endl;
    return 1;
  }

  // A delta patch holds at least an operation with a stream for each
  // changed file, besides the guard entry: when file entries are no larger
  // than that, no delta is made at all.
  if (deltas && entries_possible) {
    std::vector<OperationToWrite> least(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      least[i].path = changes[i].pair->name;
      least[i].streams.resize(1);
    }
    if (entries_size(header, changes) > delta_patch_size(header, least) && !plan_deltas()) return 1;
  }

  // Each output takes file entries when they can say it all and are no
  // larger than the delta patch.
  const auto entries_win = [&](const Plan& plan) {
    return options.format == PatchFormat::classic ||
           (entries_possible && (!planned_deltas || !plan.refusals.empty() ||
                                 entries_size(header, changes) <= delta_patch_size(header, plan.operations)));
  };
  const bool forward_entries = entries_win(forward);
  const bool backward_entries = entries_win(backward);
  WrittenPatch forward_written, reverse_written, bundle_written;
  const auto write_one = [&](const std::string& path, const Plan& plan, bool entries, bool from_new,
                             WrittenPatch* written) {
    return entries ? write_changes(path, header, changes, from_new, options.key, signer, out, written)
                   : write_operations(path, header, plan.operations, options.delta_format, options.key,
                                      signer, out, written, payloads.get());
  };
  // A self-applying program copies the forward patch as written: without
  // -o, from a file that is never given a name.
  forward_written.keep_file = !bundle_path.empty();
  forward_written.unnamed = options.out_path.empty();
  const std::string& forward_path = options.out_path.empty() ? bundle_path : options.out_path;
  Status written = write_one(forward_path, forward, forward_entries, true, &forward_written);
  if (written.ok() && !bundle_path.empty()) {
    const std::unique_ptr<std::istream> patch = file_input(std::move(forward_written.file));
    written = write_bundle(options.bundle, *patch, forward_written.size, &bundle_written);
  }
  if (written.ok() && !options.reverse_path.empty()) {
    written = write_one(options.reverse_path, backward, backward_entries, false, &reverse_written);
  }
  // A patch on standard output leaves the report to the error stream.
  std::ostream& report = options.out_path == "-" || options.reverse_path == "-" ? err : out;
  if (!written.ok()) return report_error(options.json, 1, written.message(), report, err);
  if (deltas && !options.quiet) tell_left_out(old_tree, new_tree, forward, options.verbose, err);
  // Each file that a delta patch written carries whole for the budget, once.
  std::set<std::string> carried;
  for (const Plan* plan : {&forward, &backward}) {
    if (options.quiet || entries_win(*plan)) continue;
    for (const std::string& name : plan->carried_whole) {
      if (!carried.insert(name).second) continue;
      err << kProgram << shown_text(name, err) << ": carried whole: its delta does not fit in "
          << format_size(settings.memory) << " of memory (--memory)" << std::endl;
    }
  }
  if (options.quiet) return 0;
  const bool classic = forward_entries;
  if (options.json) {
    report << json_text(create_report(options, pairs.size(), changes, classic ? nullptr : &forward,
                                      forward_written, reverse_written, bundle_written))
           << std::endl;
    return 0;
  }
  const auto named = [](const std::string& path) { return path == "-" ? "standard output" : path; };
  if (classic) {
    std::uint64_t chunk_count = 0;
    for (const FileChange& change : changes) {
      const std::size_t chunks = split_long_runs(change.runs).size();
      chunk_count += chunks;
      if (options.verbose) report << change.pair->name << ": " << count_of(chunks, "chunk") << "\n";
    }
    report << "Wrote " << named(forward_path) << ": " << changes.size() << " of "
           << count_of(pairs.size(), "file") << " changed, " << count_of(chunk_count, "chunk") << "."
           << std::endl;
  } else {
    report << "Wrote " << named(forward_path) << ": a delta patch of "
           << count_of(forward.operations.size(), "operation") << "." << std::endl;
  }
  if (!options.reverse_path.empty())
    report << "Wrote " << named(options.reverse_path) << ": the reverse patch." << std::endl;
  if (!bundle_path.empty()) {
    report << "Wrote " << bundle_path << ": a self-applying program for "
           << (options.bundle.windows ? "Windows" : "Linux") << " with that patch." << std::endl;
  }
  return 0;
}

}  // namespace tessiver
