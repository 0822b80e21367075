// Linked into every program of the coverage build (scripts/coverage.sh). A
// program that starts under a file size limit sends its coverage profile to
// /dev/null, where no such limit applies: writing it to a file would fail, and
// the profile runtime would say so on standard error, which the tests that
// set the limit compare.
#include <sys/resource.h>

extern "C" void __llvm_profile_set_filename(const char* name);

namespace {

[[gnu::constructor]] void no_profile_under_a_file_size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    __llvm_profile_set_filename("/dev/null");
  }
}

}  // namespace
