/*
 * Moves a build's bytes between file and hash through borrowed buffers: the workers are given
 * pointers, not copies. PieceWorker counts the bytes handed over and the bytes done with, and a
 * buffer may be refilled only once the done count has passed its end. SourceReader recycles its
 * oldest block by that rule. ResultWriter passes each full buffer to its writing worker, which
 * stores it and then hands the same bytes to the hash, so waits must go in that order too.
 */
#include "apply/buffered_io.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/cores.h"

namespace tessiver {

PieceWorker::PieceWorker(bool threaded, Work work) : work_(std::move(work)) {
  if (!threaded) return;
  try {
    // Every member that run() uses must exist by now, which holds because thread_ is declared
    // last. From here on, joinable() is what tells the two modes apart.
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: each piece is worked on as it comes.
  }
}

// Stopping does not drop queued pieces: run() leaves only once the queue is empty, so their
// buffers must live until the join.
PieceWorker::~PieceWorker() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PieceWorker::add(const std::uint8_t* data, std::size_t size) {
  if (!thread_.joinable()) {
    if (failure_.ok()) failure_ = work_(data, size);
    // Counted even after a failure, as in run(), so that waits on done_ still end.
    handed_ += size;
    done_ = handed_;
    return;
  }
  {
    const std::lock_guard<std::mutex> hold(lock_);
    queue_.emplace_back(data, size);
    handed_ += size;
  }
  changed_.notify_all();
}

void PieceWorker::done_through(std::uint64_t count) {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> hold(lock_);
  // Capped at what was handed over, since a larger count would never be reached. This matters
  // after a failed write, whose bytes never get to the hash.
  changed_.wait(hold, [&] { return done_ >= std::min(count, handed_); });
}

Status PieceWorker::status() {
  const std::lock_guard<std::mutex> hold(lock_);
  return failure_;
}

Status PieceWorker::finish() {
  done_through(handed_);
  return status();
}

void PieceWorker::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [&] { return stop_ || !queue_.empty(); });
    // Woken with nothing queued means stop_ is set.
    if (queue_.empty()) return;
    const auto [data, size] = queue_.front();
    queue_.pop_front();
    const bool failed = !failure_.ok();
    // The work runs unlocked, so the builder can queue more pieces meanwhile.
    hold.unlock();
    Status status = failed ? Status() : work_(data, size);
    hold.lock();
    if (failure_.ok()) failure_ = std::move(status);
    done_ += size;
    changed_.notify_all();
  }
}

namespace {

// Below this, a file is built by one thread.
constexpr std::uint64_t kThreadedSize = std::uint64_t{16} << 20;

}  // namespace

unsigned build_threads(std::uint64_t size) {
  if (size < kThreadedSize) return 0;
  const unsigned cores = usable_cores();
  // One core stays with the builder: 2 cores give 1 thread, 4 give 3, and 8 still give 3.
  return cores <= 1 ? 0 : std::min(cores - 1, 3u);
}

// The extra byte lets one read both fetch a small file and meet its end: 10000 expected bytes make
// a block of 10001, and the short read sets at_end_.
SourceReader::SourceReader(File& file, std::uint64_t size, OrderedHasher* hash)
    : file_(file),
      hash_(hash),
      block_size_(static_cast<std::size_t>(std::clamp<std::uint64_t>(size + 1, 4096, kBlock))) {}

SourceReader::~SourceReader() {
  // The hash may still be reading the blocks.
  if (hash_ != nullptr) hash_->hashed_through(next_);
}

Status SourceReader::read_block() {
  Bytes bytes;
  if (blocks_.size() == kBlocks) {
    // The oldest block's storage is about to be overwritten, so the hash must be through with it
    // first.
    if (hash_ != nullptr) hash_->hashed_through(blocks_.front().offset + blocks_.front().bytes.size());
    bytes = std::move(blocks_.front().bytes);
    blocks_.pop_front();
  }
  bytes.resize(block_size_);
  std::size_t got = 0;
  if (Status status = file_.read_at(next_, bytes.data(), bytes.size(), &got); !status.ok()) return status;
  at_end_ = got < bytes.size();
  if (got == 0) return {};
  bytes.resize(got);
  if (hash_ != nullptr) hash_->add(bytes.data(), got);
  blocks_.push_back(Block{next_, std::move(bytes)});
  next_ += got;
  return {};
}

