// Reading a whole file quickly, and copying one in the kernel, on Linux: a
// second thread reads ahead while the caller hashes, and a copy is a clone
// (FICLONE) or copy_file_range() over the data stretches only
// (SEEK_DATA/SEEK_HOLE), alongside the reading. Small files, and machines
// with two cores or fewer, are read in the caller's thread: there a thread
// costs more than it saves.
#include "platform/file_stream_linux.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cores.h"
#include "platform/posix_io.h"

namespace tessiver {

namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 20;
constexpr std::size_t kReadAhead = 4;
// The kernel copy goes in pieces, each handed to write-back as it lands, so
// that the final flush has little left to do.
constexpr std::size_t kCopyPiece = std::size_t{64} << 20;

// Files up to this size are read and copied without any other thread.
constexpr std::uint64_t kAloneBytes = std::uint64_t{2} << 20;

// A read buffer of kReadPiece bytes, taken from its owner's spares and
// given back when it goes.
class PooledBuffer {
 public:
  explicit PooledBuffer(ReadBuffers& owner) : owner_(&owner), data_(owner.take()) {}
  PooledBuffer(PooledBuffer&&) = default;
  ~PooledBuffer() {
    if (data_) owner_->give_back(std::move(data_));
  }
  std::uint8_t* data() const { return data_.get(); }

 private:
  ReadBuffers* owner_;
  std::unique_ptr<std::uint8_t[]> data_;
};

// Whether this process may run on more than two processors: with two, the
// hash and the kernel copy take both, and a thread that reads ahead only
// competes with them.
bool many_cores() {
  static const bool many = usable_cores() > 2;
  return many;
}

// read_through() without a second thread.
Status read_alone(int fd, const ByteVisitor& visit, std::uint64_t* size, ReadBuffers& buffers) {
  const PooledBuffer buffer(buffers);
  for (;;) {
    std::size_t got = 0;
    if (Status status = read_fully_at(fd, *size, buffer.data(), kReadPiece, &got); !status.ok())
      return status;
    if (got == 0) return {};
    visit(buffer.data(), got);
    *size += got;
  }
}

// Hands the file to `visit` in order. A second thread reads ahead into a
// ring of buffers, so that copying out of the page cache overlaps with
// what `visit` does (hashing, which bounds the whole).
Status read_through(int fd, const ByteVisitor& visit, std::uint64_t* size, ReadBuffers& buffers) {
  struct Slot {
    PooledBuffer data;
    std::size_t got = 0;
    bool full = false;
  };
  std::vector<Slot> slots;
  slots.reserve(kReadAhead);
  for (std::size_t i = 0; i < kReadAhead; ++i) slots.push_back(Slot{PooledBuffer(buffers)});
  std::mutex mutex;
  std::condition_variable changed;
  Status read_status;
  bool done = false, stop = false;
  std::thread reader;
  const auto read_ahead = [&] {
    std::uint64_t offset = 0;
    for (std::size_t i = 0;; i = (i + 1) % slots.size()) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !slots[i].full || stop; });
        if (stop) return;
      }
      std::size_t got = 0;
      const Status status = read_fully_at(fd, offset, slots[i].data.data(), kReadPiece, &got);
      {
        std::lock_guard lock(mutex);
        if (!status.ok()) read_status = status;
        done = !status.ok() || got == 0;
        slots[i].got = got;
        slots[i].full = !done;
        offset += got;
      }
      changed.notify_all();
      if (done) return;
    }
  };
  try {
    reader = std::thread(read_ahead);
  } catch (const std::system_error&) {
    return read_alone(fd, visit, size, buffers);
  }
  for (std::size_t i = 0;; i = (i + 1) % slots.size()) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slots[i].full || done; });
      if (!slots[i].full) break;
    }
    visit(slots[i].data.data(), slots[i].got);
    *size += slots[i].got;
    {
      std::lock_guard lock(mutex);
      slots[i].full = false;
    }
    changed.notify_all();
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  reader.join();
  return read_status;
}

