// The delta codec: streams that decode to exactly their declared size, and
// deltas whose every length is checked before a byte past a fault is written.
#include "delta/codec.h"
#include "delta/contents.h"
#include "delta/encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

namespace tessiver {
namespace {

// A fixed seed gives the same bytes on every run. Each byte is the low eight bits of one draw,
// which leaves zstd nothing to shrink.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(engine());
  return bytes;
}

ReadAt reader_of(const std::string& bytes) {
  // The string is captured by reference and must outlive the reader. Reading across the end is not
  // an error but gives fewer bytes: from a string of 10, a read of 8 at offset 6 sets got to 4,
  // and a read at 10 or later sets it to 0. Callers have to look at got as well as at the status.
  return [&bytes](std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) {
    *got = offset >= bytes.size()
               ? 0
               : static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - offset));
    if (*got != 0) std::memcpy(buffer, bytes.data() + offset, *got);
    return Status();
  };
}

WriteNext writer_to(std::string* out) {
  // Since bytes are appended as they arrive, the string also shows how much was written before a
  // refusal.
  return [out](const std::uint8_t* data, std::size_t size) {
    out->append(reinterpret_cast<const char*>(data), size);
    return Status();
  };
}

// Streams laid out one after the other in a patch held in memory.
struct Patch {
  std::string bytes = "head";  // a stream never starts at offset 0
  StreamRef add(const EncodedStream& stream) {
    // The reference is filled in before the bytes are appended, because the current size is the
    // offset where the stream will start. The first stream starts at 4, after "head".
    StreamRef ref{stream.codec, stream.raw_size, bytes.size(), stream.stored.size()};
    bytes += stream.stored;
    return ref;
  }
};

EncodedStream stored(const std::string& raw) { return EncodedStream{Codec::stored, raw.size(), raw}; }

EncodedStream encoded(const std::string& raw, int level) {
  EncodedStream stream;
  // A failed encoding is reported but does not stop the test, and the caller then gets whatever
  // the stream holds.
  const Status status = encode_stream(raw, level, &stream);
  EXPECT_TRUE(status.ok()) << status.message();
  return stream;
}

EncodedStream zstd_of(const std::string& raw) {
  EncodedStream stream = encoded(raw, 3);
  // Callers go on to alter or relabel these bytes as zstd, which would test nothing if the encoder
  // had chosen to store them.
  EXPECT_EQ(stream.codec, Codec::zstd);
  return stream;
}

// What a delta makes, computed the plain way.
std::string reference_apply(const std::string& source, const std::vector<DeltaStep>& steps,
                            const std::string& diff, const std::string& extra) {
  std::string result;
  // Three cursors run side by side: position in the source, d in the diff and e in the extra.
  // Nothing is checked against the ends, so this serves valid deltas only.
  std::size_t position = 0, d = 0, e = 0;
  for (const DeltaStep& step : steps) {
    // Each result byte is the sum of a source byte and a diff byte, cut to eight bits, so a diff
    // of zeros copies the source.
    for (std::uint64_t i = 0; i < step.diff_length; ++i)
      result += static_cast<char>(source[position++] + diff[d++]);
    result.append(extra, e, step.extra_length);
    e += step.extra_length;
    // The seek counts from the end of the bytes just read, not from where the step began, and it
    // may be negative, hence the signed sum.
    position = static_cast<std::size_t>(static_cast<std::int64_t>(position) + step.seek);
  }
  return result;
}

// The source and the raw contents of the three streams, before any encoding.
struct Delta {
  std::string source;
  std::vector<DeltaStep> steps;
  std::string diff;
  std::string extra;
};

