/*
 * Turns the command line into one opened patch and hands it to the menu. The patch comes from the
 * single argument, else from what the program itself carries, else from the current folder.
 * Whatever the source, it then passes the same gates in order: opened, trusted, undamaged. Only
 * after these are its version and notes printed and ownership passed to the handle the menu works
 * on. A failed gate ends the run with exit code 1.
 */
#include "app/app.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <utility>

#include "lib/client.h"
#include "platform/bytes.h"
#include "platform/console.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace {

constexpr const char* kHelp =
    "Usage: tessiver [PATCH]\n"
    "Applies the patch file PATCH to the files it names in the current folder,\n"
    "from a menu read on standard input: 1 applies the patch, 2 checks online for\n"
    "an update, 3 exits. Without PATCH, a self-applying program (made by\n"
    "tessiver-make bundle) applies the patch it carries, and otherwise the first\n"
    "file whose name ends in .patch in the current folder is used. A file named\n"
    "--help or --version is reached as ./--help or ./--version. See tessiver(1).\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit";

}  // namespace

// The last dot decides and case counts: "a.patch" passes, while "a.patch.bak" yields ".bak" and
// fails. A bare ".patch" has its dot at 0 and is refused as a name without a stem.
bool has_patch_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot) == ".patch";
}

// Takes the first match in directory order, which the standard leaves unspecified, so with several
// patches the choice may vary. Subfolders are not searched, and a folder that can't be read gives
// nullopt.
std::optional<std::string> select_patch_file() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(".", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::u8string name, found;
    try {
      name = path.filename().u8string();
      // Keeps the "./" of the iterated folder, as in "./fix.patch", while the extension test sees
      // only "fix.patch".
      found = path.u8string();
    } catch (const std::exception&) {
      continue;  // a wide name with no exact UTF-8 form
    }
    if (!has_patch_extension(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()))) {
      continue;
    }
    std::error_code status_error;
    // Status follows symbolic links, so a link to a regular file counts. On an error the type is
    // not regular and the entry is skipped without throwing.
    if (!fs::is_regular_file(fs::status(path, status_error))) continue;
    std::string result(reinterpret_cast<const char*>(found.data()), found.size());
    std::cout << "Auto-detected patch file: " << shown_text(result, std::cout) << std::endl;
    return result;
  }
  return std::nullopt;
}

int run_program(int argc, char** argv) { return run_program(argc, argv, build_trust()); }

int run_program(int argc, char** argv, const Trust& trust) {
  init_console();
  const std::vector<std::string> args = command_line(argc, argv);
  std::string path;
  std::optional<OpenPatch> patch;
  if (args.size() == 2) {
    path = args[1];
    // A file of that name is the patch, as any other argument is.
    std::error_code ec;
    // If the existence check itself fails it returns false, so the word is then taken as the
    // option.
    if ((path == "--help" || path == "--version") && !std::filesystem::exists(path_from_bytes(path), ec)) {
      // TESSIVER_VERSION is the project's version, set by the build.
      std::cout << (path == "--version" ? "tessiver " TESSIVER_VERSION : kHelp) << std::endl;
      return 0;
    }
  } else if (!open_own_patch(trust, &patch)) {
    return 1;
  } else if (!patch) {
    std::optional<std::string> found = select_patch_file();
    if (!found) {
      std::cout << "Usage: Tessiver <patch_file>" << std::endl;
      return 1;
    }
    path = *found;
  }

  // A trusting build checks a private copy, so that what it shows and
  // applies is what it checked.
  Status copied;
  // Already filled when the program carries its own patch; path is then empty and must not be
  // opened.
  if (!patch) {
    patch = trust.required ? open_patch_copy(path, obfuscation_key(), system_file_system(), &copied)
                           : open_patch(path, obfuscation_key());
  }
  if (!patch) {
    std::cerr << "Could not open patch file." << std::endl;
    return 1;
  }
  // Trust is settled before the stream error is reported or header text is shown, so an untrusted
  // patch gets only this message.
  if (!is_trusted(*patch, trust)) {
    std::cerr << kNotTrustedMessage << std::endl;
    return 1;
  }
  if (patch->stream.failed()) {
    std::cerr << damaged_patch_message(patch->stream.error()) << std::endl;
    return 1;
  }

  std::cout << "Patch version: " << shown_text(patch->header.version, std::cout) << std::endl;
  if (!patch->header.whats_new.empty()) {
    std::cout << "What's new:\n" << shown_text(patch->header.whats_new, std::cout, true) << std::endl;
  }
  // The header must not be read from patch after this move. The handle closes the patch on return,
  // once the menu has finished.
  const std::unique_ptr<tsv_patch, void (*)(tsv_patch*)> handle(adopt_patch(std::move(*patch)),
                                                                tsv_patch_close);
  return run_menu(handle.get()) == Console::kept ? 0 : 1;
}

}  // namespace tessiver
