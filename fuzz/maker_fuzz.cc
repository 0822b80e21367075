// tessiver-make inspect and verify on arbitrary patch bytes: they report, and
// verify touches nothing.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fuzz_support.h"
#include "make/maker.h"

// The targets are written once for all inputs, as neither inspect nor verify is to change them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessiver::fuzz::set_up_scratch();
  tessiver::fuzz::reset_work_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessiver;
  // Set on the first input, when set_up_scratch has already made the work folder the current one.
  static const std::string work = std::filesystem::current_path().string();
  fuzz::write_file("u.patch", data, size);
  std::ostringstream out, err;
  PatchOptions options;
  options.patch_path = "u.patch";
  options.dir = work;
  options.key = std::string(obfuscation_key());
  inspect_patch(options, out, err);
  options.json = true;
  inspect_patch(options, out, err);
  verify_patch(options, system_file_system(), out, err);
  fuzz::check_outside_unchanged();
  // The check above looks only beside the work folder, so the target inside it is compared here.
  // As it is not rewritten between inputs, a change made by an earlier one would show too.
  std::ifstream target("t.bin", std::ios::binary);
  if (std::string((std::istreambuf_iterator<char>(target)), std::istreambuf_iterator<char>()) !=
      fuzz::kTarget) {
    __builtin_trap();
  }
  return 0;
}
