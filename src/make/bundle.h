// Self-applying programs for the maker: the program a bundle starts from and
// the writing of one. Internal to the make room.
#pragma once

#include <istream>
#include <string>

#include "make/maker.h"
#include "make/output.h"
#include "platform/status.h"

namespace tessiver {

// The file `options` write: its out_path, with ".exe" added for Windows
// unless it ends so in any case.
std::string bundle_output_path(const BundleOptions& options);

// Writes the program of `options` followed by the `size` bytes of `patch`
// from its start and the trailer into a new file beside the output path,
// mode 0755 where files have permission bits, flushed and then given its
// name. The program must be a plain one of the system asked for: an ELF
// file for Linux, a PE file for Windows, with nothing after its image.
// What was written goes to `written`. The message of a failure is the whole
// line after the program's name.
Status write_bundle(const BundleOptions& options, std::istream& patch, std::uint64_t size,
                    WrittenPatch* written);

}  // namespace tessiver