// Random steps that stay inside the source and use both streams exactly.
Delta random_delta(std::size_t source_size, std::size_t step_count, std::uint64_t longest, unsigned seed) {
  std::mt19937_64 engine(seed);
  Delta delta{random_bytes(source_size, seed), {}, {}, {}};
  std::uint64_t position = 0;
  for (std::size_t i = 0; i < step_count; ++i) {
    DeltaStep step;
    // The position stays between 0 and the source size, and the length is cut to what is left, so
    // no step reads past the end. At the very end the diff length becomes 0.
    step.diff_length = std::min<std::uint64_t>(engine() % longest, source_size - position);
    step.extra_length = engine() % longest;
    position += step.diff_length;
    // The target may equal the source size, since standing at the end is allowed as long as
    // nothing is read there. The seek is the distance to it: from 5 to 2 is -3.
    const std::uint64_t target = engine() % (source_size + 1);
    step.seek = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(position);
    position = target;
    delta.steps.push_back(step);
  }
  std::uint64_t diff_size = 0, extra_size = 0;
  // Both streams get exactly the bytes the steps use, because leftover bytes make a delta damaged.
  for (const DeltaStep& step : delta.steps) {
    diff_size += step.diff_length;
    extra_size += step.extra_length;
  }
  // Mostly zeros, as a real diff stream is, so that zstd has work to do.
  delta.diff = std::string(diff_size, '\0');
  for (std::size_t i = 0; i < delta.diff.size(); i += 97) delta.diff[i] = static_cast<char>(i);
  // Another seed keeps the extra from repeating the bytes of the source.
  delta.extra = random_bytes(extra_size, seed + 1);
  return delta;
}

// The result size is passed separately from the steps so that a test can declare one the steps do
// not meet.
Status run_delta(const Delta& delta, bool compress, std::uint64_t result_size, std::string* out) {
  Patch patch;
  // Compressing is a request, not a promise: random extra bytes do not shrink, so the encoder may
  // store them and a delta then mixes both codecs.
  const auto encode = [&](const std::string& raw) { return compress ? encoded(raw, 3) : stored(raw); };
  const StreamRef control = patch.add(encode(encode_steps(delta.steps)));
  const StreamRef diff = patch.add(encode(delta.diff));
  const StreamRef extra = patch.add(encode(delta.extra));
  return apply_delta(control, diff, extra, reader_of(patch.bytes), reader_of(delta.source),
                     delta.source.size(), result_size, writer_to(out));
}

TEST(Codec, StreamsRoundTripWithTheSmallestCodec) {
  // The codec column says what the encoder must pick. Zstd is worth it only when it makes the
  // stream smaller, so empty, one-byte and random data are stored.
  const struct {
    const char* name;
    std::string raw;
    Codec codec;
  } cases[] = {
      {"empty", "", Codec::stored},
      {"one byte", "x", Codec::stored},
      {"small text", std::string(200, 'a') + "b", Codec::zstd},
      {"random, larger than a piece", random_bytes((3u << 20) + 5, 1), Codec::stored},
      {"compressible, many pieces", std::string(5u << 20, 'z') + random_bytes(1000, 2), Codec::zstd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedStream stream = encoded(c.raw, 19);
    EXPECT_EQ(stream.codec, c.codec);
    EXPECT_EQ(stream.raw_size, c.raw.size());
    EXPECT_LE(stream.stored.size(), c.raw.size());
    Patch patch;
    const StreamRef ref = patch.add(stream);
    std::string out;
    const Status status = decode_stream(ref, reader_of(patch.bytes), writer_to(&out));
    EXPECT_TRUE(status.ok()) << status.message();
    // Comparing inside EXPECT_TRUE keeps megabytes of data out of a failure message.
    EXPECT_TRUE(out == c.raw);
  }
}

TEST(Codec, StepsAreTwentyFourLittleEndianBytes) {
  // The step is diff length, extra length and seek, eight bytes each. The seek is in two's
  // complement, so -1 is eight bytes of 0xff.
  const std::string bytes = encode_steps({{1, 2, -1}});
  ASSERT_EQ(bytes.size(), 24u);
  // The explicit length is needed because the literal contains zero bytes, at which a plain
  // conversion would stop.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(16), std::string(8, '\xff'));
}

TEST(Codec, DeltasRoundTrip) {
  const struct {
    const char* name;
    Delta delta;
  } cases[] = {
      {"empty source and result", Delta{}},
      {"extra only", Delta{"", {{0, 5, 0}}, "", "hello"}},
      {"small", Delta{"hello world",
                      {{5, 1, 1}, {5, 0, -11}, {2, 0, 0}},
                      std::string("\x01\0\0\0\0\0\0\0\0\0\0\0", 12),
                      "_"}},
      {"the first step only seeks", Delta{"hello world", {{0, 0, 6}, {5, 0, 0}}, std::string(5, '\0'), ""}},
      {"many steps", random_delta(10000, 5000, 64, 3)},
      {"steps longer than a piece", random_delta(3u << 20, 6, 2u << 20, 4)},
  };
  for (const auto& c : cases) {
    for (const bool compress : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (compress ? ", compressed" : ", stored"));
      // The expected bytes come from the plain loop of reference_apply(), and their count is the
      // result size that the delta declares.
      const std::string expected =
          reference_apply(c.delta.source, c.delta.steps, c.delta.diff, c.delta.extra);
      std::string out;
      const Status status = run_delta(c.delta, compress, expected.size(), &out);
      EXPECT_TRUE(status.ok()) << status.message();
      EXPECT_TRUE(out == expected);
    }
  }
  std::string small;
  // This result is worked out by hand, so the reference loop is not the sole judge. Step one turns
  // "hello" into "iello", adds "_" and seeks from 5 to 6; step two copies "world" and seeks from
  // 11 back to 0; step three copies "he". The index refers to the row named "small" and must
  // follow it if rows move.
  ASSERT_TRUE(run_delta(cases[2].delta, false, 13, &small).ok());
  EXPECT_EQ(small, "iello_worldhe");
}