// Copies this file from its start into `target` until the end, by the
// kernel where it can and through a buffer where it cannot. Only the
// file's data is copied: its holes stay holes, so that a sparse target
// does not fill the disk.
Status copy_into(int from, int target, const std::atomic<bool>& stop, ReadBuffers& buffers) {
  struct stat info {};
  if (::fstat(from, &info) != 0) return last_error();
  const off_t size = info.st_size;
  if (::ftruncate(target, size) != 0) return last_error();
  bool kernel = true;
  std::unique_ptr<PooledBuffer> buffer;
  off_t at = 0;
  while (at < size && !stop) {
    // The next stretch of data; where holes cannot be found, all is data.
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) return {};  // only a hole is left
    if (data < 0) data = at;
    off_t end = ::lseek(from, data, SEEK_HOLE);
    if (end < 0) end = size;
    end = std::min(end, size);
    while (data < end && !stop) {
      const std::size_t piece = static_cast<std::size_t>(std::min<off_t>(end - data, kCopyPiece));
      if (kernel) {
        off_t in = data, out = data;
        const ssize_t n = ::copy_file_range(from, &in, target, &out, piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
          kernel = false;
          continue;
        }
        if (n < 0) return last_error();
        if (n == 0) return {};  // the file shrank meanwhile
        ::sync_file_range(target, data, n, SYNC_FILE_RANGE_WRITE);
        data += n;
        continue;
      }
      if (!buffer) buffer = std::make_unique<PooledBuffer>(buffers);
      std::size_t got = 0;
      if (Status status = read_fully_at(from, static_cast<std::uint64_t>(data), buffer->data(),
                                        std::min(kReadPiece, piece), &got);
          !status.ok()) {
        return status;
      }
      if (got == 0) return {};
      if (!write_all(target, buffer->data(), got, static_cast<std::uint64_t>(data))) return last_error();
      data += static_cast<off_t>(got);
    }
    at = end;
  }
  return {};
}

}  // namespace

std::unique_ptr<std::uint8_t[]> ReadBuffers::take() {
  {
    const std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      std::unique_ptr<std::uint8_t[]> kept = std::move(spare_.back());
      spare_.pop_back();
      return kept;
    }
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(kReadPiece);
}

void ReadBuffers::give_back(std::unique_ptr<std::uint8_t[]> buffer) {
  const std::lock_guard lock(mutex_);
  if (spare_.size() < kReadAhead) spare_.push_back(std::move(buffer));
}

StreamResult stream_file(int fd, const ByteVisitor& visit, int copy, ReadBuffers& buffers) {
  StreamResult result;
  struct stat info {};
  const bool small = ::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) <= kAloneBytes;
  if (!small) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A clone shares the blocks and costs nothing; otherwise the kernel copies
  // alongside the reading here, or after it for a small file.
  std::atomic<bool> stop{false};
  std::thread copier;
  bool copy_after = false;
  if (copy >= 0 && ::ioctl(copy, FICLONE, fd) != 0) {
    copy_after = small;
    try {
      if (!small) copier = std::thread([&] { result.copy = copy_into(fd, copy, stop, buffers); });
    } catch (const std::system_error&) {
      copy_after = true;
    }
  }
  if (visit) {
    result.read = small || !many_cores() ? read_alone(fd, visit, &result.size, buffers)
                                         : read_through(fd, visit, &result.size, buffers);
  } else {
    result.read = ::fstat(fd, &info) == 0 ? Status() : last_error();
    result.size = static_cast<std::uint64_t>(info.st_size);
  }
  if (!result.read.ok()) stop = true;
  if (copier.joinable()) copier.join();
  if (copy_after && result.read.ok()) result.copy = copy_into(fd, copy, stop, buffers);
  return result;
}

}  // namespace tessiver
