// tessiver-make: the command line of the patch maker.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "platform/console.h"

#include "make/commands.h"
#include "make/maker.h"
#include "platform/file_system.h"
#include "platform/program_file.h"
#include "platform/shown_text.h"
#include "platform/signal_cleanup.h"

namespace {

using namespace tessiver;

constexpr std::size_t kHelpColumns = 80;
// The column where descriptions begin. CLI11 gets it as the width of its name column and make_help
// indents continued lines by it, so both must use this one value for wrapped text to line up under
// its description.
constexpr std::size_t kNameColumns = 28;

// CLI11's help with every line longer than the terminal's 80 columns broken
// at spaces; an option's or a command's description goes on in its column.
class WrappingFormatter : public CLI::Formatter {
 public:
  WrappingFormatter() { column_width(kNameColumns); }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::istringstream lines(CLI::Formatter::make_help(app, std::move(name), mode));
    std::string wrapped, line;
    while (std::getline(lines, line)) {
      // Rows of options and commands start with two spaces and go on in the description column;
      // other text goes on at column 0. The exit code footers start their rows with two spaces
      // too, so one beyond 80 columns would be continued in column 28: they are broken by hand to
      // stay shorter.
      const std::size_t indent = line.starts_with("  ") ? kNameColumns : 0;
      while (line.size() > kHelpColumns) {
        // The last space at index 80 or before, so what is cut off holds at most 80 characters. A
        // 100-character option row with that space at 70 is cut to 70 characters; the 29 after the
        // space get 28 spaces in front, and the new line of 57 ends the loop.
        const std::size_t space = line.rfind(' ', kHelpColumns);
        // A word too long for the column is left whole. The test against `indent` also ends the
        // loop: on a continued line the last space may belong to the indent, and cutting there
        // would rebuild the same line without end.
        if (space == std::string::npos || space <= indent) break;
        wrapped += line.substr(0, space) + "\n";
        line = std::string(indent, ' ') + line.substr(line.find_first_not_of(' ', space));
      }
      wrapped += line + "\n";
    }
    return wrapped;
  }
};

// The exit codes in every command's help; docs/patch-maker.md has the same.
constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  done: every entry applied or already applied (restore: restored or\n"
    "     already restored); verify: ready to apply\n"
    "  1  the patch cannot be read, is damaged, is not signed by a trusted key,\n"
    "     or writing failed or was rolled back (apply undoes its entries first;\n"
    "     the report tells how that went)\n"
    "  2  wrong arguments\n"
    "  3  refused before anything was written; verify: not applicable\n"
    "  4  some entries done, others refused (apply --partial, restore)\n"
    "  5  verify: every entry is already applied";

// The exit codes in the help of the commands that write a file of their own:
// create, keygen and sign.
constexpr const char* kWritingExitCodes =
    "Exit codes:\n"
    "  0  written\n"
    "  1  an input cannot be read or is refused, or the output cannot be written\n"
    "     (the error says which)\n"
    "  2  wrong arguments";

// The exit codes in forget's help.
constexpr const char* kForgetExitCodes =
    "Exit codes:\n"
    "  0  every backup whose target holds the patch's result is removed, and no\n"
    "     other backup was found\n"
    "  1  the patch cannot be read, is damaged, is not signed by a trusted key,\n"
    "     or a backup could not be read or removed\n"
    "  2  wrong arguments\n"
    "  3  backups kept (their targets do not hold the patch's result), none removed\n"
    "  4  some backups removed, others kept";

// The commands, as an unknown word is told them.
constexpr const char* kCommands = "create, inspect, verify, apply, restore, forget, keygen, sign, bundle";

// -q and -v: `quiet` drops the report (and what `also_quiet` names),
// `verbose` says more in it.
void add_verbosity(CLI::App* command, bool& quiet, bool* verbose, const std::string& also_quiet = "") {
  CLI::Option* q = command->add_flag(
      "-q,--quiet", quiet, "Print no report" + also_quiet + ", only errors: the exit code tells the outcome");
  // Commands without a longer report pass null and get no -v. CLI11 makes an exclusion hold both
  // ways, so -q with -v is a usage error in either order.
  if (verbose) {
    command->add_flag("-v,--verbose", *verbose, "Say more: each entry's reason, each chunk, each file")
        ->excludes(q);
  }
}

// The arguments of every command that reads a patch: PATCH, then --dir where
// it works on targets, then --json.
void add_patch_options(CLI::App* command, PatchOptions& options, bool with_dir) {
  command->add_option("PATCH", options.patch_path, "The patch file; - reads it from standard input")
      ->required();
  if (with_dir) {
    command->add_option("--dir", options.dir, "The folder holding the targets (default: the current one)");
  }
  command->add_flag("--json", options.json, "Print JSON");
}

// Whether `args` (without the program's name) ask for JSON: errors that
// come before a command has its options are then JSON too.
bool asks_for_json(const std::vector<std::string>& args) {
  // Looks at the raw words in the order typed, before the parser has run, and stops at `--`, after
  // which words are positional. A `--json` that is the value of another option counts as well,
  // which changes only the form in which run_make and main show an error.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--json") return true;
  }
  return false;
}

