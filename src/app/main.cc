#include <exception>
#include <iostream>

#include "app/app.h"
#include "platform/console.h"
#include "platform/signal_cleanup.h"

namespace {

// A window that would close as the program ends stays until a key is
// pressed, so that the user sees how the run went.
int keep_window(int code) {
  if (tessiver::console_closes_at_exit()) {
    std::cout << "\nPress a key to close this window." << std::flush;
    tessiver::wait_for_key();
    std::cout << std::endl;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  tessiver::install_signal_cleanup();
  try {
    return keep_window(tessiver::run_program(argc, argv));
  } catch (const std::exception& e) {
    // Nothing is expected to throw but running out of memory; say so rather
    // than abort.
    std::cerr << "tessiver: " << e.what() << std::endl;
    return keep_window(1);
  }
}
