/*
 * Runs programs and test bodies in forked children whose standard streams are in-memory files, so
 * no pipe can fill up and block either side. run_program prepares the environment and passes an
 * execve call as the body to run_in_child, which forks, applies the options, waits for the child
 * and then reads its output back. Parent and child share these files together with their offsets,
 * so a seek to the start comes before reading.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "test_support.h"

extern char** environ;

namespace tessiver::test {

const char* const kExecutableSuffix = "";

void install_stand_in_curl(const std::string& bin_dir, const std::string& data_dir) {
  const std::string script = bin_dir + "/curl";
  // The shell's printf repeats its format for each argument, which gives one zero-terminated entry
  // per argument. /bin/cat has its full path because a test may run the script with a PATH that
  // lacks /bin.
  write_file(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + data_dir + "/args'\n/bin/cat '" + data_dir +
                         "/body.txt'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

std::string test_binary_dir() { return std::filesystem::path(TESSIVER_BINARY).parent_path().string(); }

namespace {

int memory_file(const std::string& contents) {
  const int fd = ::memfd_create("tessiver-test", 0);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  if (!contents.empty() &&
      ::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    throw std::runtime_error("write to memfd failed");
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Closes fd as well, so a descriptor can be drained only once.
std::string drain(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

RunResult run_in_child(const std::function<int()>& body, const RunOptions& options) {
  const int in = memory_file(options.input);
  const int out = memory_file("");
  const int err = memory_file("");
  // Text still buffered at the fork would exist in both processes, and the child would write it
  // into its captured output.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.file_size_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.as_unprivileged_user && ::geteuid() == 0) {
      const gid_t nobody = 65534;
      // The groups must go first: after setuid the process no longer has the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(125);
    }
    const int code = body();
    // _exit flushes no buffers, so anything the body printed and left buffered would be lost
    // without these calls.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(in);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  RunResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_memory_kib = usage.ru_maxrss;
  result.out = drain(out);
  result.err = drain(err);
  return result;
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Names are compared up to the first '=', so a change A=2 drops an inherited A=1 but leaves
    // AB=1 alone.
    for (const std::string& change : options.env) replaced |= change.substr(0, change.find('=')) == name;
    if (!replaced) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
  return run_in_child(
      [&] {
        std::vector<std::string> args = argv;
        std::vector<char*> argp, envp;
        for (std::string& s : args) argp.push_back(s.data());
        argp.push_back(nullptr);
        for (std::string& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        ::execve(argp[0], argp.data(), envp.data());
        // Reached only when execve fails. It does not search PATH, so argv[0] must be a path.
        return 127;
      },
      options);
}

}  // namespace tessiver::test
