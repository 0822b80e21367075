// A child process whose standard output comes to us through a pipe, ended
// together with everything it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/status.h"

namespace tessiver {

struct ChildProcess {
  long long id = -1;      // the platform's process handle or id
  long long output = -1;  // read end of the pipe
  long long job = -1;     // Windows: the job object that holds it and its own children
};

using Deadline = std::chrono::steady_clock::time_point;

// Starts `arguments[0]` with exactly these arguments and no shell, in a
// process group (on Windows, a job object) of its own; its standard error and
// input are this process's own. The program is looked up along PATH, whose
// empty and relative elements are skipped, and started by its absolute path.
// Errors: not_found (no such program along PATH), failed (it could not be
// started).
Status start_child(const std::vector<std::string>& arguments, ChildProcess* child);

struct ChildRead {
  std::size_t size = 0;    // 0 at the end of the output or on a read error
  bool timed_out = false;  // nothing came before the deadline
};

// Reads at most `size` bytes of the child's output into `buffer`, waiting for
// them until `deadline` at most.
ChildRead read_child_output(ChildProcess& child, char* buffer, std::size_t size, Deadline deadline);

// Closes the pipe and waits until `deadline` for the child to end; then ends
// whatever it started that still runs. Past the deadline, ends it as
// end_child does and returns timed_out. Its exit status is not kept.
Status wait_child(ChildProcess& child, Deadline deadline);

// Closes the pipe and ends the child and everything it started now (POSIX:
// SIGTERM to its process group, SIGKILL after a short grace), then reaps it.
void end_child(ChildProcess& child);

}  // namespace tessiver
