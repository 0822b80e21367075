// tessiver as a build configured with TESSIVER_TRUSTED_KEYS holding
// tests/data/signing.pub and tests/data/delta-signing.pub runs it: the same
// program with the keys handed in, for the tests.
#include <exception>
#include <iostream>

#include "app/app.h"
#include "platform/signal_cleanup.h"
#include "test_key.h"

int main(int argc, char** argv) {
  tessiver::install_signal_cleanup();
  try {
    tessiver::Trust trust{true, {}};
    if (const tessiver::Status read = tessiver::read_public_keys(TESSIVER_TEST_KEY, &trust.keys);
        !read.ok()) {
      std::cerr << "tessiver_trusting: " << read.message() << std::endl;
      return 2;
    }
    return tessiver::run_program(argc, argv, trust);
  } catch (const std::exception& e) {
    std::cerr << "tessiver_trusting: " << e.what() << std::endl;
    return 1;
  }
}