// Lengths at this limit make careless sums wrap: 1 + kMax is 0 in 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxSeek = std::numeric_limits<std::int64_t>::max();

// Hostile deltas of the kinds that have broken delta appliers: each refused
// as damaged, with no byte written past the step or stream at fault.
TEST(Codec, HostileDeltasAreRefusedBeforeTheFault) {
  const std::string source = "0123456789";
  // A step is checked as a whole before any of it is written. In "read past the end", step one
  // writes 0123 and seeks to 7, and step two would need bytes 7 to 10 of a source that ends at 10,
  // so none of it appears. Faults that show only at the end, such as unused diff bytes, come after
  // all steps have written. A first step may do nothing but seek; a later one may not.
  const struct {
    const char* name;
    std::vector<DeltaStep> steps;
    std::string diff;
    std::string extra;
    std::uint64_t result_size;
    std::string written;  // what may be written before the refusal
  } cases[] = {
      {"seek before the start", {{2, 0, -5}, {1, 0, 0}}, std::string(3, '\0'), "", 3, "01"},
      {"seek just before the start", {{0, 0, -1}, {1, 0, 0}}, std::string(1, '\0'), "", 1, ""},
      {"read past the end", {{4, 0, 3}, {4, 0, 0}}, std::string(8, '\0'), "", 8, "0123"},
      {"read from the end", {{0, 1, 10}, {1, 0, 0}}, std::string(1, '\0'), "x", 2, "x"},
      {"diff length wraps the total", {{1, 0, 0}, {kMax, 0, 0}}, std::string(1, '\0'), "", 1, "0"},
      {"extra length wraps the total", {{1, kMax, 0}}, std::string(1, '\0'), "", 1, ""},
      {"diff length beyond the source", {{kMax / 2, 0, 0}}, "", "", kMax, ""},
      {"seek overflows the position", {{0, 0, kMaxSeek}, {0, 1, kMaxSeek}}, "", "x", 1, "x"},
      {"a step after the first makes nothing",
       {{1, 0, 0}, {0, 0, 0}, {1, 0, 0}},
       std::string(2, '\0'),
       "",
       2,
       "0"},
      {"a step after the first only seeks",
       {{0, 0, 2}, {0, 0, -1}, {1, 0, 0}},
       std::string(1, '\0'),
       "",
       1,
       ""},
      {"steps make less than the result", {{2, 0, 0}}, std::string(2, '\0'), "", 3, "01"},
      {"steps make more than the result", {{2, 1, 0}}, std::string(2, '\0'), "x", 2, ""},
      {"diff bytes left unused", {{2, 0, 0}}, std::string(3, '\0'), "", 2, "01"},
      {"extra bytes left unused", {{0, 1, 0}}, "", "xy", 1, "x"},
      {"more diff bytes than the stream holds", {{1, 0, 0}, {2, 0, 0}}, std::string(2, '\0'), "", 3, "0"},
      {"more extra bytes than the stream holds", {{0, 1, 0}, {0, 2, 0}}, "", "xy", 3, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The streams are stored, so they decode without trouble and the refusal can come only from
    // the steps and sizes.
    const Status status = run_delta(Delta{source, c.steps, c.diff, c.extra}, false, c.result_size, &out);
    EXPECT_EQ(status.code(), StatusCode::damaged) << status.message();
    // The comparison is exact: both a byte too many and a valid step left unwritten would fail.
    EXPECT_EQ(out, c.written);
  }
}

// Streams whose stored bytes do not hold what their head declares.
TEST(Codec, StreamsThatDoNotDecodeToTheirSizeAreRefused) {
  const std::string zeros(1000, '\0');
  // This decodes to exactly 1000 zeros. Most rows keep these bytes and change the declared size,
  // or cut or extend the bytes under the right size.
  const EncodedStream packed = zstd_of(zeros);
  // 64 MiB of zeros in a few hundred bytes.
  const EncodedStream bomb = zstd_of(std::string(64u << 20, '\0'));
  const struct {
    const char* name;
    EncodedStream stream;
  } cases[] = {
      {"expands past its size", {Codec::zstd, 600, packed.stored}},
      {"a bomb", {Codec::zstd, 10, bomb.stored}},
      {"short", {Codec::zstd, 1001, packed.stored}},
      {"cut short", {Codec::zstd, 1000, packed.stored.substr(0, packed.stored.size() - 3)}},
      {"only a frame's start", {Codec::zstd, 1000, packed.stored.substr(0, 6)}},
      {"garbage", {Codec::zstd, 1000, random_bytes(64, 5)}},
      {"a second frame too many", {Codec::zstd, 1000, packed.stored + packed.stored}},
      {"trailing garbage", {Codec::zstd, 1000, packed.stored + "xyz"}},
      {"stored with another size", {Codec::stored, 999, zeros}},
      {"an unknown codec", {static_cast<Codec>(7), 1000, zeros}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Patch patch;
    const StreamRef ref = patch.add(c.stream);
    std::string out;
    Status status = decode_stream(ref, reader_of(patch.bytes), writer_to(&out));
    EXPECT_EQ(status.code(), StatusCode::damaged) << status.message();
    // However far the data would expand, no more than the declared size may reach the writer. For
    // the bomb that is 10 bytes out of 64 MiB.
    EXPECT_LE(out.size(), c.stream.raw_size);
    // What was written before the refusal has to be a true beginning of the data, so the row of
    // random bytes may write nothing but zeros.
    EXPECT_EQ(out, zeros.substr(0, out.size()));

    // The same stream as the extra of a delta that uses it to its declared end.
    Patch delta;
    // The single step takes as many extra bytes as the stream declares, and the result size below
    // is the same number. The arithmetic of the delta is therefore right and the fault lies in the
    // stream alone.
    const StreamRef control = delta.add(stored(encode_steps({{0, c.stream.raw_size, 0}})));
    const StreamRef diff = delta.add(stored(""));
    const StreamRef extra = delta.add(c.stream);
    // The string still holds what the first decoding wrote.
    out.clear();
    status = apply_delta(control, diff, extra, reader_of(delta.bytes), reader_of(""), 0, c.stream.raw_size,
                         writer_to(&out));
    EXPECT_EQ(status.code(), StatusCode::damaged) << status.message();
    EXPECT_LE(out.size(), c.stream.raw_size);
  }
}

TEST(Codec, AControlStreamOfPartStepsIsRefused) {
  Patch patch;
  // One whole step and one stray byte make 25 bytes, not a multiple of 24. The step is valid and
  // would write "a", so the empty output shows that the length is checked before the first step
  // runs.
  const StreamRef control = patch.add(stored(encode_steps({{0, 1, 0}}) + "x"));
  const StreamRef none = patch.add(stored(""));
  const StreamRef extra = patch.add(stored("a"));
  std::string out;
  const Status status =
      apply_delta(control, none, extra, reader_of(patch.bytes), reader_of(""), 0, 1, writer_to(&out));
  EXPECT_EQ(status.code(), StatusCode::damaged);
  EXPECT_EQ(out, "");
}

TEST(Codec, AStreamBeyondTheEndOfThePatchIsRefused) {
  Patch patch;
  StreamRef ref = patch.add(stored("abc"));
  // Both sizes grow together, because a stored stream whose two sizes differ is refused for that
  // alone. The stream now runs from offset 4 to 14 in a patch of 7 bytes.
  ref.stored_size = ref.raw_size = 10;
  std::string out;
  EXPECT_EQ(decode_stream(ref, reader_of(patch.bytes), writer_to(&out)).code(), StatusCode::damaged);
}

// Each kind's row names its streams and decodes them into the result; its
// decoder refuses streams that make another size.
TEST(Codec, EachContentKindDecodesItsStreams) {
  const std::string source = "hello world";
  Patch patch;
  const std::vector<StreamRef> whole = {patch.add(encoded("result", 3))};
  // The decoder expects control, diff and extra in this order. The steps seek to 6, then copy
  // "world" with a diff of zeros and add "!".
  const std::vector<StreamRef> delta = {patch.add(stored(encode_steps({{0, 0, 6}, {5, 1, 0}}))),
                                        patch.add(stored(std::string(5, '\0'))), patch.add(stored("!"))};
  const struct {
    ContentKind kind;
    std::size_t streams;
    const std::vector<StreamRef>* refs;
    std::string result;
  } cases[] = {
      {ContentKind::none, 0, nullptr, ""},
      {ContentKind::whole, 1, &whole, "result"},
      {ContentKind::delta, 3, &delta, "world!"},
  };
  for (const auto& c : cases) {
    const ContentFormat* format = content_format(c.kind);
    ASSERT_NE(format, nullptr);
    SCOPED_TRACE(format->name);
    EXPECT_EQ(format->kind, c.kind);
    EXPECT_EQ(format->streams.size(), c.streams);
    // The kind without contents has no decoder, so the loop must leave before it calls one.
    if (c.refs == nullptr) {
      EXPECT_EQ(format->decode, nullptr);
      continue;
    }
    // The streams are the same both times and only the declared size changes: one byte more than
    // they make must be refused.
    for (const std::uint64_t size : {c.result.size(), c.result.size() + 1}) {
      std::string out;
      const Status status = format->decode(*c.refs, reader_of(patch.bytes), reader_of(source), source.size(),
                                           size, writer_to(&out));
      if (size == c.result.size()) {
        EXPECT_TRUE(status.ok()) << status.message();
        EXPECT_EQ(out, c.result);
      } else {
        EXPECT_EQ(status.code(), StatusCode::damaged) << status.message();
      }
    }
  }
  // A value with no row gives null, which callers have to test before they use the format.
  EXPECT_EQ(content_format(static_cast<ContentKind>(3)), nullptr);
}

// Frames, as format 3 holds them: `frames` of (stream index, stored bytes).
std::string frames_of(const std::vector<std::pair<std::uint32_t, std::string>>& frames) {
  std::string payload;
  for (const auto& [index, bytes] : frames) {
    // A frame's head is the stream index and the byte count, each as four little-endian bytes. The
    // frame {1, "abc"} becomes 01 00 00 00 03 00 00 00 and then abc, 11 bytes in all.
    for (std::uint32_t value : {index, static_cast<std::uint32_t>(bytes.size())}) {
      for (int i = 0; i < 4; ++i) payload += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    payload += bytes;
  }
  return payload;
}

StreamRef framed(Codec codec, std::uint64_t raw, std::uint64_t stored, std::uint32_t index,
                 const std::string& payload) {
  // The offset is 0 because the payload is all that the reader holds. The stored size counts the
  // stream's own bytes summed over its frames, without their heads, while the payload size covers
  // the heads and the frames of other streams too.
  StreamRef ref{codec, raw, 0, stored};
  ref.framed = true;
  ref.index = index;
  ref.payload_size = payload.size();
  return ref;
}

// The frames of one payload: each stream's bytes in its own frames, read
// front to back with the others queued within bounds, the window of a
// format 3 stream at most 2^23, and every frame taken.
TEST(Codec, FramedStreamsDecodeWithinTheirBounds) {
  const std::string raw = random_bytes(5000, 9);
  std::vector<EncodedStream> whole{EncodedStream{}};
  ASSERT_TRUE(encode_stream(std::string(300000, 'w'), 19, &whole[0]).ok());
  ASSERT_EQ(whole[0].codec, Codec::zstd);
  std::string made;
  // The streams are passed by pointer, and the table below takes the framed size from them after
  // this call.
  ASSERT_TRUE(frame_payload(ContentKind::whole, &whole, 19, &made).ok());
  struct Case {
    const char* what;
    std::string payload;
    StreamRef ref;
    // The marker works because no row expects an empty result from a valid payload.
    std::string result;  // empty: refused as damaged
  };
  // The frames hold 2000 and 3000 bytes. With its head the first takes 2008, so the row cut at
  // 2010 ends two bytes into the head of the second.
  const std::string a = raw.substr(0, 2000), b = raw.substr(2000);
  // More than 16 MiB at the highest level: a window of 2^25, which the
  // seekable layout takes and format 3 does not.
  std::string large;
  // One random block repeated is easy to shrink, yet the total passes 16 MiB, which is what makes
  // the encoder choose the wide window.
  const std::string block = random_bytes(4096, 10);
  while (large.size() <= (std::size_t{17} << 20)) large += block;
  EncodedStream wide;
  ASSERT_TRUE(encode_stream(large, 22, &wide).ok());
  ASSERT_EQ(wide.codec, Codec::zstd);
  std::string seekable_out;
  // Decoding it in the other layout first proves the stream itself sound, so the refusal in the
  // table is due to the window.
  ASSERT_TRUE(decode_stream(StreamRef{Codec::zstd, wide.raw_size, 0, wide.stored.size()},
                            reader_of(wide.stored), writer_to(&seekable_out))
                  .ok());
  ASSERT_EQ(seekable_out, large);
  const std::vector<Case> cases = {
      {"stored in two frames", frames_of({{0, a}, {0, b}}), {}, raw},
      {"zstd as frame_payload makes it", made, framed(Codec::zstd, 300000, whole[0].framed_size, 0, made),
       std::string(300000, 'w')},
      {"a frame of a stream it has not", frames_of({{0, a}, {1, b}}), {}, ""},
      {"a frame past the payload's end", frames_of({{0, a}, {0, b}}).substr(0, 2010), {}, ""},
      {"frames left over", frames_of({{0, a}, {0, b}, {0, ""}, {0, "x"}}), {}, ""},
      {"a window of 2^25", frames_of({{0, wide.stored}}),
       framed(Codec::zstd, wide.raw_size, wide.stored.size(), 0, frames_of({{0, wide.stored}})), ""},
  };
  // The row is copied because its reference may be filled in below.
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    // Rows that leave the reference empty mean a stored stream of 5000 bytes at index 0. It is
    // built here because it needs the size of the row's payload.
    if (!c.ref.framed) c.ref = framed(Codec::stored, raw.size(), raw.size(), 0, c.payload);
    std::string out;
    const Status status = decode_stream(c.ref, reader_of(c.payload), writer_to(&out));
    if (c.result.empty()) {
      EXPECT_EQ(status.code(), StatusCode::damaged) << status.message();
    } else {
      EXPECT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(out, c.result);
    }
  }
  // A delta whose extra frames, 17 MiB of them, come before its control:
  // beyond what a reader queues for the streams not yet reading.
  const std::string extra(std::size_t{17} << 20, 'e');
  std::vector<std::pair<std::uint32_t, std::string>> order;
  // This makes four frames of 4 MiB and one of 1 MiB, all for stream 2, the extra.
  for (std::size_t at = 0; at < extra.size(); at += std::size_t{4} << 20)
    order.push_back({2, extra.substr(at, std::size_t{4} << 20)});
  // The control comes last. To learn the first step, the decoder has to pass all 17 MiB of extra
  // and keep them, which is more than it may queue.
  order.push_back({0, encode_steps({DeltaStep{0, extra.size(), 0}})});
  const std::string payload = frames_of(order);
  // The steps, sizes and indexes are all consistent, and the empty diff simply has no frame, so
  // the order of the frames is the only thing to refuse.
  const std::vector<StreamRef> refs = {framed(Codec::stored, 24, 24, 0, payload),
                                       framed(Codec::stored, 0, 0, 1, payload),
                                       framed(Codec::stored, extra.size(), extra.size(), 2, payload)};
  const std::string no_source;
  std::string out;
  const Status queued =
      content_format(ContentKind::delta)
          ->decode(refs, reader_of(payload), reader_of(no_source), 0, extra.size(), writer_to(&out));
  EXPECT_EQ(queued.code(), StatusCode::damaged) << queued.message();
  // Damage has many causes with the same code, so the message has to show that it was the bound on
  // queued bytes.
  EXPECT_NE(queued.message().find("beyond"), std::string::npos) << queued.message();
  EXPECT_TRUE(out.empty());
}

// A payload kept in memory, as the maker's store keeps one on disk.
class StringSink : public PayloadSink {
 public:
  Status append(const std::uint8_t* data, std::size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    return {};
  }
  Status restart() override {
    // A restart throws away everything appended so far, since the payload is made again from its
    // first byte.
    bytes.clear();
    ++restarts;
    return {};
  }
  std::string bytes;
  // Lets a test tell a payload made in one go from one that was begun again.
  int restarts = 0;
};

// Text that zstd shrinks, different for each seed.
std::string text_bytes(std::size_t size, unsigned seed) {
  // The text is made of numbers below 1000, divided mostly by spaces and now and then by a line
  // break.
  std::mt19937 engine(seed);
  std::string text;
  while (text.size() < size) text += std::to_string(engine() % 1000) + (engine() % 8 ? " " : "\n");
  // The last number may run past the size, so the text is cut to the exact length.
  text.resize(size);
  return text;
}

// Framed as they are encoded, streams make the same payload as encoded
// whole and framed afterwards (their codecs chosen on the whole encoding),
// also where a stream zstd does not shrink is stored and the payload made
// again, and whatever pieces the pass of a whole file cuts.
TEST(Codec, StreamsFramedOnceMakeThePayloadOfFramingTwice) {
  constexpr int kLevel = 3;  // quick; the layout of frames does not depend on it
  // Mostly zeros with a random byte every 1 to 4096 positions, much like the diff of two similar
  // files.
  const auto differences = [](std::size_t size, unsigned seed) {
    std::string diff(size, '\0');
    std::mt19937 engine(seed);
    for (std::size_t at = 0; at < size; at += 1 + engine() % 4096) diff[at] = static_cast<char>(engine());
    return diff;
  };
  // `count` steps that share `diff` and `extra` bytes.
  const auto steps_of = [](std::size_t diff, std::size_t extra, std::size_t count) {
    std::vector<DeltaStep> steps;
    for (std::size_t i = 0; i < count; ++i) {
      // The last step takes the remainder so that the lengths add up to the streams: 5242880 bytes
      // over 100 steps are 52428 each and 52508 for the last.
      const std::size_t d = diff / count + (i + 1 == count ? diff % count : 0);
      const std::size_t e = extra / count + (i + 1 == count ? extra % count : 0);
      // The seeks only need to vary. These deltas are encoded and never applied, so no source
      // limits where they lead.
      steps.push_back({d, e, i % 2 ? -64 : 64});
    }
    return steps;
  };
  struct DeltaCase {
    const char* what;
    RawDelta delta;
  };
  const std::size_t large = std::size_t{5} << 20;  // over a frame group, with zstd's workers
  // In each row the step lengths add up to the sizes of the two streams; in "small", 1000 + 3000
  // is 4000 and 20 + 480 is 500.
  const std::vector<DeltaCase> deltas = {
      {"small", {{{1000, 20, -5}, {3000, 0, 100}, {0, 480, 0}}, differences(4000, 1), text_bytes(500, 2)}},
      {"extra that zstd does not shrink: stored",
       {{{2000, 60000, 0}}, differences(2000, 3), random_bytes(60000, 4)}},
      {"no extra", {{{5000, 0, 0}}, differences(5000, 5), ""}},
      {"large", {steps_of(large, 600000, 100), differences(large, 6), text_bytes(600000, 7)}},
  };
  for (const DeltaCase& c : deltas) {
    SCOPED_TRACE(c.what);
    std::vector<EncodedStream> twice;
    // The reference way: encode every stream whole, which settles the codecs, then lay the results
    // out in frames.
    ASSERT_TRUE(encode_delta(c.delta, kLevel, &twice).ok());
    std::string payload;
    ASSERT_TRUE(frame_payload(ContentKind::delta, &twice, kLevel, &payload).ok());
    StringSink sink;
    std::vector<EncodedStream> once;
    // The way under test writes to the sink while it encodes, so it can find out late that a
    // stream should have been stored.
    ASSERT_TRUE(frame_delta(c.delta, kLevel, sink, &once).ok());
    EXPECT_TRUE(sink.bytes == payload);
    // The loop below indexes both lists, so their lengths must agree first.
    ASSERT_EQ(once.size(), twice.size());
    for (std::size_t i = 0; i < once.size(); ++i) {
      EXPECT_EQ(once[i].codec, twice[i].codec) << i;
      EXPECT_EQ(once[i].raw_size, twice[i].raw_size) << i;
      EXPECT_EQ(once[i].framed_size, twice[i].framed_size) << i;
    }
  }
  struct WholeCase {
    const char* what;
    std::string raw;
    // The size must be at least 1, or the pass would never advance.
    std::size_t piece;  // of the pass
  };
  const std::vector<WholeCase> wholes = {
      {"text", text_bytes(200000, 8), 200000},
      {"text in odd pieces, over a group", text_bytes(large, 9), 4099},
      {"random: stored", random_bytes(300000, 10), 65536},
      {"one byte", "x", 1},
      {"empty", "", 1},
  };
  for (const WholeCase& c : wholes) {
    SCOPED_TRACE(c.what);
    std::vector<EncodedStream> twice(1);
    ASSERT_TRUE(encode_stream(c.raw, kLevel, &twice[0]).ok());
    std::string payload;
    ASSERT_TRUE(frame_payload(ContentKind::whole, &twice, kLevel, &payload).ok());
    // The pass may be asked to run again after a restart, so it keeps no state and begins at
    // offset 0 each time. It stops at the first status that is not ok and hands it back. For an
    // empty file it feeds nothing.
    const RawPass pass = [&](const RawFeed& feed) {
      for (std::size_t at = 0; at < c.raw.size(); at += c.piece) {
        // The last piece is whatever remains; 4099 does not divide 5 MiB, so the cuts never line
        // up with round block sizes.
        const std::size_t size = std::min(c.piece, c.raw.size() - at);
        if (Status fed = feed(reinterpret_cast<const std::uint8_t*>(c.raw.data()) + at, size); !fed.ok())
          return fed;
      }
      return Status();
    };
    StringSink sink;
    EncodedStream once;
    ASSERT_TRUE(frame_whole(c.raw.size(), pass, kLevel, sink, &once).ok());
    EXPECT_TRUE(sink.bytes == payload);
    EXPECT_EQ(once.codec, twice[0].codec);
    EXPECT_EQ(once.framed_size, twice[0].framed_size);
    // A restart is the price of trying zstd and then storing instead, which happens once for the
    // random row. Files of zero or one byte are stored too, but without a first attempt, so they
    // expect 0.
    EXPECT_EQ(sink.restarts, twice[0].codec == Codec::stored && c.raw.size() >= 2 ? 1 : 0);
  }
  // A pass that gives other bytes than it said is refused.
  StringSink sink;
  EncodedStream stream;
  const std::string raw = text_bytes(1000, 11);
  // The declared size is off by one in each direction, so a pass that ends early and a pass that
  // runs over are both covered.
  EXPECT_FALSE(frame_whole(raw.size() + 1, memory_pass(raw), kLevel, sink, &stream).ok());
  EXPECT_FALSE(frame_whole(raw.size() - 1, memory_pass(raw), kLevel, sink, &stream).ok());
}

}  // namespace
}  // namespace tessiver
