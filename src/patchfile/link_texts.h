// Where the links of a tree lead once a patch is applied: the one rule by
// which the maker refuses to write, and the engine refuses to make, a link
// that leads out of the folder the patch is applied in.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/status.h"

namespace tessiver {

// The text of the link at the target name `name` ("/" between components)
// in the tree the links are checked against, or nothing where no link is.
using LinkLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Links followed in resolving one text, as the kernel allows, before the
// text is taken for a loop.
inline constexpr int kMostLinksFollowed = 40;

// The message of check_link_resolves() for a loop.
inline constexpr const char* kLinkLoop = "the link leads through a loop of links";

// Whether the link at `name` holding `text` leads to a place inside the
// root: the text is taken component by component from the link's folder,
// "/" and "\" both separating, each link met on the way (`link_at`) replaced
// by its own text as the system does, ".." at the root leading out. The
// text need not lead to anything. Errors: outside, naming why (it leads out,
// or through more than kMostLinksFollowed links: a loop).
Status check_link_resolves(const std::string& name, const std::string& text, const LinkLookup& link_at);

// check_link_resolves() for every link of `links` (name to text), each
// resolved through the others: the first name that fails, in name order,
// goes to `failing`.
Status check_link_set(const std::map<std::string, std::string>& links, std::string* failing);

}  // namespace tessiver
