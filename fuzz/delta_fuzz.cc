// The stream decoder and the delta applier on arbitrary streams and steps:
// they must stop cleanly, never hand out more bytes than a stream or a
// result declares, and on success hand out exactly that many.
//
// Input: source size (2 bytes), result size (3), codecs (1, a bit per
// stream), the stored sizes of the control and diff streams (2 each), the
// raw sizes of the three streams when zstd (2 each), then the stored bytes of
// the control, diff and extra streams, the extra taking what is left. The
// same bytes after the head are then read as one payload of frames (delta
// format 3), each stream's stored size as above.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "delta/codec.h"

namespace {

constexpr std::size_t kHead = 2 + 3 + 1 + 2 + 2 + 3 * 2;

std::uint64_t number(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes; i-- > 0;) value = value << 8 | p[i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessiver;
  if (size < kHead) return 0;
  const std::uint64_t source_size = number(data, 2) % 4097;
  const std::uint64_t result_size = number(data + 2, 3);
  const std::uint8_t codecs = data[5];
  const std::string patch(reinterpret_cast<const char*>(data), size);
  std::uint64_t offset = kHead;
  StreamRef refs[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t left = size - offset;
    const std::uint64_t stored = i < 2 ? std::min<std::uint64_t>(number(data + 6 + 2 * i, 2), left) : left;
    const bool zstd = (codecs >> i & 1) != 0;
    refs[i] = StreamRef{zstd ? Codec::zstd : Codec::stored, zstd ? number(data + 10 + 2 * i, 2) : stored,
                        offset, stored};
    offset += stored;
  }
  std::string source(static_cast<std::size_t>(source_size), '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7);
  const auto reader = [](const std::string& bytes) {
    return ReadAt([&bytes](std::uint64_t at, std::uint8_t* buffer, std::size_t want, std::size_t* got) {
      *got =
          at >= bytes.size() ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(want, bytes.size() - at));
      if (*got != 0) std::memcpy(buffer, bytes.data() + at, *got);
      return Status();
    });
  };
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  const WriteNext count = [&](const std::uint8_t*, std::size_t n) {
    written += n;
    if (written > limit) __builtin_trap();
    return Status();
  };

  for (const StreamRef& ref : refs) {
    written = 0;
    limit = ref.raw_size;
    const Status decoded = decode_stream(ref, reader(patch), count);
    if (decoded.ok() && written != ref.raw_size) __builtin_trap();
    if (!decoded.ok() && decoded.code() != StatusCode::damaged) __builtin_trap();
  }
  written = 0;
  limit = result_size;
  const Status applied =
      apply_delta(refs[0], refs[1], refs[2], reader(patch), reader(source), source_size, result_size, count);
  if (applied.ok() && written != result_size) __builtin_trap();
  if (!applied.ok() && applied.code() != StatusCode::damaged) __builtin_trap();

  StreamRef framed[3];
  for (std::size_t i = 0; i < 3; ++i) {
    framed[i] = refs[i];
    framed[i].framed = true;
    framed[i].index = static_cast<std::uint32_t>(i);
    framed[i].offset = kHead;
    framed[i].payload_size = size - kHead;
  }
  written = 0;
  limit = framed[0].raw_size;
  StreamRef one = framed[0];
  const Status whole = decode_stream(one, reader(patch), count);
  if (whole.ok() && written != one.raw_size) __builtin_trap();
  if (!whole.ok() && whole.code() != StatusCode::damaged) __builtin_trap();
  written = 0;
  limit = result_size;
  const Status interleaved = apply_delta(framed[0], framed[1], framed[2], reader(patch), reader(source),
                                         source_size, result_size, count);
  if (interleaved.ok() && written != result_size) __builtin_trap();
  if (!interleaved.ok() && interleaved.code() != StatusCode::damaged) __builtin_trap();
  return 0;
}
