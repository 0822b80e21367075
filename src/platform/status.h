// The one way everything below the console layers reports an error: a code
// that callers branch on and a text for it (the system's own, or the
// reader's), which only a console layer shows.
#pragma once

#include <string>
#include <utility>

namespace tessiver {

enum class StatusCode {
  ok,
  not_found,      // the file or a folder on its way does not exist
  not_regular,    // a folder, FIFO, device or other special file
  outside,        // the name leads out of the folder it is resolved in
  unsafe_name,    // a name that may not be a target name, by its form
  changed,        // the file is no longer the one that was checked
  not_supported,  // the file system cannot do this; nothing was changed
  damaged,        // a patch file cut short, or declaring more than it holds
  too_new,        // a patch file of a format newer than this build reads
  timed_out,      // a deadline passed first
  failed,         // any other error of the system
};

class Status {
 public:
  Status() = default;  // ok
  static Status error(StatusCode code, std::string message) { return Status(code, std::move(message)); }
  static Status not_found(std::string message) { return error(StatusCode::not_found, std::move(message)); }
  static Status not_regular(std::string message) {
    return error(StatusCode::not_regular, std::move(message));
  }
  static Status outside(std::string message) { return error(StatusCode::outside, std::move(message)); }
  static Status unsafe_name(std::string message) {
    return error(StatusCode::unsafe_name, std::move(message));
  }
  static Status changed(std::string message) { return error(StatusCode::changed, std::move(message)); }
  static Status not_supported(std::string message) {
    return error(StatusCode::not_supported, std::move(message));
  }
  static Status damaged(std::string message) { return error(StatusCode::damaged, std::move(message)); }
  static Status too_new(std::string message) { return error(StatusCode::too_new, std::move(message)); }
  static Status timed_out(std::string message) { return error(StatusCode::timed_out, std::move(message)); }
  static Status failed(std::string message) { return error(StatusCode::failed, std::move(message)); }

  bool ok() const { return code_ == StatusCode::ok; }
  StatusCode code() const { return code_; }
  // The text of the error, as in "Permission denied"; empty when ok.
  const std::string& message() const { return message_; }

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::ok;
  std::string message_;
};

}  // namespace tessiver
