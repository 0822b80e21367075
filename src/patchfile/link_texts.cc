// Resolving link texts through the other links of a tree, without a tree.
#include "patchfile/link_texts.h"

#include <deque>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace tessiver {

namespace {

// The components of `text` in order, empty ones and "." left out.
std::vector<std::string> parts_of(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  // Taking `at` equal to the size as well gives an empty text, or one ending in a separator, a
  // last empty part, which is dropped. "a//./b" gives "a" and "b"; ".." is kept for the caller.
  while (at <= text.size()) {
    std::size_t end = text.find_first_of(separators, at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string name;
  for (const std::string& part : parts) name += (name.empty() ? "" : "/") + part;
  return name;
}

}  // namespace

Status check_link_resolves(const std::string& name, const std::string& text, const LinkLookup& link_at) {
  std::vector<std::string> at = parts_of(name, "/");
  if (at.empty()) return Status::outside("the link names no file");
  // Leaves the folder that holds the link, where its text starts: for "a/b/l" that is "a/b", depth
  // 2.
  at.pop_back();
  if (Status lexical = check_link_text(text, at.size()); !lexical.ok()) return lexical;
  const std::vector<std::string> first = parts_of(text, "/\\");
  std::deque<std::string> pending(first.begin(), first.end());
  int followed = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    // `at` holds the place reached with links already replaced, so ".." climbs from where a link
    // led. For a link "a/l" with the text "m/../x", where "a/m" holds "../b/c", the result is
    // "b/x", not "a/x".
    if (part == "..") {
      if (at.empty()) return Status::outside("the link leads out of the current folder");
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    const std::optional<std::string> through = link_at(joined(at));
    if (!through) continue;
    // Counted over the whole resolution, not for each link: the 41st link met fails, which also
    // ends a link that leads to itself.
    if (++followed > kMostLinksFollowed) return Status::outside(kLinkLoop);
    // A link's text is relative to the folder holding it, so its own name goes first.
    at.pop_back();
    // The text read on the way is checked as the link's own is.
    if (through->empty() || through->front() == '/' || through->front() == '\\')
      return Status::outside("the link leads out of the current folder");
    const std::vector<std::string> more = parts_of(*through, "/\\");
    // Put in front, so that the link's text is resolved before the components that followed the
    // link.
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return {};
}

Status check_link_set(const std::map<std::string, std::string>& links, std::string* failing) {
  const LinkLookup link_at = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = links.find(name);
    if (found == links.end()) return std::nullopt;
    return found->second;
  };
  for (const auto& [name, text] : links) {
    if (Status status = check_link_resolves(name, text, link_at); !status.ok()) {
      *failing = name;
      return status;
    }
  }
  return {};
}

}  // namespace tessiver
