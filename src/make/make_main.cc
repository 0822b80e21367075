// tessiver-make: the command line of the patch maker.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "app/console.h"

#include "make/maker.h"
#include "make/terminal.h"

namespace {

using namespace tessiver;

int run_make(int argc, char** argv) {
  CLI::App app{"Creates, inspects and verifies Tessiver patch files.", "tessiver-make"};
  app.require_subcommand(1);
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
  create_command->add_option("--reverse", create.reverse_path,
                             "Also write the patch that turns NEW back into OLD");
  create_command->add_option("--name", create.name,
                             "Target name when OLD and NEW are files (default: OLD's name)");
  create_command
      ->add_option("--max-chunks", create.diff.max_chunks,
                   "Most chunks per file; the smallest gaps merge beyond it")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  create_command
      ->add_option("--merge-gap", create.diff.merge_gap,
                   "Unchanged bytes carried inside one chunk rather than starting another")
      ->capture_default_str();

  std::string patch_path, key = default_key, dir;
  bool json = false;
  CLI::App* inspect_command = app.add_subcommand("inspect", "Shows a patch file's header and entries.");
  inspect_command->add_option("PATCH", patch_path, "The patch file")->required();
  inspect_command->add_flag("--json", json, "Print JSON");
  inspect_command->add_option("--key", key, "Obfuscation key (default: this build's)");

  CLI::App* verify_command = app.add_subcommand(
      "verify",
      "Tells, without touching anything, what Apply Patch would find for each entry: ready, already applied, "
      "mismatch, missing, unsafe path or does not fit. Exits with 0 only when every entry is ready.");
  verify_command->add_option("PATCH", patch_path, "The patch file")->required();
  verify_command->add_option("--dir", dir, "The folder holding the targets (default: the current one)");
  verify_command->add_flag("--json", json, "Print JSON");
  verify_command->add_option("--key", key, "Obfuscation key (default: this build's)");

  try {
    // The arguments as UTF-8, in the reversed order that parse() takes.
    std::vector<std::string> args = command_line(argc, argv);
    args.erase(args.begin());
    std::reverse(args.begin(), args.end());
    app.parse(args);
    if (create.key.empty() || key.empty()) throw CLI::ValidationError("--key", "the key must not be empty");
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  if (*create_command) {
    create.show_progress = stderr_is_terminal();
    return create_patch(create, std::cout, std::cerr);
  }
  if (*inspect_command) return inspect_patch(patch_path, key, json, std::cout, std::cerr);
  return verify_patch(patch_path, dir, key, json, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_make(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tessiver-make: " << e.what() << std::endl;
    return 1;
  }
}
