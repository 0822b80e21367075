#include "update/update_check.h"

#include <algorithm>
#include <iostream>

#include "update/process.h"

namespace tessiver {

namespace {

constexpr std::size_t kPieceLimit = 127;

}  // namespace

std::string fetch_url(std::string_view update_url) {
  std::string url = std::string(update_url) + "/version.txt";
  if (const std::size_t zero = url.find('\0'); zero != std::string::npos) url.resize(zero);
  return url;
}

void VersionTextReader::feed(std::string_view output) {
  for (const char c : output) {
    if (c == '\0') piece_cut_ = true;
    if (!piece_cut_) text_ += c;
    ++piece_length_;
    if (c == '\n' || piece_length_ == kPieceLimit) {
      piece_length_ = 0;
      piece_cut_ = false;
    }
  }
}

std::string VersionTextReader::text() const {
  std::string text = text_;
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

void check_online(const OpenPatch& patch) {
  const PatchHeader& header = patch.header;
  if (header.update_url.empty()) {
    std::cout << "No update URL provided in the patch file." << std::endl;
    return;
  }
  std::cout << "Checking online at: " << header.update_url << std::endl;

  // "--" ends curl's options, so that a URL beginning with "-" stays a URL.
  std::optional<ChildProcess> child = start_child({"curl", "-s", "--", fetch_url(header.update_url)});
  if (!child) {
    std::cerr << "Failed to run curl command." << std::endl;
    return;
  }
  VersionTextReader reader;
  char buffer[4096];
  while (const std::size_t n = read_child_output(*child, buffer, sizeof buffer)) {
    reader.feed(std::string_view(buffer, n));
  }
  wait_child(*child);

  const std::string latest = reader.text();
  std::cout << "Latest version online: " << latest << std::endl;
  if (latest != header.version) {
    std::cout << "An update is available!" << std::endl;
  } else {
    std::cout << "You have the latest version." << std::endl;
  }
}

}  // namespace tessiver
