#include "platform/temp_names_posix.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/signal_cleanup.h"

namespace tessiver {

namespace {

// Every signal whose default action ends the process and that may come from
// outside it.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGQUIT, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
constexpr std::size_t kMaxTempNames = 8;

}  // namespace

struct TempName {
  std::atomic<int> folder{-1};  // -1: slot free
  char name[64] = {};
};

namespace {

TempName temp_names[kMaxTempNames];
// Set once the handlers are in place; until then no name is held.
std::atomic<bool> cleanup_installed{false};

extern "C" void remove_temp_names_and_end(int signal_number) {
  for (TempName& slot : temp_names) {
    const int folder = slot.folder.load();
    if (folder >= 0) ::unlinkat(folder, slot.name, 0);
  }
  (void)::signal(signal_number, SIG_DFL);
  (void)::raise(signal_number);  // delivered, with its default action, on return
}

}  // namespace

void install_signal_cleanup() {
  static const bool installed = [] {
    for (const int signal_number : kEndingSignals) {
      struct sigaction current {};
      if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = remove_temp_names_and_end;
      sigemptyset(&action.sa_mask);
      for (const int other : kEndingSignals) sigaddset(&action.sa_mask, other);
      ::sigaction(signal_number, &action, nullptr);
    }
    cleanup_installed.store(true);
    return true;
  }();
  (void)installed;
}

SignalsHeld::SignalsHeld() {
  sigset_t set;
  sigfillset(&set);
  for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&set, own);
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool TempNameGuard::hold(int folder, const std::string& name) {
  release();
  if (!cleanup_installed.load()) return false;
  for (TempName& slot : temp_names) {
    if (slot.folder.load() >= 0) continue;
    (void)std::snprintf(slot.name, sizeof slot.name, "%s", name.c_str());
    slot.folder.store(folder);
    slot_ = &slot;
    return true;
  }
  return false;
}

void TempNameGuard::release() {
  if (slot_ != nullptr) slot_->folder.store(-1);
  slot_ = nullptr;
}

constexpr char kTempPrefix[] = ".tessiver-";
constexpr std::size_t kTempLetters = 12;

namespace {

// Fills `bytes` from the kernel's random source. Where that cannot answer
// (a kernel without getrandom, a filter that forbids it), the clock, the
// process and the thread are mixed instead: a name taken by chance is tried
// again by every caller, so these need only differ from call to call.
void fill_random(std::uint8_t* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t state =
      static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
  state ^= static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::gettid());
  for (; got < size; ++got) {
    // splitmix64: each step a well-mixed function of the one before.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    bytes[got] = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
}

}  // namespace

std::string random_temp_name() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr unsigned kCount = sizeof kLetters - 1;
  // Bytes past the largest multiple of kCount are passed over, so that
  // every letter is as likely.
  constexpr unsigned kLimit = 256 / kCount * kCount;
  std::string letters;
  std::uint8_t noise[2 * kTempLetters];
  while (letters.size() < kTempLetters) {
    fill_random(noise, sizeof noise);
    for (const std::uint8_t byte : noise) {
      if (byte < kLimit && letters.size() < kTempLetters) letters += kLetters[byte % kCount];
    }
  }
  return kTempPrefix + letters;
}

bool is_temp_name(const char* name) {
  if (std::strncmp(name, kTempPrefix, sizeof kTempPrefix - 1) != 0) return false;
  const char* letters = name + sizeof kTempPrefix - 1;
  std::size_t count = 0;
  for (; letters[count] != '\0'; ++count) {
    if (std::isalnum(static_cast<unsigned char>(letters[count])) == 0) return false;
  }
  return count == kTempLetters;
}

}  // namespace tessiver
