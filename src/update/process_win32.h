// Windows only: the command line that CreateProcessW is given.
#pragma once

#include <string>
#include <vector>

namespace tessiver {

// Joins `arguments`, each quoted so that CommandLineToArgvW gives it back
// unchanged, whatever it holds.
std::wstring command_line_for(const std::vector<std::wstring>& arguments);

}  // namespace tessiver
