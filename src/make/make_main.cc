// tessiver-make: the command line of the patch maker.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "platform/console.h"

#include "make/maker.h"
#include "platform/file_system.h"
#include "platform/shown_text.h"

namespace {

using namespace tessiver;

int run_make(int argc, char** argv) {
  init_console();
  CLI::App app{"Creates, inspects, verifies, applies and restores Tessiver patch files.", "tessiver-make"};
  app.require_subcommand(1);
  // TESSIVER_VERSION is the project's version, set by the build.
  app.set_version_flag("--version", "tessiver-make " TESSIVER_VERSION, "Print the version and exit");
  // Wrong arguments print the error and the command's help, usage line first.
  app.failure_message(CLI::FailureMessage::help);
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
  create_command->add_option("--key", create.key, "Obfuscation key (default: this build's)");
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

  std::string patch_path, key = default_key, dir, trusted_path;
  bool json = false;
  CLI::App* inspect_command = app.add_subcommand("inspect", "Shows a patch file's header and entries.");
  inspect_command->add_option("PATCH", patch_path, "The patch file")->required();
  inspect_command->add_flag("--json", json, "Print JSON");
  inspect_command->add_option("--key", key, "Obfuscation key (default: this build's)");
  inspect_command->add_option("--trusted", trusted_path,
                              "Check the signature against the public keys of this file (NAME.pub) in "
                              "place of this build's");

  CLI::App* verify_command = app.add_subcommand(
      "verify",
      "Tells, without touching anything, what Apply Patch would find for each entry: ready, already applied, "
      "mismatch, missing, unsafe path or does not fit. Exits with 0 only when every entry is ready.");
  verify_command->add_option("PATCH", patch_path, "The patch file")->required();
  verify_command->add_option("--dir", dir, "The folder holding the targets (default: the current one)");
  verify_command->add_flag("--json", json, "Print JSON");
  verify_command->add_option("--key", key, "Obfuscation key (default: this build's)");
  verify_command->add_option("--trusted", trusted_path,
                             "Require a signature by one of the public keys of this file (NAME.pub) in "
                             "place of this build's");

  ApplyOptions apply;
  apply.key = default_key;
  CLI::App* apply_command = app.add_subcommand(
      "apply",
      "Applies the patch to the files in DIR as the menu's Apply Patch does, without the menu. Prints each "
      "entry's status; exits with 0 when every entry is applied or already applied, 3 when one was refused "
      "before anything was written (mismatch, missing, unsafe path, does not fit, cannot be read), 1 when "
      "the patch file is unusable or writing an entry failed.");
  apply_command->add_option("PATCH", apply.patch_path, "The patch file")->required();
  apply_command->add_option("--dir", apply.dir, "The folder holding the targets (default: the current one)");
  apply_command->add_flag("--json", apply.json, "Print JSON");
  apply_command->add_flag("--all-or-nothing", apply.all_or_nothing,
                          "Apply nothing unless every entry is ready; undo this run's entries if a later "
                          "one fails");
  apply_command->add_option("--key", apply.key, "Obfuscation key (default: this build's)");

  ApplyOptions restore;
  restore.key = default_key;
  CLI::App* restore_command = app.add_subcommand(
      "restore",
      "Undoes an applied patch: each NAME.bak that holds the file the patch was made for takes NAME's place. "
      "Exit codes as for apply.");
  restore_command->add_option("PATCH", restore.patch_path, "The patch file")->required();
  restore_command->add_option("--dir", restore.dir,
                              "The folder holding the targets (default: the current one)");
  restore_command->add_flag("--json", restore.json, "Print JSON");
  restore_command->add_option("--key", restore.key, "Obfuscation key (default: this build's)");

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

  try {
    // The arguments as UTF-8, in the reversed order that parse() takes.
    std::vector<std::string> args = command_line(argc, argv);
    args.erase(args.begin());
    std::reverse(args.begin(), args.end());
    app.parse(args);
    if (create.key.empty() || key.empty() || apply.key.empty() || restore.key.empty()) {
      throw CLI::ValidationError("--key", "the key must not be empty");
    }
    if (max_chunks < 1) throw CLI::ValidationError("--max-chunks", "must be at least 1");
    if (merge_gap < 0) throw CLI::ValidationError("--merge-gap", "must not be negative");
    create.diff.max_chunks = static_cast<std::size_t>(max_chunks);
    create.diff.merge_gap = static_cast<std::uint64_t>(merge_gap);
    if (!create.name.empty()) {
      if (std::string reason = unsafe_target_reason(create.name); !reason.empty()) {
        throw CLI::ValidationError("--name", reason);
      }
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  if (*create_command) {
    create.show_progress = is_terminal(StdStream::err);
    return create_patch(create, std::cout, std::cerr);
  }
  if (*keygen_command) return make_keys(key_name, std::cout, std::cerr);
  if (*sign_command) return sign_patch(sign_path, sign_key, std::cout, std::cerr);
  std::optional<Trust> trust = build_trust();
  if (!trusted_path.empty() && !(trust = read_trust_file(trusted_path, std::cerr))) return 2;
  if (*inspect_command) return inspect_patch(patch_path, key, json, std::cout, std::cerr, *trust);
  if (*apply_command)
    return apply_patch(apply, is_terminal(StdStream::err) ? &std::cerr : nullptr, std::cout, std::cerr);
  if (*restore_command) return restore_patch(restore, std::cout, std::cerr);
  return verify_patch(patch_path, dir, key, json, std::cout, std::cerr, *trust);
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
    std::cerr << "tessiver-make: " << e.what() << std::endl;
    return 1;
  }
}