// CLI11 leaves the variable alone when the option is absent, so the caller must have put the
// default key in `key` beforehand.
void add_key_option(CLI::App* command, std::string& key) {
  command->add_option("--key", key, "Obfuscation key (default: this build's)");
}

void add_trusted_option(CLI::App* command, std::vector<std::string>& paths) {
  command->add_option("--trusted", paths,
                      "Require a signature by one of the public keys in this file (NAME.pub), or of "
                      "this build; may be given more than once");
}

// --for and --program of the commands that write a self-applying program,
// given only with `output` when that is an option.
void add_bundle_options(CLI::App* command, BundleOptions& options, std::string& system,
                        CLI::Option* output = nullptr) {
  CLI::Option* for_system =
      command->add_option("--for", system, "The system the program runs on (default: this one)")
          ->check(CLI::IsMember({"linux", "windows"}));
  CLI::Option* program =
      command->add_option("--program", options.program_path,
                          "The tessiver program to carry the patch (default: tessiver, or for Windows "
                          "tessiver.exe, in this program's folder)");
  // With `needs`, CLI11 refuses --for or --program when --self-applying was not given. The bundle
  // command passes no `output`, because its -o is required anyway.
  if (output != nullptr) {
    for_system->needs(output);
    program->needs(output);
  }
}

