// The differ's side of bench/delta.sh: `delta_tool make OLD NEW PATCH
// [THREADS [LEVEL]]` writes the delta's three streams as a patch stores them
// (encode_delta at LEVEL, 19), behind a header of their codecs and sizes;
// `delta_tool apply OLD PATCH OUT` streams the result from them, with the
// source read at any offset, in a few MiB.
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delta/differ.h"

namespace {

using tessiver::RawDelta;

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Appends the value low byte first, whatever the host's byte order: 0x0102 becomes 02 01 and six
// zero bytes. get64 reads it back.
void put64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
}

std::uint64_t get64(const unsigned char* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

int make(const char* old_path, const char* new_path, const char* patch_path, unsigned threads, int level) {
  std::string old_bytes = read_all(old_path);
  std::string new_bytes = read_all(new_path);
  auto started = std::chrono::steady_clock::now();
  RawDelta delta;
  if (!tessiver::make_delta(old_bytes, new_bytes, {.threads = threads}, &delta).ok()) return 1;
  auto matched = std::chrono::steady_clock::now();
  std::string header;
  // The size has to be taken before new_bytes is emptied below. It is the first field of the
  // header; a codec and a stored size for each of the three streams follow, 8 + 3 * 16 = 56 bytes,
  // the fixed length apply reads.
  put64(header, new_bytes.size());
  // The inputs are not needed any more: the peak is the larger of the
  // differ's and the compressor's.
  std::string().swap(old_bytes);
  std::string().swap(new_bytes);
  std::string streams;
  std::vector<tessiver::EncodedStream> encoded;
  if (!tessiver::encode_delta(delta, level, &encoded).ok()) return 1;
  for (const tessiver::EncodedStream& stream : encoded) {
    put64(header, static_cast<std::uint64_t>(stream.codec));
    put64(header, stream.stored.size());
    streams += stream.stored;
  }
  auto compressed = std::chrono::steady_clock::now();
  std::fprintf(stderr, "matching %.3f s, compressing %.3f s, %zu steps, %zu diff, %zu extra\n",
               std::chrono::duration<double>(matched - started).count(),
               std::chrono::duration<double>(compressed - matched).count(), delta.steps.size(),
               delta.diff.size(), delta.extra.size());
  std::ofstream out(patch_path, std::ios::binary);
  out << header << streams;
  return out ? 0 : 1;
}

// Decodes one stream of the patch on demand.
struct StreamReader {
  std::FILE* file = nullptr;
  std::uint64_t left = 0;  // stored bytes not read yet
  bool stored = false;     // the bytes as they are, not zstd
  ZSTD_DStream* stream = ZSTD_createDStream();
  std::vector<unsigned char> in = std::vector<unsigned char>(ZSTD_DStreamInSize());
  // Points into `in`, so it must be declared after it, and a copied reader's would still point at
  // the first one's buffer.
  ZSTD_inBuffer input{in.data(), 0, 0};

  // Fills `out` with exactly `size` bytes; false when the stream ends first.
  bool read(unsigned char* out, std::size_t size) {
    if (stored) {
      // The three streams lie back to back in one file, so reading past `left` would return bytes
      // of the next one.
      if (size > left || std::fread(out, 1, size, file) != size) return false;
      left -= size;
      return true;
    }
    ZSTD_outBuffer output{out, size, 0};
    while (output.pos < size) {
      // Refilled only once zstd has used up the last block, and capped at `left`, so that a
      // stream's final block stops short of its neighbour.
      if (input.pos == input.size && left > 0) {
        input.size = std::fread(in.data(), 1, std::min<std::uint64_t>(in.size(), left), file);
        input.pos = 0;
        left -= input.size;
        if (input.size == 0) return false;
      }
      std::size_t before = output.pos;
      std::size_t status = ZSTD_decompressStream(stream, &output, &input);
      if (ZSTD_isError(status)) return false;
      // Using up the input is no end by itself, as zstd may still hold decoded bytes. Only when a
      // call adds none either, with nothing left to read, is the stream over; without this test
      // the loop would never finish.
      if (output.pos == before && input.pos == input.size && left == 0) return false;
    }
    return true;
  }
};

// Rebuilds the new file step by step. A step gives a diff length, an extra length and a seek: that
// many diff bytes are added to source bytes, that many extra bytes are copied as they are, and the
// seek moves the source position for the next step.
int apply(const char* old_path, const char* patch_path, const char* out_path) {
  std::FILE* source = std::fopen(old_path, "rb");
  std::FILE* header_file = std::fopen(patch_path, "rb");
  std::FILE* out = std::fopen(out_path, "wb");
  if (!source || !header_file || !out) return 1;
  unsigned char header[56];
  if (std::fread(header, 1, 56, header_file) != 56) return 1;
  std::uint64_t offset = 56;
  StreamReader streams[3];
  for (int i = 0; i < 3; ++i) {
    // Each stream gets a handle of its own, since their reads interleave and each needs its own
    // place in the file. With stored sizes of 100 and 40 for the first two, the streams start at
    // 56, 156 and 196.
    streams[i].file = std::fopen(patch_path, "rb");
    std::fseek(streams[i].file, static_cast<long>(offset), SEEK_SET);
    streams[i].stored = get64(header + 8 + 16 * i) == 0;
    streams[i].left = get64(header + 16 + 16 * i);
    offset += streams[i].left;
  }
  std::uint64_t written = 0;
  std::int64_t position = 0;
  std::vector<unsigned char> buffer(1 << 20);
  std::vector<unsigned char> from(1 << 20);
  unsigned char step[24];
  while (written < get64(header)) {
    if (!streams[0].read(step, 24)) return 1;
    std::uint64_t diff_length = get64(step);
    std::uint64_t extra_length = get64(step + 8);
    auto seek = static_cast<std::int64_t>(get64(step + 16));
    std::fseek(source, static_cast<long>(position), SEEK_SET);
    for (std::uint64_t done = 0; done < diff_length;) {
      std::size_t piece = std::min<std::uint64_t>(buffer.size(), diff_length - done);
      if (!streams[1].read(buffer.data(), piece) || std::fread(from.data(), 1, piece, source) != piece)
        return 1;
      // The sum wraps at 256, so a diff byte of 0xff lowers a source byte by one: 0x41 becomes
      // 0x40.
      for (std::size_t i = 0; i < piece; ++i) buffer[i] = static_cast<unsigned char>(buffer[i] + from[i]);
      std::fwrite(buffer.data(), 1, piece, out);
      done += piece;
    }
    for (std::uint64_t done = 0; done < extra_length;) {
      std::size_t piece = std::min<std::uint64_t>(buffer.size(), extra_length - done);
      if (!streams[2].read(buffer.data(), piece)) return 1;
      std::fwrite(buffer.data(), 1, piece, out);
      done += piece;
    }
    written += diff_length + extra_length;
    // Extra bytes come from the patch and do not move the source position. From position 100, a
    // diff of 40 and a seek of -20 lead to 120.
    position += static_cast<std::int64_t>(diff_length) + seek;
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "make") == 0) {
    return make(argv[2], argv[3], argv[4], argc >= 6 ? static_cast<unsigned>(std::stoul(argv[5])) : 0,
                argc >= 7 ? std::stoi(argv[6]) : 19);
  }
  if (argc == 5 && std::strcmp(argv[1], "apply") == 0) return apply(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: delta_tool make OLD NEW PATCH [THREADS [LEVEL]] | apply OLD PATCH OUT\n");
  return 2;
}
