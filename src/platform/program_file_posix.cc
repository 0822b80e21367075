/*
 * Returns fixed strings; the kernel resolves the path only when opened.
 */
#include "platform/program_file.h"

namespace tessiver {

std::string program_file_path() { return "/proc/self/exe"; }

const char* program_system() { return "linux"; }

}  // namespace tessiver
