// Another program that has a file mapped writable, dirtied its first page
// before a run, and stores into that page again when told: a store that
// faults only where the run wrote the page out first.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace tessiver::test {

class MappingWriter {
 public:
  // The first store writes `first` at byte 0, or the byte that is there;
  // the second writes 'N' at byte 1.
  explicit MappingWriter(const std::string& path, std::optional<char> first = std::nullopt) {
    if (::pipe(go_) != 0 || ::pipe(done_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::close(go_[1]);
    const int fd = ::open(path.c_str(), O_RDWR);
    void* map = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) ::_exit(1);
    auto* bytes = static_cast<volatile char*>(map);
    char signal = 0;
    bytes[0] = first ? *first : bytes[0];
    if (::write(done_[1], "1", 1) != 1 || ::read(go_[0], &signal, 1) != 1) ::_exit(1);
    bytes[1] = 'N';
    if (::write(done_[1], "2", 1) != 1) ::_exit(1);
    (void)::read(go_[0], &signal, 1);  // keeps the mapping until told to go
    ::_exit(0);
  }
  MappingWriter(const MappingWriter&) = delete;
  MappingWriter& operator=(const MappingWriter&) = delete;
  ~MappingWriter() {
    ::close(go_[1]);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  // Waits until the last store asked for is made.
  bool wait_done() {
    char signal = 0;
    return ::read(done_[0], &signal, 1) == 1;
  }
  // The second store, from any process that has this object's copy.
  void store_again() {
    if (::write(go_[1], "g", 1) == 1) (void)wait_done();
  }

 private:
  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace tessiver::test
