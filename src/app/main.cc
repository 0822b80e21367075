#include <exception>
#include <iostream>

#include "app/app.h"
#include "platform/signal_cleanup.h"

int main(int argc, char** argv) {
  tessiver::install_signal_cleanup();
  try {
    return tessiver::run_program(argc, argv);
  } catch (const std::exception& e) {
    // Nothing is expected to throw but running out of memory; say so rather
    // than abort.
    std::cerr << "tessiver: " << e.what() << std::endl;
    return 1;
  }
}
