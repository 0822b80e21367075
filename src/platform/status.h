// The one way the lower layers report an error: a code that callers branch
// on and the system's own text for it, which the console layer shows.
#pragma once

#include <string>
#include <utility>

namespace tessiver {

enum class StatusCode {
  ok,
  not_found,      // the file or a folder on its way does not exist
  not_regular,    // a folder, FIFO, device or other special file
  outside,        // the name leads out of the folder it is resolved in
  changed,        // the file is no longer the one that was checked
  not_supported,  // the file system cannot do this; nothing was changed
  damaged,        // a patch file cut short, or declaring more than it holds
  failed,         // any other error of the system
};

class Status {
 public:
  Status() = default;
  static Status error(StatusCode code, std::string message) { return Status(code, std::move(message)); }
  static Status failed(std::string message) { return Status(StatusCode::failed, std::move(message)); }
  static Status not_supported(std::string message) {
    return Status(StatusCode::not_supported, std::move(message));
  }

  bool ok() const { return code_ == StatusCode::ok; }
  StatusCode code() const { return code_; }
  // The system's text for the error, as in "Permission denied".
  const std::string& message() const { return message_; }

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::ok;
  std::string message_;
};

}  // namespace tessiver
