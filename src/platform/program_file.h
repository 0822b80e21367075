// The file of the running program, which a self-applying program reads its
// own patch from.
#pragma once

#include <string>

namespace tessiver {

// A path that opens the running program's own file: /proc/self/exe on
// Linux, which stays the file that runs whatever is renamed meanwhile; the
// module's path, as UTF-8, on Windows. Empty when the system gives none.
std::string program_file_path();

// The system this program runs on, as the maker's --for names it: "linux"
// or "windows".
const char* program_system();

}  // namespace tessiver
