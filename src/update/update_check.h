// Check Online for Updates: asks the curl tool for the latest version text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "patchfile/patch_file.h"

namespace tessiver {

// The most of the latest-version text that is kept, and what follows the kept
// bytes on the console when more came.
inline constexpr std::size_t kVersionTextLimit = std::size_t{64} * 1024;
inline constexpr std::string_view kVersionTextCut = " [cut: more than 64 KiB]";

// How long curl may run: the build's TESSIVER_CURL_TIMEOUT_SECONDS.
std::chrono::seconds curl_timeout();

struct OnlineCheckOptions {
  std::chrono::seconds timeout = curl_timeout();
};

// Fetches the update URL followed by "/version.txt" through curl and reports
// whether its text differs from the patch's version. Once the text passes
// kVersionTextLimit, or curl has run `options.timeout`, curl and all it
// started are ended and the report uses what was read; a time-out is one line
// on standard error.
void check_online(const OpenPatch& patch, const OnlineCheckOptions& options = {});

// The URL handed to curl: `update_url` followed by "/version.txt", cut at the
// first zero byte.
std::string fetch_url(std::string_view update_url);

// Collects the version text from curl's output the way a line-reading call
// with a 128-byte buffer returns it: pieces of at most 127 bytes, each ending
// after a line feed, and each cut at its first zero byte. Line feeds and
// carriage returns are dropped, and at most kVersionTextLimit bytes kept.
class VersionTextReader {
 public:
  void feed(std::string_view output);
  const std::string& text() const { return text_; }
  // More text came than is kept; the text is then longer than any version.
  bool cut() const { return cut_; }

 private:
  std::string text_;
  std::size_t piece_length_ = 0;
  bool piece_cut_ = false;
  bool cut_ = false;
};

// Whether `online` names `version`. A cut text only matches a version that
// is longer than the kept text and begins with it.
bool is_latest(std::string_view version, const VersionTextReader& online);

}  // namespace tessiver
