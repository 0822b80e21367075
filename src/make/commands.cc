// What the maker's commands share: opening a patch and the targets' folder,
// and writing JSON.
#include "make/commands.h"

#include <iostream>

namespace tessiver {

Status open_checked(const std::string& path, const std::string& key, std::optional<OpenPatch>* patch,
                    const Trust& trust) {
  Status copied;
  if (path == "-") {
    *patch = open_patch_input(std::cin, key, system_file_system(), &copied);
  } else {
    *patch =
        trust.required ? open_patch_copy(path, key, system_file_system(), &copied) : open_patch(path, key);
  }
  const std::string shown = path == "-" ? "standard input" : path;
  if (!*patch) {
    return Status::failed(shown + ": cannot be opened as a patch file" +
                          (copied.ok() ? "" : ": " + copied.message()));
  }
  Status checked = (*patch)->stream.status;
  if (checked.ok()) checked = check_entries(**patch);
  if (!checked.ok()) {
    patch->reset();
    return Status::damaged(shown + ": damaged: " + checked.message());
  }
  return {};
}

Status open_targets(FileSystem& file_system, const std::string& dir, std::unique_ptr<Folder>* root) {
  const Status status = file_system.open_root(dir.empty() ? "." : dir, root);
  if (!status.ok()) return Status::error(status.code(), dir + ": " + status.message());
  return {};
}

std::string json_text(const nlohmann::json& value) {
  const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dump escapes only U+0000 to U+001F. Outside strings it writes ASCII
  // alone, and its text is UTF-8, so a 0x7F byte is DEL and 0xC2 followed by
  // 0x80 to 0x9F is a C1 control, both inside a string.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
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

}  // namespace tessiver
