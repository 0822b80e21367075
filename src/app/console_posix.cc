/*
 * Ignores SIGXFSZ process-wide, so an oversized write fails with EFBIG.
 */
#include <csignal>

#include "app/console.h"

namespace tessiver {

void init_console() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace tessiver
