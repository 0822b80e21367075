#include <iostream>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "app/app.h"
#include "apply/apply.h"
#include "apply/progress.h"
#include "lib/client.h"
#include "patchfile/delta_section.h"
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

std::string message_of(const tsv_patch* patch) {
  std::size_t length = 0;
  const char* text = tsv_patch_message(patch, &length);
  return std::string(text, length);
}

// Apply Patch: each entry on its own beneath the current folder, through
// the library, its lines drawn from the run's progress and events.
Console apply_entries(tsv_patch* patch) {
  std::size_t file_entries = 0;
  (void)tsv_patch_count(patch, &file_entries, nullptr);  // a damaged patch is the run's to say
  RunLines lines(std::cout, std::cerr, file_entries, false, pause_after_chunk, true);
  tsv_options options;
  tsv_options_init(&options);
  options.partial = 1;
  // The signature was checked when the patch was opened.
  options.trust = TSV_TRUST_GIVEN_ONLY;
  options.progress = RunLines::on_progress;
  options.event = RunLines::on_event;
  options.user = &lines;
  // A run whose console is gone stops before it puts anything more in
  // place.
  options.keep_going = [](void*) { return std::cout ? 1 : 0; };
  constexpr const char* kRoot = ".";
  const int result = tsv_apply(patch, kRoot, &options);
  if (result == TSV_E_NO_MEMORY) throw std::bad_alloc();
  if (result == TSV_E_INTERNAL) throw std::runtime_error(tsv_result_name(result));
  if (result == TSV_E_ROOT) {
    // The message names the folder first: "ROOT: WHY".
    std::cerr << "Could not open the current folder: "
              << message_of(patch).substr(std::string(kRoot).size() + 2) << "." << std::endl;
  } else if (result == TSV_E_DAMAGED || result == TSV_E_TOO_NEW) {
    // A delta section of a newer format says so in its own line.
    const StatusCode code = result == TSV_E_TOO_NEW ? StatusCode::too_new : StatusCode::damaged;
    std::cerr << delta_section_message(Status::error(code, message_of(patch))) << std::endl;
  }
  return result == TSV_E_STOPPED ? Console::lost : Console::kept;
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

Console run_menu(tsv_patch* patch) {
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
      if (apply_entries(patch) == Console::lost) return Console::lost;
    } else if (choice.kind == Choice::number && choice.value == 2) {
      check_online(patch_of(patch));
    } else {
      std::cout << "Invalid option. Try again." << std::endl;
    }
  }
}

}  // namespace tessiver
