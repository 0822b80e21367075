/*
 * Runs a program as the leader of its own process group, with its standard output on a pipe, and
 * ends that group afterwards. start_child fills a ChildProcess, read_child_output takes the output
 * from it, and wait_child or end_child finishes it. Those two close the pipe first and reap last,
 * because the child's pid is also the group's id and stays reserved only until the child is
 * reaped.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "update/process.h"

extern char** environ;

namespace tessiver {

namespace {

// The absolute path of `program` along PATH (the system's default path when
// PATH is unset), or empty. Empty and relative elements would name the
// current folder, which holds the files being patched, so they are skipped.
std::string find_program(const std::string& program) {
  std::string path;
  if (const char* value = std::getenv("PATH")) {
    path = value;
  } else {
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    // confstr counts the closing zero byte in the size it returns, so one is taken off.
    if (!path.empty()) path.resize(::confstr(_CS_PATH, path.data(), path.size()) - 1);
  }
  std::size_t start = 0;
  // With PATH "/usr/bin::bin:/opt/" and "curl", this tries /usr/bin/curl, passes over the empty
  // element and "bin", then tries /opt/curl.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves it a zombie, so that its process group id stays reserved
  // until the group has been signalled.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    // Any other error, such as ECHILD, leaves nothing to wait for; calling it an exit keeps the
    // callers' loops from running on.
    if (errno != EINTR) return true;
  }
  return info.si_pid != 0;
}

// Needs a started child that is not yet reaped. The signal goes before waitpid, which frees the id
// for reuse; it also ends a child that outlived SIGTERM, so that waitpid does not wait for it
// indefinitely.
void reap(ChildProcess& child) {
  const pid_t pid = static_cast<pid_t>(child.id);
  ::kill(-pid, SIGKILL);  // what it started and left behind
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.id = -1;
}

void close_output(ChildProcess& child) {
  if (child.output >= 0) ::close(static_cast<int>(child.output));
  child.output = -1;
}

}  // namespace

Status start_child(const std::vector<std::string>& arguments, ChildProcess* child) {
  if (arguments.empty()) return Status::failed("no program to start");
  const std::string program =
      arguments.front().find('/') == std::string::npos ? find_program(arguments.front()) : arguments.front();
  if (program.empty()) return Status::not_found(arguments.front() + ": not found along PATH");
  // Both ends close on exec, so the child keeps only the copy on its standard output. The parent
  // closes its own write end after the spawn; otherwise reading would never reach the end of the
  // output.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Status::failed(std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // glibc's posix_spawn reports a failed exec as its own error.
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (error != 0) {
    ::close(pipe_fds[0]);
    return Status::error(error == ENOENT ? StatusCode::not_found : StatusCode::failed,
                         program + ": " + std::strerror(error));
  }
  *child = ChildProcess{pid, pipe_fds[0], pid};
  return {};
}

ChildRead read_child_output(ChildProcess& child, char* buffer, std::size_t size, Deadline deadline) {
  const int fd = static_cast<int>(child.output);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {0, true};
    pollfd ready{fd, POLLIN, 0};
    // The cap keeps the wait within an int: with 90 s left, poll waits 60 s, gives 0, and the next
    // round waits the rest.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    if (polled < 0) return {};
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return {n > 0 ? static_cast<std::size_t>(n) : 0, false};
  }
}

Status wait_child(ChildProcess& child, Deadline deadline) {
  // Closed before the wait, so that a child still writing fails instead of blocking on a full
  // pipe.
  close_output(child);
  const pid_t pid = static_cast<pid_t>(child.id);
  while (!has_exited(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      end_child(child);
      return Status::timed_out("it did not end in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reap(child);
  return {};
}

void end_child(ChildProcess& child) {
  close_output(child);
  const pid_t pid = static_cast<pid_t>(child.id);
  // The group's id is the child's, reserved while the child is not reaped.
  ::kill(-pid, SIGTERM);
  const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Only the child itself is watched: if it exits after 20 ms, the rest of its group gets SIGKILL
  // from reap then, not after 500 ms.
  while (!has_exited(pid) && std::chrono::steady_clock::now() < grace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reap(child);
}

}  // namespace tessiver
