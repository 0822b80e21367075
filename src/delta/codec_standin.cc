// TEMPORARY stand-in for the codec until its own implementation lands: the
// stored codec only, every length checked. The merge drops this file.
#include <algorithm>
#include <cstring>
#include <vector>

#include "delta/codec.h"

namespace tessiver {

namespace {

constexpr std::size_t kPiece = 64 * 1024;

Status damaged(const std::string& what) { return Status::damaged(what); }

// Reads a stored stream front to back.
class StoredReader {
 public:
  StoredReader(const StreamRef& ref, const ReadAt& patch) : ref_(ref), patch_(patch) {}
  Status check() const {
    if (ref_.codec != Codec::stored) return Status::not_supported("this build reads stored streams only");
    if (ref_.raw_size != ref_.stored_size) return damaged("a stream does not decode to its declared size");
    return {};
  }
  std::uint64_t left() const { return ref_.raw_size - at_; }
  Status read(std::uint8_t* buffer, std::size_t size) {
    if (size > left()) return damaged("a stream ends before its bytes are used");
    std::size_t got = 0;
    if (Status status = patch_(ref_.offset + at_, buffer, size, &got); !status.ok()) return status;
    if (got != size) return damaged("a stream is cut short");
    at_ += size;
    return {};
  }

 private:
  StreamRef ref_;
  const ReadAt& patch_;
  std::uint64_t at_ = 0;
};

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

EncodedStream encode_stream(const std::string& raw, int) { return {Codec::stored, raw.size(), raw}; }

std::string encode_steps(const std::vector<DeltaStep>& steps) {
  std::string out;
  for (const DeltaStep& step : steps) {
    for (const std::uint64_t value :
         {step.diff_length, step.extra_length, static_cast<std::uint64_t>(step.seek)}) {
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  }
  return out;
}

Status decode_stream(const StreamRef& ref, const ReadAt& patch, const WriteNext& out) {
  StoredReader reader(ref, patch);
  if (Status status = reader.check(); !status.ok()) return status;
  std::vector<std::uint8_t> buffer(kPiece);
  while (reader.left() > 0) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, reader.left()));
    if (Status status = reader.read(buffer.data(), size); !status.ok()) return status;
    if (Status status = out(buffer.data(), size); !status.ok()) return status;
  }
  return {};
}

Status apply_delta(const StreamRef& control, const StreamRef& diff, const StreamRef& extra,
                   const ReadAt& patch, const ReadAt& source, std::uint64_t source_size,
                   std::uint64_t result_size, const WriteNext& out) {
  StoredReader steps(control, patch), diffs(diff, patch), extras(extra, patch);
  for (const StoredReader* reader : {&steps, &diffs, &extras}) {
    if (Status status = reader->check(); !status.ok()) return status;
  }
  if (control.raw_size % 24 != 0) return damaged("the control stream is not whole steps");
  std::vector<std::uint8_t> buffer(kPiece), from(kPiece);
  std::uint64_t position = 0, written = 0;
  while (steps.left() > 0) {
    std::uint8_t step[24];
    if (Status status = steps.read(step, sizeof step); !status.ok()) return status;
    const std::uint64_t diff_length = le64(step), extra_length = le64(step + 8);
    const auto seek = static_cast<std::int64_t>(le64(step + 16));
    if (diff_length > result_size - written || extra_length > result_size - written - diff_length)
      return damaged("the steps make more than the result size");
    if (position > source_size || diff_length > source_size - position)
      return damaged("a step reads past the source's end");
    for (std::uint64_t done = 0; done < diff_length;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, diff_length - done));
      if (Status status = diffs.read(buffer.data(), size); !status.ok()) return status;
      std::size_t got = 0;
      if (Status status = source(position + done, from.data(), size, &got); !status.ok()) return status;
      if (got != size) return damaged("the source ended early");
      for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<std::uint8_t>(buffer[i] + from[i]);
      if (Status status = out(buffer.data(), size); !status.ok()) return status;
      done += size;
    }
    position += diff_length;
    written += diff_length;
    for (std::uint64_t done = 0; done < extra_length;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, extra_length - done));
      if (Status status = extras.read(buffer.data(), size); !status.ok()) return status;
      if (Status status = out(buffer.data(), size); !status.ok()) return status;
      done += size;
    }
    written += extra_length;
    if (seek < 0 ? static_cast<std::uint64_t>(-(seek + 1)) + 1 > position
                 : static_cast<std::uint64_t>(seek) > source_size - std::min(position, source_size))
      return damaged("a step seeks outside the source");
    position = seek < 0 ? position - (static_cast<std::uint64_t>(-(seek + 1)) + 1)
                        : position + static_cast<std::uint64_t>(seek);
  }
  if (written != result_size) return damaged("the steps do not add up to the result size");
  if (diffs.left() != 0 || extras.left() != 0) return damaged("the delta leaves bytes unused");
  return {};
}

}  // namespace tessiver