// Declares the commands with their options, parses, checks what the parser cannot, then runs the
// one command chosen. The option variables are locals bound by reference: they hold defaults
// before the parse and typed values after it, and must stay in place until app.parse() returns.
// The checks after the parse throw the parser's own error type, so wrong arguments come out in one
// form wherever they are found. The result is the process's exit code.
int run_make(int argc, char** argv) {
  init_console();
  CLI::App app{
      "Creates, inspects, verifies, applies and restores Tessiver patch files, and forgets their backups.",
      "tessiver-make"};
  // Exactly one command must be given, which lets commands share variables such as `quiet` and
  // `trusted_paths`. A CLI11 subcommand copies the formatter, footer, failure message and Windows
  // option setting from its parent when it is added, so these calls have to stay ahead of the
  // first add_subcommand().
  app.require_subcommand(1);
  app.formatter(std::make_shared<WrappingFormatter>());
  app.footer(kExitCodes);
  // TESSIVER_VERSION is the project's version, set by the build.
  app.set_version_flag("--version", "tessiver-make " TESSIVER_VERSION, "Print the version and exit");
  // Wrong arguments print the error and the command's help, usage line
  // first. The error's text alone: the parser's names for its errors mean
  // nothing to a user.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    // help() of the root passes on to the command that was parsed, so a mistake in create's
    // arguments shows create's help; when no command was reached, it is the program's.
    return std::string(kProgram) + e.what() + "\n" + failed->help();
  });
  // Paths such as "/data/old" are paths, not options, on every platform.
  app.allow_windows_style_options(false);
  // Put into the key options before the parse, so that leaving out --key keeps it. The --key of
  // sign names a private key file and gets no default.
  const std::string default_key(obfuscation_key());

  CreateOptions create;
  create.key = default_key;
  CLI::App* create_command = app.add_subcommand(
      "create",
      "Writes a patch that turns OLD into NEW. OLD and NEW are two files, or two folders compared file by "
      "file. A classic patch only overwrites bytes in place; a delta patch also changes lengths, adds, "
      "removes and moves files, makes and removes empty folders and links that stay inside, and sets "
      "permission bits. By default the smaller of the two is written, classic when it is no larger.");
  create_command->add_option("OLD", create.old_path, "The file or folder as users have it")->required();
  create_command->add_option("NEW", create.new_path, "The file or folder as it should become")->required();
  create_command->add_option("-o,--output", create.out_path,
                             "The patch file to write; - writes it to standard output");
  CLI::Option* self_applying = create_command->add_option(
      "--self-applying", create.bundle.out_path,
      "Also (or, without -o, only) write the patch into a self-applying program here; for Windows, .exe is "
      "added unless it ends so");
  // Held as text so that the parser can check it against the allowed names; it becomes the
  // `windows` flag after the parse.
  std::string create_system = program_system();
  add_bundle_options(create_command, create.bundle, create_system, self_applying);
  // create's own --version, a text stored in the patch. The program's version flag belongs to the
  // root command, so the two do not collide.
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
  std::string format = "auto";
  create_command
      ->add_option("--format", format,
                   "auto: the smaller patch; classic: bytes in place only; delta: always a delta section")
      ->check(CLI::IsMember({"auto", "classic", "delta"}))
      ->capture_default_str();
  create_command
      ->add_option("--delta-format", create.delta_format,
                   "Layout of a delta patch: 3 is read in one pass and applies while it downloads; 2 is "
                   "the seekable one that earlier releases read")
      ->check(CLI::IsMember({2, 3}))
      ->capture_default_str();
  // allow_extra_args(false) makes each --exclude take one glob. CLI11 would otherwise let an
  // option backed by a vector go on taking the words that follow it.
  create_command
      ->add_option("--exclude", create.excludes,
                   "Leave out the paths that match this glob, and what a matching folder holds; "
                   "repeatable")
      ->allow_extra_args(false);
  // Signed while they are parsed, so that -1 reaches the range checks further down as -1 and is
  // refused with a clear message instead of turning into a huge unsigned count. They are cast back
  // to the option types only after those checks.
  long long max_chunks = static_cast<long long>(create.diff.max_chunks);
  long long merge_gap = static_cast<long long>(create.diff.merge_gap);
  create_command
      ->add_option("--max-chunks", max_chunks, "Most chunks per file; the smallest gaps merge beyond it")
      ->capture_default_str();
  create_command
      ->add_option("--merge-gap", merge_gap,
                   "Unchanged bytes carried inside one chunk rather than starting another")
      ->capture_default_str();
  // CLI11 puts a later transform in front of earlier ones, so the check written second sees the
  // raw text and AsSizeValue converts it afterwards. With `false`, k, m and g count in steps of
  // 1024: 64M becomes 67108864 and 2G becomes 2147483648.
  create_command
      ->add_option("--memory", create.memory,
                   "The most memory one file's delta may take (64M, 2G...); a file whose delta does not fit "
                   "is carried whole (default: a quarter of the machine's memory)")
      ->transform(CLI::AsSizeValue(false))
      ->transform(CLI::Validator(
          [](std::string& value) {
            // The size reader wraps a negative number round to a huge one,
            // and reads one beyond 2^64 - 1 as 2^64 - 1.
            if (value.find('-') != std::string::npos) return std::string("a size is never negative");
            const std::size_t digits = value.find_first_of("0123456789");
            // Text without a digit is passed on for the size reader to refuse.
            if (digits == std::string::npos) return std::string();
            const std::string number =
                value.substr(digits, value.find_first_not_of("0123456789", digits) - digits);
            std::uint64_t size = 0;
            // The text holds digits alone, so from_chars can fail only by overflow:
            // 18446744073709551615 passes and 18446744073709551616 is refused.
            const bool fits =
                std::from_chars(number.data(), number.data() + number.size(), size).ec == std::errc();
            return fits ? std::string() : "a size is at most 2^64 - 1 bytes";
          },
          ""));
  create_command->add_option("--threads", create.threads,
                             "Threads that match deltas (default: every core this process may use); the "
                             "patch is the same for any number");
  add_verbosity(create_command, create.quiet, &create.verbose,
                " and no progress line (shown on a terminal when a delta patch takes more than a second)");
  create_command->add_flag("--json", create.json, "Print what was written as JSON");
  create_command->footer(kWritingExitCodes);

  PatchOptions inspect, verify;
  ApplyOptions apply, restore;
  // The list's type is written out because braces holding pointers to both PatchOptions and
  // ApplyOptions would not deduce one type.
  for (PatchOptions* options : std::initializer_list<PatchOptions*>{&inspect, &verify, &apply, &restore}) {
    options->key = default_key;
  }
  // Shared by the commands below, since one run parses a single command. create keeps a flag of
  // its own and does not use this one.
  bool quiet = false;
  std::vector<std::string> trusted_paths;
  CLI::App* inspect_command =
      app.add_subcommand("inspect", "Shows a patch file's header, entries and operations.");
  add_patch_options(inspect_command, inspect, false);
  add_key_option(inspect_command, inspect.key);
  add_trusted_option(inspect_command, trusted_paths);
  add_verbosity(inspect_command, quiet, &inspect.verbose);

  CLI::App* verify_command = app.add_subcommand(
      "verify",
      "Tells, without touching anything, what Apply Patch would find for each entry: ready, already applied, "
      "mismatch, missing, unsafe path or does not fit. Exits with 0 when apply would succeed, 5 when every "
      "entry is already applied, 3 when one would be refused.");
  add_patch_options(verify_command, verify, true);
  add_key_option(verify_command, verify.key);
  add_trusted_option(verify_command, trusted_paths);
  verify_command->footer(kExitCodes);
  add_verbosity(verify_command, quiet, &verify.verbose);

  CLI::App* apply_command = app.add_subcommand(
      "apply",
      "Applies the patch to the files in DIR as the menu's Apply Patch does, without the menu, and prints "
      "each entry's status. All or nothing: unless every entry is ready or already applied, nothing is "
      "written (exit code 3), and should writing one fail, the entries this run applied are put back "
      "(exit code 1).");
  add_patch_options(apply_command, apply, true);
  CLI::Option* partial = apply_command->add_flag(
      "--partial", apply.partial,
      "Apply every entry that is ready and skip the others (exit code 4 when some were skipped); a failure "
      "leaves the entries before it applied");
  // Decides nothing by itself: apply.partial alone selects the behaviour. The flag can be given to
  // spell out the default, and together with --partial it is a usage error.
  bool all_or_nothing = false;
  apply_command->add_flag("--all-or-nothing", all_or_nothing, "The default: apply every entry or none")
      ->excludes(partial);
  add_key_option(apply_command, apply.key);
  add_trusted_option(apply_command, trusted_paths);
  apply_command->footer(kExitCodes);
  add_verbosity(apply_command, quiet, &apply.verbose);

  CLI::App* restore_command = app.add_subcommand(
      "restore",
      "Undoes an applied patch: each NAME.bak that holds the file the patch was made for takes NAME's place. "
      "With no NAME.bak, a NAME that the patch was made for is already restored. Each entry is restored on "
      "its own.");
  add_patch_options(restore_command, restore, true);
  add_key_option(restore_command, restore.key);
  add_trusted_option(restore_command, trusted_paths);
  restore_command->footer(kExitCodes);
  add_verbosity(restore_command, quiet, &restore.verbose);

  // Declared apart from the options above and not in their loop, so its default key has to be set
  // here.
  ApplyOptions forget;
  forget.key = default_key;
  CLI::App* forget_command = app.add_subcommand(
      "forget",
      "Removes the backups that applying the patch left in DIR, once the update is kept: for each entry and "
      "operation, NAME.bak goes when it holds the file the patch was made for and NAME holds the patch's "
      "result (for a remove, NAME no longer holds the removed file), and FOLDER.bak goes when a run of the "
      "patch made it and it holds nothing else. Each is reported removed, kept or none. Restore can no "
      "longer put back what was removed.");
  add_patch_options(forget_command, forget, true);
  add_key_option(forget_command, forget.key);
  add_trusted_option(forget_command, trusted_paths);
  forget_command->footer(kForgetExitCodes);
  add_verbosity(forget_command, quiet, nullptr);

  std::string key_name;
  CLI::App* keygen_command = app.add_subcommand(
      "keygen",
      "Makes an ECDSA P-256 key pair for signing patches: NAME.key, the private key, readable by "
      "its owner alone, and NAME.pub, the public key that a trusting build embeds.");
  keygen_command->add_option("-o,--output", key_name, "NAME of the two files")->required();
  add_verbosity(keygen_command, quiet, nullptr);
  keygen_command->footer(kWritingExitCodes);

  std::string sign_path, sign_key;
  CLI::App* sign_command = app.add_subcommand(
      "sign", "Signs a patch file in place, adding its signature trailer or replacing the one it has.");
  sign_command->add_option("PATCH", sign_path, "The patch file")->required();
  sign_command->add_option("--key", sign_key, "The private key (NAME.key)")->required();
  add_verbosity(sign_command, quiet, nullptr);
  sign_command->footer(kWritingExitCodes);

  BundleOptions bundle;
  std::string bundle_patch_path, bundle_system = program_system(), bundle_key = default_key;
  CLI::App* bundle_command = app.add_subcommand(
      "bundle",
      "Writes one program that users run to apply PATCH: the tessiver program with the patch appended. "
      "Run with no argument in the folder to update, it shows the patch's menu.");
  bundle_command->add_option("PATCH", bundle_patch_path, "The patch file")->required();
  bundle_command
      ->add_option("-o,--output", bundle.out_path,
                   "The program to write; for Windows, .exe is added unless it ends so")
      ->required();
  add_bundle_options(bundle_command, bundle, bundle_system);
  add_key_option(bundle_command, bundle_key);
  add_verbosity(bundle_command, quiet, nullptr);
  bundle_command->footer(kWritingExitCodes);

  // The arguments as UTF-8, in the reversed order that parse() takes.
  std::vector<std::string> args = command_line(argc, argv);
  args.erase(args.begin());
  // Asked before the reversal and the parse: the stop at `--` depends on the typed order, and
  // app.parse() takes words off this vector.
  const bool json = asks_for_json(args);
  std::reverse(args.begin(), args.end());
  // One try covers the parse and the checks after it, so that a ValidationError thrown by hand is
  // printed with the command's help like one of the parser's.
  try {
    // A first word that is no option and no command is named, with the
    // commands, before the help.
    if (!args.empty() && !args.back().starts_with("-") &&
        app.get_subcommands([&](const CLI::App* command) { return command->check_name(args.back()); })
            .empty()) {
      // args.back() is the first word typed, as the vector is reversed. The JSON report gets that
      // word as it is; the text form passes it through shown_text first.
      const std::string unknown = "unknown command \"" + args.back() + "\"; the commands are " + kCommands;
      if (json) return report_error(json, kExitUsage, unknown, std::cout, std::cerr);
      std::cerr << "tessiver-make: "
                << "unknown command \"" << shown_text(args.back(), std::cerr) << "\"; the commands are "
                << kCommands << "\n"
                << app.help() << std::flush;
      return kExitUsage;
    }
    app.parse(args);
    if (*sign_command && sign_path == "-") {
      throw CLI::ValidationError("PATCH", "sign works in place: give a file, not standard input");
    }
    if (*bundle_command && bundle_patch_path == "-") {
      throw CLI::ValidationError("PATCH", "bundle reads a patch file: give a file, not standard input");
    }
    // -o is not marked required, because --self-applying alone is enough; that at least one of the
    // two is there has to be checked here.
    if (*create_command && create.out_path.empty() && create.bundle.out_path.empty()) {
      throw CLI::ValidationError("--output", "give the patch file to write, --self-applying OUT, or both");
    }
    if (!create.bundle.out_path.empty() && create.out_path == "-") {
      throw CLI::ValidationError("--self-applying", "the patch must go to a file, not standard output");
    }
    create.bundle.windows = create_system == "windows";
    bundle.windows = bundle_system == "windows";
    for (const std::string* key :
         {&create.key, &inspect.key, &verify.key, &apply.key, &restore.key, &forget.key, &bundle_key}) {
      if (key->empty()) throw CLI::ValidationError("--key", "the key must not be empty");
    }
    if (max_chunks < 1) throw CLI::ValidationError("--max-chunks", "must be at least 1");
    if (merge_gap < 0) throw CLI::ValidationError("--merge-gap", "must not be negative");
    create.format = format == "classic" ? PatchFormat::classic
                    : format == "delta" ? PatchFormat::delta
                                        : PatchFormat::automatic;
    create.diff.max_chunks = static_cast<std::size_t>(max_chunks);
    create.diff.merge_gap = static_cast<std::uint64_t>(merge_gap);
    // An empty name means that the target is named after OLD, so only a given one is checked.
    if (!create.name.empty()) {
      if (const Status safe = check_target_name(create.name); !safe.ok()) {
        throw CLI::ValidationError("--name", safe.message());
      }
    }
  } catch (const CLI::CallForHelp& e) {
    // CLI11 throws help and version requests as kinds of ParseError, so their handlers must come
    // before the general one, or `--help` would end with the usage code. exit() prints the text
    // and returns 0 for both.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Prints the error and the help through failure_message. The parser's own code for the error
    // is dropped in favour of kExitUsage, so callers see one code for wrong arguments.
    app.exit(e);
    if (json) write_error_json(std::cout, kExitUsage, e.what());
    return kExitUsage;
  }

  // A command tests true once the parser has met it. create leaves here, ahead of the shared quiet
  // stream and the trusted keys, which it does not use.
  if (*create_command) {
    create.show_progress = is_terminal(StdStream::err) && !create.quiet;
    if (create.out_path == "-" || create.reverse_path == "-") use_bytes(ByteStream::out);
    return create_patch(create, std::cout, std::cerr);
  }
  // Quiet: the report goes nowhere.
  std::ofstream nowhere;
  // `nowhere` was not opened, so what is written to it fails and is dropped; errors still go to
  // std::cerr. The cast gives both branches one type.
  std::ostream& out = quiet ? static_cast<std::ostream&>(nowhere) : std::cout;
  if (*keygen_command) return make_keys(key_name, out, std::cerr);
  if (*sign_command) return sign_patch(sign_path, sign_key, out, std::cerr);
  if (*bundle_command) return bundle_patch(bundle, bundle_patch_path, bundle_key, out, std::cerr);
  // The keys given are trusted together with this build's.
  Trust trust = build_trust();
  // Keys from several files add up in one Trust. A file that cannot be read ends the run as a
  // wrong argument, before the patch is opened.
  for (const std::string& path : trusted_paths) {
    if (const Status read = read_trust_file(path, &trust); !read.ok()) {
      return report_error(json, kExitUsage, read.message(), std::cout, std::cerr);
    }
  }
  for (const PatchOptions* options :
       std::initializer_list<PatchOptions*>{&inspect, &verify, &apply, &restore, &forget}) {
    if (options->patch_path == "-") use_bytes(ByteStream::in);
  }
  FileSystem& file_system = system_file_system();
  if (*apply_command) {
    apply.trust = trust;
    // Progress goes to standard error, and only when that is a terminal and -q is absent, so a
    // report piped from standard output stays free of it. Null means no progress.
    return apply_patch(apply, file_system, is_terminal(StdStream::err) && !quiet ? &std::cerr : nullptr, out,
                       std::cerr);
  }
  if (*restore_command) {
    restore.trust = trust;
    return restore_patch(restore, file_system, out, std::cerr);
  }
  if (*forget_command) {
    forget.trust = trust;
    return forget_patch(forget, file_system, out, std::cerr);
  }
  if (*inspect_command) return inspect_patch(inspect, out, std::cerr, trust);
  // What is left is verify: the parser let exactly one command through and the others have
  // returned.
  return verify_patch(verify, file_system, out, std::cerr, trust);
}

}  // namespace

// Turns whatever escapes run_make into an exit code. An exception ends as an error report with
// code 1, as JSON when the raw arguments ask for it. They are read again from argv, because
// run_make's vector is gone by then, and std::min keeps the range valid when argc is 0.
int main(int argc, char** argv) {
  install_signal_cleanup();
  try {
    const int code = run_make(argc, argv);
    // A report that did not reach its reader is no success.
    if (!std::cout.flush()) {
      std::cerr << "tessiver-make: standard output could not be written" << std::endl;
      // A code the command already failed with is kept; only success becomes 1.
      return code == 0 ? 1 : code;
    }
    return code;
  } catch (const std::exception& e) {
    // "--json" is ASCII, the same in every code page of the arguments.
    return report_error(asks_for_json({argv + std::min(argc, 1), argv + argc}), 1, e.what(), std::cout,
                        std::cerr);
  }
}
