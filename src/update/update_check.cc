/*
 * Asks curl for the version text at a patch's update URL and prints whether it matches the patch's
 * own version. check_online starts curl, passes each piece of output to a VersionTextReader until
 * the output ends, the text is cut or time runs out, then finishes the child and compares with
 * is_latest. One deadline covers both the reading and the wait for curl to end.
 */
#include "update/update_check.h"

#include <iostream>

#include "platform/shown_text.h"
#include "update/process.h"

#ifndef TESSIVER_CURL_TIMEOUT_SECONDS
#error "the build sets TESSIVER_CURL_TIMEOUT_SECONDS"
#endif

namespace tessiver {

namespace {

constexpr std::size_t kPieceLimit = 127;

}  // namespace

std::chrono::seconds curl_timeout() { return std::chrono::seconds(TESSIVER_CURL_TIMEOUT_SECONDS); }

std::string fetch_url(std::string_view update_url) {
  std::string url = std::string(update_url) + "/version.txt";
  // The suffix is added before the cut, so a URL with a zero byte inside loses "/version.txt" too.
  if (const std::size_t zero = url.find('\0'); zero != std::string::npos) url.resize(zero);
  return url;
}

// The piece's state lasts between calls, so it does not matter where the output is split. Dropped
// bytes count towards a piece's length as well. "1.2", a zero byte, "junk", a line feed and "3"
// give "1.23".
void VersionTextReader::feed(std::string_view output) {
  for (const char c : output) {
    if (c == '\0') piece_cut_ = true;
    if (!piece_cut_ && c != '\n' && c != '\r') {
      if (text_.size() < kVersionTextLimit) {
        text_ += c;
      } else {
        cut_ = true;
      }
    }
    ++piece_length_;
    if (c == '\n' || piece_length_ == kPieceLimit) {
      piece_length_ = 0;
      piece_cut_ = false;
    }
  }
}

bool is_latest(std::string_view version, const VersionTextReader& online) {
  if (!online.cut()) return version == online.text();
  return version.size() > online.text().size() && version.starts_with(online.text());
}

void check_online(const OpenPatch& patch, const OnlineCheckOptions& options) {
  const PatchHeader& header = patch.header;
  if (header.update_url.empty()) {
    std::cout << "No update URL provided in the patch file." << std::endl;
    return;
  }
  std::cout << "Checking online at: " << shown_text(header.update_url, std::cout) << std::endl;

  // "--" ends curl's options, so that a URL beginning with "-" stays a URL.
  ChildProcess child;
  if (!start_child({"curl", "-s", "--proto", "=http,https", "--", fetch_url(header.update_url)}, &child)
           .ok()) {
    std::cerr << "Failed to run curl command." << std::endl;
    return;
  }
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  VersionTextReader reader;
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    const ChildRead read = read_child_output(child, buffer, sizeof buffer, deadline);
    timed_out = read.timed_out;
    if (read.size == 0) break;
    reader.feed(std::string_view(buffer, read.size));
    // Later bytes could not change the kept text or the result.
    if (reader.cut()) break;
  }
  if (timed_out || reader.cut()) {
    end_child(child);
  } else {
    // wait_child ends curl itself when the deadline passes, so no end_child is needed here.
    timed_out = wait_child(child, deadline).code() == StatusCode::timed_out;
  }
  if (timed_out) {
    std::cerr << "Online check timed out after " << options.timeout.count() << " s." << std::endl;
  }

  std::cout << "Latest version online: " << shown_text(reader.text(), std::cout)
            << (reader.cut() ? kVersionTextCut : "") << std::endl;
  if (!is_latest(header.version, reader)) {
    std::cout << "An update is available!" << std::endl;
  } else {
    std::cout << "You have the latest version." << std::endl;
  }
}

}  // namespace tessiver
