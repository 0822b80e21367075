// Check Online for Updates: asks the curl tool for the latest version text.
#pragma once

#include <string>
#include <string_view>

#include "patchfile/patch_file.h"

namespace tessiver {

// Fetches the update URL followed by "/version.txt" through curl and reports
// whether its text differs from the patch's version.
void check_online(const OpenPatch& patch);

// The URL handed to curl: `update_url` followed by "/version.txt", cut at the
// first zero byte.
std::string fetch_url(std::string_view update_url);

// Collects the version text from curl's output the way a line-reading call
// with a 128-byte buffer returns it: pieces of at most 127 bytes, each ending
// after a line feed, and each cut at its first zero byte.
class VersionTextReader {
 public:
  void feed(std::string_view output);
  // The text with every line feed and then every carriage return removed.
  std::string text() const;

 private:
  std::string text_;
  std::size_t piece_length_ = 0;
  bool piece_cut_ = false;
};

}  // namespace tessiver
