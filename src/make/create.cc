// create: compares OLD with NEW and writes the patch, and its reverse when
// asked, after refusing what the format cannot express and outputs that
// would overwrite an input.
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "make/commands.h"
#include "make/inputs.h"
#include "make/maker.h"
#include "make/output.h"
#include "make/signing.h"
#include "platform/bytes.h"

namespace tessiver {

namespace fs = std::filesystem;

namespace {

// Whether two paths name one file: the same file where both exist (links
// and second names included), the same place where either does not.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  const fs::path first = path_from_bytes(a), second = path_from_bytes(b);
  if (fs::exists(first, ec) && fs::exists(second, ec)) return fs::equivalent(first, second, ec);
  return fs::weakly_canonical(fs::absolute(first, ec), ec) ==
         fs::weakly_canonical(fs::absolute(second, ec), ec);
}

std::string format_size(std::uint64_t bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1024.0 * 1024.0) << " MiB";
  return text.str();
}

// create's JSON report: the patches written and each entry of the forward
// one (the reverse patch has the same targets and chunks).
nlohmann::json create_report(const CreateOptions& options, std::size_t files_compared,
                             const std::vector<FileChange>& changes, const WrittenPatch& forward,
                             const WrittenPatch& reverse) {
  const auto written = [](const std::string& path, const WrittenPatch& patch) {
    return nlohmann::json{{"path", path}, {"size", patch.size}, {"sha256", to_hex(patch.sha256)}};
  };
  nlohmann::json entries = nlohmann::json::array();
  std::uint64_t chunk_count = 0;
  for (const FileChange& change : changes) {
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
                           {"files_compared", files_compared},
                           {"entry_count", changes.size()},
                           {"chunk_count", chunk_count},
                           {"signed", !options.sign_key_path.empty()},
                           {"entries", entries}};
  if (!options.reverse_path.empty()) report["reverse"] = written(options.reverse_path, reverse);
  return report;
}

}  // namespace

int create_patch(const CreateOptions& options, std::ostream& out, std::ostream& err) {
  std::string signing_key;
  std::vector<FilePair> pairs;
  std::vector<std::string> refusals;
  Status ready;
  if (!options.sign_key_path.empty()) ready = read_signing_key(options.sign_key_path, &signing_key);
  if (ready.ok()) ready = pair_inputs(options, &pairs, &refusals);
  if (!ready.ok()) return report_error(options.json, 1, ready.message(), out, err);
  const std::string* signer = options.sign_key_path.empty() ? nullptr : &signing_key;
  if (!refusals.empty()) {
    return report_error(options.json, 1,
                        "cannot express these changes, because a patch only overwrites bytes in place and "
                        "keeps every file's length:",
                        out, err, kProgram, refusals);
  }

  // An output over an input, or both outputs on one file, would lose one.
  std::vector<std::pair<std::string, std::string>> clashes;
  for (const std::string* output : {&options.out_path, &options.reverse_path}) {
    if (output->empty() || *output == "-") continue;
    for (const FilePair& pair : pairs) {
      for (const std::string* input : {&pair.old_path, &pair.new_path}) {
        if (same_file(*output, *input)) clashes.emplace_back(*output, *input);
      }
    }
  }
  for (const std::string* output : {&options.out_path, &options.reverse_path}) {
    if (!output->empty() && *output != "-" && !options.notes_path.empty() &&
        same_file(*output, options.notes_path)) {
      clashes.emplace_back(*output, options.notes_path);
    }
  }
  if (!options.reverse_path.empty() && same_file(options.out_path, options.reverse_path)) {
    clashes.emplace_back(options.reverse_path, options.out_path);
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
  for (const std::string* output : {&options.out_path, &options.reverse_path}) {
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
    FileDiff diff =
        diff_files(pair.old_path, pair.new_path, options.diff, !options.reverse_path.empty(), progress);
    before += pair.size;
    if (!diff.status.ok()) return report_error(options.json, 1, diff.status.message(), out, err);
    if (diff.runs.empty()) continue;
    changes.push_back({&pair, std::move(diff.runs), diff.old_sha1, diff.new_sha1});
  }
  if (options.show_progress && shown > 0) err << "\r" << std::string(40, ' ') << "\r" << std::flush;
  if (changes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return report_error(options.json, 1, "more changed files than a patch file can hold", out, err);
  }

  WrittenPatch forward, reverse;
  Status written = write_changes(options.out_path, header, changes, true, options.key, signer, out, &forward);
  if (written.ok() && !options.reverse_path.empty()) {
    written = write_changes(options.reverse_path, header, changes, false, options.key, signer, out, &reverse);
  }
  // A patch on standard output leaves the report to the error stream.
  std::ostream& report = options.out_path == "-" || options.reverse_path == "-" ? err : out;
  if (!written.ok()) return report_error(options.json, 1, written.message(), report, err);
  if (options.quiet) return 0;
  if (options.json) {
    report << json_text(create_report(options, pairs.size(), changes, forward, reverse)) << std::endl;
    return 0;
  }
  std::uint64_t chunk_count = 0;
  for (const FileChange& change : changes) {
    const std::size_t chunks = split_long_runs(change.runs).size();
    chunk_count += chunks;
    if (options.verbose) report << change.pair->name << ": " << count_of(chunks, "chunk") << "\n";
  }
  const auto named = [](const std::string& path) { return path == "-" ? "standard output" : path; };
  report << "Wrote " << named(options.out_path) << ": " << changes.size() << " of "
         << count_of(pairs.size(), "file") << " changed, " << count_of(chunk_count, "chunk") << "."
         << std::endl;
  if (!options.reverse_path.empty())
    report << "Wrote " << named(options.reverse_path) << ": the reverse patch." << std::endl;
  return 0;
}

}  // namespace tessiver
