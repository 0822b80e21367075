#include "platform/temp_names_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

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

extern "C" void remove_temp_names_and_end(int signal_number) {
  for (TempName& slot : temp_names) {
    const int folder = slot.folder.load();
    if (folder >= 0) ::unlinkat(folder, slot.name, 0);
  }
  (void)::signal(signal_number, SIG_DFL);
  (void)::raise(signal_number);  // delivered, with its default action, on return
}

}  // namespace

void install_signal_handlers() {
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

std::string random_temp_name() {
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = kTempPrefix;
  for (std::size_t i = 0; i < kTempLetters; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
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
