// Names of new files that a signal must not leave behind.
//
// New files are unnamed where the system allows it; elsewhere, and while a new
// file is given its final name, it has a temporary name. Once a program has
// called install_signal_cleanup() (signal_cleanup.h), the handler of the
// signals that end a run removes the names held here, then lets the signal
// end the process as it would have. A signal handler reaches only what the
// whole process shares, so the names are held in one table of the process;
// until the clean-up is installed nothing is put in it.
#pragma once

#include <signal.h>

#include <string>

namespace tessiver {

// Holds back every signal that can be held while names change, so that a run
// is never ended between two renames that belong together.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

struct TempName;

// A name the handler removes, for as long as the object holds it, where the
// clean-up is installed.
class TempNameGuard {
 public:
  TempNameGuard() = default;
  TempNameGuard(const TempNameGuard&) = delete;
  TempNameGuard& operator=(const TempNameGuard&) = delete;
  ~TempNameGuard() { release(); }

  // Returns false when the clean-up is not installed or every slot is taken;
  // the name is then not guarded.
  bool hold(int folder, const std::string& name);
  void release();

 private:
  TempName* slot_ = nullptr;
};

// A fresh ".tessiver-" name, unlikely to be taken: its letters come from
// the system's random source each time, so that no two callers share a
// sequence.
std::string random_temp_name();

// Whether `name` has the shape random_temp_name() gives.
bool is_temp_name(const char* name);

}  // namespace tessiver
