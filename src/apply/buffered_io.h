// The reading of a source and the writing of a result while one is built:
// the source read front to back in large blocks that its SHA-256 may be
// taken of as they arrive, the result gathered into large writes, each
// hash on a thread of its own where the process has the cores for it.
// Internal to the apply room. The calls on the source file are made by the
// thread that builds, in order; those on the result file too, but for a
// large result, whose writes go to a thread of their own: either way what
// a build asks of each file comes in the same order on every run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "platform/bytes.h"
#include "platform/file_system.h"

namespace tessiver {

// Work on pieces of bytes handed over in order: `work` run on each, on a
// thread of its own when `threaded` (else at once, in the caller's thread).
// A piece must stay as it is until done_through() says it was worked on.
// Once `work` fails, the pieces after it are let go of untouched and
// status() says why.
class PieceWorker {
 public:
  using Work = std::function<Status(const std::uint8_t* data, std::size_t size)>;
  PieceWorker(bool threaded, Work work);
  PieceWorker(const PieceWorker&) = delete;
  PieceWorker& operator=(const PieceWorker&) = delete;
  ~PieceWorker();

  void add(const std::uint8_t* data, std::size_t size);
  // Waits until the first `count` bytes handed over are done with.
  void done_through(std::uint64_t count);
  // Whether the work went well so far.
  Status status();
  // Waits for every piece, then says whether all went well.
  Status finish();

 private:
  void run();

  Work work_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::pair<const std::uint8_t*, std::size_t>> queue_;
  std::uint64_t handed_ = 0;
  std::uint64_t done_ = 0;
  Status failure_;
  bool stop_ = false;
  std::thread thread_;
};

// A SHA-256 taken through a PieceWorker.
class OrderedHasher {
 public:
  explicit OrderedHasher(bool threaded)
      : worker_(threaded, [this](const std::uint8_t* data, std::size_t size) {
          hash_.update(data, size);
          return Status();
        }) {}
  void add(const std::uint8_t* data, std::size_t size) { worker_.add(data, size); }
  void hashed_through(std::uint64_t count) { worker_.done_through(count); }
  // Waits for every byte handed over, then gives the digest.
  Status finish(Sha256Digest* digest) {
    if (Status status = worker_.finish(); !status.ok()) return status;
    return hash_.finish(digest);
  }

 private:
  Sha256 hash_;
  PieceWorker worker_;
};

// The threads of one build of `size` bytes, besides the builder's: as many
// as the process's CPU mask leaves cores beside the builder, up to three
// (the writing of the result, its hash, the source's hash, in that order
// of need); none for a small file, whose threads would cost more than its
// hash.
unsigned build_threads(std::uint64_t size);

// Reads a source for a builder that asks for pieces at any offset, mostly
// forward: the file is read front to back in large blocks, a few kept for
// the pieces asked for, so that many small pieces cost no read each. With
// `hash`, every byte of the file is read in order and hashed, and the
// pieces the builder is given come from those very blocks; a piece before
// the blocks kept is read again from the file. Memory: kBlocks blocks.
class SourceReader {
 public:
  // `size` is the file's expected size, which bounds the blocks' size.
  SourceReader(File& file, std::uint64_t size, OrderedHasher* hash);
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;
  ~SourceReader();

  // As File::read_at.
  Status read(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got);
  // With a hash, reads and hashes the rest of the file, and gives its size
  // (up to `limit` + 1: a file longer than it is not read to its end).
  Status finish(std::uint64_t limit, std::uint64_t* size);

  static constexpr std::size_t kBlock = std::size_t{4} << 20;
  static constexpr std::size_t kBlocks = 4;

 private:
  struct Block {
    std::uint64_t offset = 0;
    Bytes bytes;
  };

  // Reads the next block at next_, letting the oldest go when kBlocks are kept.
  Status read_block();

  File& file_;
  OrderedHasher* hash_;
  std::size_t block_size_;
  std::deque<Block> blocks_;
  std::uint64_t next_ = 0;  // where the next block is read
  bool at_end_ = false;     // the last read met the end of the file
};

// Gathers a result written front to back into large writes at `at` on in
// `file` (none: only hashed), each put on its way to the disk once written,
// and takes its SHA-256 through `hash`; the writes are made on a thread of
// their own when `threaded`, the only calls on `file` while it builds.
class ResultWriter {
 public:
  // `size` is the result's declared size, which bounds the buffers' size.
  ResultWriter(File* file, std::uint64_t at, std::uint64_t size, OrderedHasher& hash, bool threaded);
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;
  ~ResultWriter();

  Status write(const std::uint8_t* data, std::size_t size);
  // Writes what is gathered and gives the result's digest.
  Status finish(Sha256Digest* digest);
  std::uint64_t written() const { return written_; }

  static constexpr std::size_t kBuffer = std::size_t{4} << 20;
  static constexpr std::size_t kBuffers = 3;

 private:
  Status flush();

  File* file_;
  std::uint64_t at_;
  OrderedHasher& hash_;
  std::size_t buffer_size_;
  std::vector<Bytes> buffers_;
  std::vector<std::uint64_t> ends_;  // of each buffer's bytes last handed to the hash
  std::size_t current_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t written_ = 0;  // bytes taken
  std::uint64_t flushed_ = 0;  // bytes handed to the writing
  std::uint64_t stored_ = 0;   // bytes written to the file, in the writing's hands
  PieceWorker writing_;
};

}  // namespace tessiver
