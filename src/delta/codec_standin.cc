// Temporary stand-in for the codec until its own implementation lands: every
// stream stored as it is. Dropped by the merge.
#include "delta/codec.h"

namespace tessiver {

EncodedStream encode_stream(const std::string& raw, int /*level*/) {
  return {Codec::stored, raw.size(), raw};
}

std::string encode_steps(const std::vector<DeltaStep>& steps) {
  std::string bytes;
  for (const DeltaStep& step : steps) {
    for (const std::uint64_t value :
         {step.diff_length, step.extra_length, static_cast<std::uint64_t>(step.seek)}) {
      for (int i = 0; i < 8; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xFF);
    }
  }
  return bytes;
}

}  // namespace tessiver
