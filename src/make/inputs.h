// create's inputs: which files of OLD and NEW are compared, and which
// differences the format cannot express. Internal to the make room.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "make/maker.h"
#include "platform/status.h"

namespace tessiver {

struct FilePair {
  std::string name;  // the target name in the patch
  std::string old_path;
  std::string new_path;
  std::uint64_t size = 0;
};

// The pairs of OLD and NEW to compare into `pairs`, and into `refusals`
// every file the format cannot express ("NAME: only in OLD", ...). A
// failure says why there are no pairs at all.
Status pair_inputs(const CreateOptions& options, std::vector<FilePair>* pairs,
                   std::vector<std::string>* refusals);

}  // namespace tessiver
