// Streaming a file on Linux, for File::stream().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/file_system.h"

namespace tessiver {

// Read buffers kept from one file to the next by their owner (a file system
// object): making and zero-filling them again for every small file cost more
// than reading it. At most a few are kept; safe to share between threads.
class ReadBuffers {
 public:
  // A buffer of the read size, kept or new.
  std::unique_ptr<std::uint8_t[]> take();
  // Keeps `buffer` for a later take(), or lets it go.
  void give_back(std::unique_ptr<std::uint8_t[]> buffer);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

// Reads the file `fd` from its start, handing every byte to `visit` (which
// may be empty); with `copy` (a new empty file of the same file system, or
// -1 for none) it also makes `copy` a duplicate, alongside the reading. The
// buffers come from `buffers` and go back there.
StreamResult stream_file(int fd, const ByteVisitor& visit, int copy, ReadBuffers& buffers);

}  // namespace tessiver
