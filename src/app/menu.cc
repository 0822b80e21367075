#include <iostream>
#include <limits>

#include "app/app.h"
#include "apply/apply.h"
#include "update/update_check.h"

namespace tessiver {

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

Choice discard_line(std::istream& in) {
  in.clear();
  in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  return Choice{Choice::invalid, 0};
}

}  // namespace

Choice read_choice(std::istream& in) {
  constexpr int kEnd = std::char_traits<char>::eof();
  while (is_space(in.peek())) in.get();
  if (in.peek() == kEnd) return Choice{Choice::end_of_input, 0};

  bool negative = false;
  if (in.peek() == '+' || in.peek() == '-') negative = in.get() == '-';
  long long magnitude = 0;
  bool any_digit = false;
  bool too_large = false;
  while (is_digit(in.peek())) {
    any_digit = true;
    magnitude = magnitude * 10 + (in.get() - '0');
    if (magnitude > static_cast<long long>(std::numeric_limits<int>::max()) + 1) {
      too_large = true;
      magnitude = 0;  // keeps consuming the digits without overflow
    }
  }
  const long long value = negative ? -magnitude : magnitude;
  if (!any_digit || too_large || value > std::numeric_limits<int>::max()) return discard_line(in);
  return Choice{Choice::number, static_cast<int>(value)};
}

Console run_menu(OpenPatch& patch) {
  for (;;) {
    std::cout << "\nSelect an option:\n"
              << "1. Apply Patch\n"
              << "2. Check Online for Updates\n"
              << "3. Exit\n"
              << "Choice: " << std::flush;
    const Choice choice = read_choice(std::cin);
    if (choice.kind == Choice::end_of_input || (choice.kind == Choice::number && choice.value == 3)) {
      std::cout << "Exiting." << std::endl;
      return Console::kept;
    }
    if (choice.kind == Choice::number && choice.value == 1) {
      if (apply_all_entries(patch) == Console::lost) return Console::lost;
    } else if (choice.kind == Choice::number && choice.value == 2) {
      check_online(patch);
    } else {
      std::cout << "Invalid option. Try again." << std::endl;
    }
  }
}

}  // namespace tessiver
