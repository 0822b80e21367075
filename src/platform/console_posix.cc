#include <csignal>

#include "platform/console.h"

namespace tessiver {

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void init_console() {
  // Ignoring a signal only fails for invalid signal numbers.
  (void)std::signal(SIGXFSZ, SIG_IGN);
}

// POSIX streams carry bytes as they are.
void use_bytes(ByteStream) {}

bool console_closes_at_exit() { return false; }

void wait_for_key() {}

}  // namespace tessiver
