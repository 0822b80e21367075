// tessiver-make: the command line of the patch maker.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "platform/console.h"

#include "make/commands.h"
#include "make/maker.h"
#include "platform/file_system.h"
#include "platform/shown_text.h"

namespace {

using namespace tessiver;

// The arguments of every command that reads a patch: PATCH, then --dir where
// it works on targets, then --json.
void add_patch_options(CLI::App* command, PatchOptions& options, bool with_dir) {
  command->add_option("PATCH", options.patch_path, "The patch file")->required();
  if (with_dir) {
    command->add_option("--dir", options.dir, "The folder holding the targets (default: the current one)");
  }
  command->add_flag("--json", options.json, "Print JSON");
}

// Whether `args` (without the program's name) ask for JSON: errors that
// come before a command has its options are then JSON too.
bool asks_for_json(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--json") return true;
  }
  return false;
}

void add_key_option(CLI::App* command, std::string& key) {
  command->add_option("--key", key, "Obfuscation key (default: this build's)");
}

int run_make(int argc, char** argv) {
  init_console();
  CLI::App app{"Creates, inspects, verifies, applies and restores Tessiver patch files.", "tessiver-make"};
  app.require_subcommand(1);
  // TESSIVER_VERSION is the project's version, set by the build.
  app.set_version_flag("--version", "tessiver-make " TESSIVER_VERSION, "Print the version and exit");
  // Wrong arguments print the error and the command's help, usage line
  // first. The error's text alone: the parser's names for its errors mean
  // nothing to a user.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return std::string(kProgram) + e.what() + "\n" + failed->help();
  });
  // Paths such as "/data/old" are paths, not options, on every platform.
  app.allow_windows_style_options(false);
  const std::string default_key(obfuscation_key());

  CreateOptions create;
  create.key = default_key;
  CLI::App* create_command = app.add_subcommand(
      "create",
      "Writes a patch that turns OLD into NEW. OLD and NEW are two files, or two folders compared file by "
      "file. A patch only overwrites bytes in place: files whose length differs, that are in one folder "
      "only, or that are symbolic links are refused.");
  create_command->add_option("OLD", create.old_path, "The file or folder as users have it")->required();
  create_command->add_option("NEW", create.new_path, "The file or folder as it should become")->required();
  create_command->add_option("-o,--output", create.out_path, "The patch file to write")->required();
  create_command->add_option("--version", create.version, "The patch's version text");
  create_command->add_option("--url", create.url,
                             "Base URL of the online check (its /version.txt is fetched)");
  create_command->add_option("--notes", create.notes_path, "A file holding the release notes");
  add_key_option(create_command, create.key);
  create_command->add_option("--sign", create.sign_key_path,
                             "Sign the patch with this private key (NAME.key)");
  create_command->add_option("--reverse", create.reverse_path,
                             "Also write the patch that turns NEW back into OLD");
  create_command->add_option("--name", create.name,
                             "Target name when OLD and NEW are files (default: OLD's name)");
  long long max_chunks = static_cast<long long>(create.diff.max_chunks);
  long long merge_gap = static_cast<long long>(create.diff.merge_gap);
  create_command
      ->add_option("--max-chunks", max_chunks, "Most chunks per file; the smallest gaps merge beyond it")
      ->capture_default_str();
  create_command
      ->add_option("--merge-gap", merge_gap,
                   "Unchanged bytes carried inside one chunk rather than starting another")
      ->capture_default_str();
  create_command->add_flag("--json", create.json, "Print what was written as JSON");

  PatchOptions inspect, verify;
  ApplyOptions apply, restore;
  for (PatchOptions* options : std::initializer_list<PatchOptions*>{&inspect, &verify, &apply, &restore}) {
    options->key = default_key;
  }
  std::string trusted_path;
  CLI::App* inspect_command = app.add_subcommand("inspect", "Shows a patch file's header and entries.");
  add_patch_options(inspect_command, inspect, false);
  add_key_option(inspect_command, inspect.key);
  inspect_command->add_option("--trusted", trusted_path,
                              "Check the signature against the public keys of this file (NAME.pub) in "
                              "place of this build's");

  CLI::App* verify_command = app.add_subcommand(
      "verify",
      "Tells, without touching anything, what Apply Patch would find for each entry: ready, already applied, "
      "mismatch, missing, unsafe path or does not fit. Exits with 0 only when every entry is ready.");
  add_patch_options(verify_command, verify, true);
  add_key_option(verify_command, verify.key);
  verify_command->add_option("--trusted", trusted_path,
                             "Require a signature by one of the public keys of this file (NAME.pub) in "
                             "place of this build's");

  CLI::App* apply_command = app.add_subcommand(
      "apply",
      "Applies the patch to the files in DIR as the menu's Apply Patch does, without the menu. Prints each "
      "entry's status; exits with 0 when every entry is applied or already applied, 3 when one was refused "
      "before anything was written (mismatch, missing, unsafe path, does not fit, cannot be read), 1 when "
      "the patch file is unusable or writing an entry failed.");
  add_patch_options(apply_command, apply, true);
  apply_command->add_flag("--all-or-nothing", apply.all_or_nothing,
                          "Apply nothing unless every entry is ready; undo this run's entries if a later "
                          "one fails");
  add_key_option(apply_command, apply.key);

  CLI::App* restore_command = app.add_subcommand(
      "restore",
      "Undoes an applied patch: each NAME.bak that holds the file the patch was made for takes NAME's place. "
      "Exit codes as for apply.");
  add_patch_options(restore_command, restore, true);
  add_key_option(restore_command, restore.key);

  std::string key_name;
  CLI::App* keygen_command = app.add_subcommand(
      "keygen",
      "Makes an ECDSA P-256 key pair for signing patches: NAME.key, the private key, readable by "
      "its owner alone, and NAME.pub, the public key that a trusting build embeds.");
  keygen_command->add_option("-o,--output", key_name, "NAME of the two files")->required();

  std::string sign_path, sign_key;
  CLI::App* sign_command = app.add_subcommand(
      "sign", "Signs a patch file in place, adding its signature trailer or replacing the one it has.");
  sign_command->add_option("PATCH", sign_path, "The patch file")->required();
  sign_command->add_option("--key", sign_key, "The private key (NAME.key)")->required();

  // The arguments as UTF-8, in the reversed order that parse() takes.
  std::vector<std::string> args = command_line(argc, argv);
  args.erase(args.begin());
  const bool json = asks_for_json(args);
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
    for (const std::string* key : {&create.key, &inspect.key, &verify.key, &apply.key, &restore.key}) {
      if (key->empty()) throw CLI::ValidationError("--key", "the key must not be empty");
    }
    if (max_chunks < 1) throw CLI::ValidationError("--max-chunks", "must be at least 1");
    if (merge_gap < 0) throw CLI::ValidationError("--merge-gap", "must not be negative");
    create.diff.max_chunks = static_cast<std::size_t>(max_chunks);
    create.diff.merge_gap = static_cast<std::uint64_t>(merge_gap);
    if (!create.name.empty()) {
      if (const Status safe = check_target_name(create.name); !safe.ok()) {
        throw CLI::ValidationError("--name", safe.message());
      }
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    if (json) write_error_json(std::cout, kExitUsage, e.what());
    return kExitUsage;
  }

  if (*create_command) {
    create.show_progress = is_terminal(StdStream::err);
    return create_patch(create, std::cout, std::cerr);
  }
  if (*keygen_command) return make_keys(key_name, std::cout, std::cerr);
  if (*sign_command) return sign_patch(sign_path, sign_key, std::cout, std::cerr);
  FileSystem& file_system = system_file_system();
  if (*apply_command) {
    return apply_patch(apply, file_system, is_terminal(StdStream::err) ? &std::cerr : nullptr, std::cout,
                       std::cerr);
  }
  if (*restore_command) return restore_patch(restore, file_system, std::cout, std::cerr);
  Trust trust = build_trust();
  if (!trusted_path.empty()) {
    if (const Status read = read_trust_file(trusted_path, &trust); !read.ok()) {
      return report_error(json, kExitUsage, read.message(), std::cout, std::cerr);
    }
  }
  if (*inspect_command) return inspect_patch(inspect, std::cout, std::cerr, trust);
  return verify_patch(verify, file_system, std::cout, std::cerr, trust);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int code = run_make(argc, argv);
    // A report that did not reach its reader is no success.
    if (!std::cout.flush()) {
      std::cerr << "tessiver-make: standard output could not be written" << std::endl;
      return code == 0 ? 1 : code;
    }
    return code;
  } catch (const std::exception& e) {
    // "--json" is ASCII, the same in every code page of the arguments.
    return report_error(asks_for_json({argv + std::min(argc, 1), argv + argc}), 1, e.what(), std::cout,
                        std::cerr);
  }
}
