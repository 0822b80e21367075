// What the project's own programs need to be clients of the C API: they
// open and check a patch in their own ways (their messages, their key,
// standard input), run it through tsv_verify, tsv_apply and tsv_restore
// like any other caller, and draw their lines from the events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "apply/apply.h"
#include "patchfile/patch_file.h"
#include "tessiver.h"

namespace tessiver {

// A handle over a patch the caller opened and whose entries it checked
// (check_entries), for the runs and tsv_patch_close(). A patch read as it
// arrives is good for one run, as one from tsv_patch_open_reader() is.
tsv_patch* adopt_patch(OpenPatch patch);

// The patch a handle holds, for what is not a run (the menu's online check).
const OpenPatch& patch_of(const tsv_patch* patch);

// The engine's status of a TSV_STATUS_* number (failed for one it lacks).
EntryStatus entry_status(int number);

// An event's name and the engine's words as strings.
std::string name_of(const tsv_event& event);
std::string reason_of(const tsv_event& event);

// The lines a run of Apply Patch gives its entries as they are tried, drawn
// from the run's progress and events as the engine draws them: the bar of a
// file entry's chunks on `out` (where `bar` is set) ending in a new line,
// then "Patching NAME complete." on `out`, or on `err` "Could not write
// NAME: REASON." or "Skipping NAME: REASON.", the reason in the maker's
// words when `scripted`. Events of other stages draw nothing.
class RunLines {
 public:
  RunLines(std::ostream& out, std::ostream& err, std::size_t file_entries, bool scripted,
           std::function<void()> bar_pause, bool bar);
  void progress(std::uint64_t done, std::uint64_t total);
  void event(const tsv_event& event);
  // The callbacks of tsv_options that feed `lines`, with it as their user.
  static void on_progress(void* lines, const char* name, size_t name_length, uint64_t done, uint64_t total);
  static void on_event(void* lines, const tsv_event* event);

 private:
  std::ostream& out_;
  std::ostream& err_;
  std::size_t file_entries_;
  bool scripted_;
  std::function<void()> pause_;
  bool bar_;
  std::size_t tried_ = 0;  // the index of the entry being tried next
};

}  // namespace tessiver
