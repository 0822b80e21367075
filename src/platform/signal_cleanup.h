// The clean-up of a program's temporary files when a signal ends it, which a
// program asks for at its start. Nothing in the file-system layer sets it up
// by itself: a library's host that does not ask keeps its signals as they
// were.
#pragma once

namespace tessiver {

// Makes each signal that would end the process from outside (Ctrl-C,
// SIGTERM, SIGHUP, a closed output's SIGPIPE and the like) first remove the
// temporary names of the new files that runs in this process hold, then end
// it as it would have. A signal the caller ignores or handles stays so. Safe
// to call more than once, from any thread; call it before the first run.
//
// Without it, new files are still unnamed where the system allows, and a
// name left by a signal is removed by the next run that writes in its
// folder, as one left by `kill -9` is. On Windows temporary files go with the
// process anyway, so there is nothing to install.
void install_signal_cleanup();

}  // namespace tessiver
