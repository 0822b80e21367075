// The Windows build applies delta patches but does not make them: the differ
// is built on Linux only.
#include "make/deltas.h"

namespace tessiver {

bool can_make_deltas() { return false; }

std::uint64_t default_memory_budget() { return std::uint64_t{1} << 30; }

Status file_delta(const std::string&, const std::string&, const DiffSettings&, RawDelta*) {
  return Status::not_supported("making delta patches needs the POSIX build of tessiver-make");
}

}  // namespace tessiver
