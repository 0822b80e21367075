// The program of the differ's committed pair: differ_test.cc compares two
// builds of it, the second with TESSIVER_PAIR_NEWER defined, which changes
// one branch of the option parser and so moves the code after it.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const char* usage() { return "usage: words [--top N] [--pattern REGEX] [--lower] < text"; }

// The defaults hold for options not given. The pattern includes the apostrophe, so "don't" counts
// as one word.
struct Options {
  std::size_t top = 10;
  std::string pattern = "[A-Za-z']+";
  bool lower = false;
};

// Returns false at the first unknown argument, and also when --top or --pattern comes last without
// a value, since both then fall through to the final branch. `options` may be partly filled by
// then. A repeated option overrides the earlier one.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--top" && i + 1 < argc) {
      options.top = std::stoul(argv[++i]);
    } else if (argument == "--pattern" && i + 1 < argc) {
      options.pattern = argv[++i];
    } else if (argument == "--lower") {
      options.lower = true;
#ifdef TESSIVER_PAIR_NEWER
    } else if (argument == "--upper" || argument == "-u") {
      // Undoes an earlier --lower, so of the two options the later one wins.
      options.lower = false;
#endif
    } else {
      return false;
    }
  }
  return true;
}

// Matches are sought line by line, so none can span a line break. With `lower`, "The" and "the"
// share one count.
std::unordered_map<std::string, std::size_t> count(std::istream& in, const std::regex& word, bool lower) {
  std::unordered_map<std::string, std::size_t> counts;
  std::string line;
  while (std::getline(in, line)) {
    for (auto it = std::sregex_iterator(line.begin(), line.end(), word); it != std::sregex_iterator(); ++it) {
      std::string text = it->str();
      if (lower)
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
      ++counts[text];
    }
  }
  return counts;
}

std::string report(const std::unordered_map<std::string, std::size_t>& counts, std::size_t top) {
  std::vector<std::pair<std::string, std::size_t>> sorted(counts.begin(), counts.end());
  // Highest count first, ties in byte order of the text. Texts are unique, so the order is fully
  // fixed and doesn't depend on how the hash map iterates.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // Groups every distinct word, not just the top ones. With the=3, cat=2, horse=1 and `top` 1, the
  // report lists only "the", then 2 words of length 3 and 1 of length 5.
  std::map<std::size_t, std::vector<std::string>> by_length;
  for (const auto& [text, n] : sorted) by_length[text.size()].push_back(text);
  std::ostringstream out;
  for (std::size_t i = 0; i < std::min(top, sorted.size()); ++i) {
    out << sorted[i].second << '\t' << sorted[i].first << '\n';
  }
  for (const auto& [length, texts] : by_length)
    out << "length " << length << ": " << texts.size() << " words\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << usage() << '\n';
    return 2;
  }
  // Both compiling the pattern and matching with it can throw regex_error. The report is complete
  // before it is printed, so a failure leaves standard output empty and exits with 2, as a usage
  // error does.
  try {
    std::regex word(options.pattern, std::regex::ECMAScript | std::regex::optimize);
    std::cout << report(count(std::cin, word, options.lower), options.top);
  } catch (const std::regex_error& error) {
    std::cerr << "bad pattern: " << error.what() << '\n';
    return 2;
  }
  return 0;
}