Status SourceReader::read(std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  const std::uint64_t first = blocks_.empty() ? next_ : blocks_.front().offset;
  // Before the blocks kept: read again, as any piece was before.
  if (offset < first) return file_.read_at(offset, buffer, size, got);
  // With 4 MiB blocks and next_ at 4 MiB, an offset of 9 MiB jumps, while one of 8 MiB is reached
  // by reading on.
  if (hash_ == nullptr && offset > next_ + block_size_) {
    // Far ahead of what was read, with nothing to hash on the way.
    blocks_.clear();
    next_ = offset;
    at_end_ = false;
  }
  while (*got < size) {
    const std::uint64_t at = offset + *got;
    if (at >= next_) {
      // The end of the file is no error: the caller sees it as `*got` below `size`.
      if (at_end_) return {};
      if (Status status = read_block(); !status.ok()) return status;
      continue;
    }
    const auto block = std::find_if(blocks_.begin(), blocks_.end(), [at](const Block& kept) {
      return at >= kept.offset && at < kept.offset + kept.bytes.size();
    });
    if (block == blocks_.end()) {
      std::size_t more = 0;
      Status status = file_.read_at(at, buffer + *got, size - *got, &more);
      *got += more;
      return status;
    }
    const auto from = static_cast<std::size_t>(at - block->offset);
    const std::size_t take = std::min(size - *got, block->bytes.size() - from);
    std::memcpy(buffer + *got, block->bytes.data() + from, take);
    *got += take;
  }
  return {};
}

// A `*size` above `limit` tells the caller that the file is too long. Without a hash nothing is
// read here, and `*size` is just where reading stopped.
Status SourceReader::finish(std::uint64_t limit, std::uint64_t* size) {
  while (hash_ != nullptr && !at_end_ && next_ <= limit) {
    if (Status status = read_block(); !status.ok()) return status;
  }
  *size = next_;
  return {};
}

ResultWriter::ResultWriter(File* file, std::uint64_t at, std::uint64_t size, OrderedHasher& hash,
                           bool threaded)
    : file_(file),
      at_(at),
      hash_(hash),
      buffer_size_(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kBuffer))),
      buffers_(kBuffers),
      ends_(kBuffers, 0),
      writing_(threaded, [this](const std::uint8_t* data, std::size_t length) {
        // stored_ advances only here, in the worker's hands. A failed write returns before the
        // hash is given the piece.
        if (file_ != nullptr) {
          if (Status status = file_->write_at(at_ + stored_, data, length); !status.ok()) return status;
          if (Status status = file_->write_back(at_ + stored_, length); !status.ok()) return status;
        }
        stored_ += length;
        hash_.add(data, length);
        return Status();
      }) {}

ResultWriter::~ResultWriter() {
  // The writing and the hash may still be reading the buffers.
  writing_.done_through(flushed_);
  hash_.hashed_through(flushed_);
}

Status ResultWriter::write(const std::uint8_t* data, std::size_t size) {
  while (size != 0) {
    Bytes& buffer = buffers_[current_];
    if (buffer.size() != buffer_size_) buffer.resize(buffer_size_);
    const std::size_t take = std::min(size, buffer_size_ - filled_);
    std::memcpy(buffer.data() + filled_, data, take);
    filled_ += take;
    written_ += take;
    data += take;
    size -= take;
    if (filled_ == buffer_size_) {
      if (Status status = flush(); !status.ok()) return status;
    }
  }
  return {};
}

Status ResultWriter::flush() {
  if (filled_ != 0) {
    writing_.add(buffers_[current_].data(), filled_);
    flushed_ += filled_;
    // Remembers when this buffer is free again. With 4 MiB buffers the first ends at 4 MiB, and is
    // waited for after the third flush; a buffer not yet used has 0 and costs no wait.
    ends_[current_] = flushed_;
    filled_ = 0;
    current_ = (current_ + 1) % kBuffers;
    // The buffer taken next may still be in the writing's or the hash's hands.
    writing_.done_through(ends_[current_]);
    // Must follow the wait on the writing, which feeds the hash: asked earlier, the hash might not
    // have been handed these bytes and would return at once.
    hash_.hashed_through(ends_[current_]);
  }
  // A write that failed on the way stops the build at the next piece.
  return writing_.status();
}

Status ResultWriter::finish(Sha256Digest* digest) {
  if (Status status = flush(); !status.ok()) return status;
  // Only when the writing is through has the hash been given every byte.
  if (Status status = writing_.finish(); !status.ok()) return status;
  return hash_.finish(digest);
}

}  // namespace tessiver
