// tessiver as a build configured with TESSIVER_TRUSTED_KEYS=tests/data/signing.pub
// runs it: the same program with the key handed in, for the tests.
#include <exception>
#include <iostream>

#include "app/app.h"
#include "test_key.h"

int main(int argc, char** argv) {
  try {
    std::string error;
    const tessiver::Trust trust{true, tessiver::read_public_keys(TESSIVER_TEST_KEY, &error)};
    if (!error.empty()) {
      std::cerr << "tessiver_trusting: " << error << std::endl;
      return 2;
    }
    return tessiver::run_program(argc, argv, trust);
  } catch (const std::exception& e) {
    std::cerr << "tessiver_trusting: " << e.what() << std::endl;
    return 1;
  }
}
