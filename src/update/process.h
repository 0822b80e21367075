// A child process whose standard output comes to us through a pipe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tessiver {

struct ChildProcess {
  long long id = -1;      // the platform's process handle or id
  long long output = -1;  // read end of the pipe
};

// Starts `arguments[0]`, found through the command search, with exactly these
// arguments and no shell; its standard error and input are this process's own.
// Returns nothing when it cannot be started, a program not found included.
std::optional<ChildProcess> start_child(const std::vector<std::string>& arguments);

// Reads at most `size` bytes of the child's output into `buffer`; 0 at its end
// or on a read error.
std::size_t read_child_output(ChildProcess& child, char* buffer, std::size_t size);

// Closes the pipe and waits for the child to end. Its exit status is not kept.
void wait_child(ChildProcess& child);

}  // namespace tessiver
