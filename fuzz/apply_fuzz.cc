// A whole Apply Patch, twice, on arbitrary patch bytes against small targets
// in a scratch folder: nothing outside it may change, and no target may
// change its length.
#include <cstdint>
#include <filesystem>
#include <iostream>

#include "apply/apply.h"
#include "apply/progress.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessiver::fuzz::set_up_scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessiver;
  fuzz::reset_work_folder();
  fuzz::write_file("u.patch", data, size);
  std::optional<OpenPatch> patch = open_patch("u.patch", obfuscation_key());
  if (patch && !patch->stream.failed()) {
    // Fuzzing cannot wait 10 ms a chunk.
    std::unique_ptr<Folder> root;
    if (!system_file_system().open_root(".", &root).ok()) __builtin_trap();
    const ApplyContext context{*root, std::cout, std::cerr, nullptr};
    apply_all_entries(*patch, context);
    apply_all_entries(*patch, context);
  }
  fuzz::check_outside_unchanged();
  if (std::filesystem::file_size("t.bin") != fuzz::kTarget.size()) __builtin_trap();
  return 0;
}
