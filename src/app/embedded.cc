// The patch a self-applying program carries at the end of its own file.
#include <iostream>

#include "app/app.h"
#include "patchfile/bundle.h"
#include "platform/program_file.h"

namespace tessiver {

bool open_own_patch(const Trust& trust, std::optional<OpenPatch>* patch) {
  const std::string path = program_file_path();
  if (path.empty()) return true;
  Status status;
  *patch = open_embedded_patch(path, obfuscation_key(), trust.required, system_file_system(), &status);
  if (!status.ok()) {
    std::cerr << embedded_patch_message(status) << std::endl;
    return false;
  }
  return true;
}

}  // namespace tessiver
