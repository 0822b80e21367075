// The payloads of a format 3 patch while its plan is made: frames go to a
// temporary file as they are encoded, so that the maker's memory does not
// grow with the patch, and are copied into the patch once its head is
// written. Internal to the make room.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "crypto/digest.h"
#include "delta/encode.h"
#include "platform/bytes.h"
#include "platform/file_system.h"

namespace tessiver {

// One payload in the store: `size` bytes at `at`, and their SHA-256.
struct PayloadRef {
  std::uint64_t at = 0;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};

class PayloadStore : public PayloadSink {
 public:
  // A store in a new temporary file beside `out_path`, or in the system's
  // temporary folder for standard output ("-"). The message of a failure
  // begins with `out_path`, as writing the patch there would.
  static Status open(const std::string& out_path, std::unique_ptr<PayloadStore>* store,
                     FileSystem& file_system = system_file_system());
  explicit PayloadStore(std::unique_ptr<File> file) : file_(std::move(file)) {}

  // A new payload starts at the end of the store.
  void begin();
  Status append(const std::uint8_t* data, std::size_t size) override;
  Status restart() override;
  // The payload since begin().
  Status finish(PayloadRef* ref);
  // Gives back the room of `ref` when it is the last payload.
  void discard(const PayloadRef& ref);
  // Writes the bytes of `ref` to `out`.
  Status copy(const PayloadRef& ref, std::ostream& out);

 private:
  Status flush();

  std::unique_ptr<File> file_;
  Bytes pending_;                                             // bytes after `written_`, not yet in the file
  std::uint64_t written_ = 0;                                 // bytes in the file
  std::uint64_t start_ = 0;                                   // of the payload being made
  std::unique_ptr<Sha256> sha_ = std::make_unique<Sha256>();  // of the payload being made
};

}  // namespace tessiver
