#include "lib/client.h"

#include <utility>

#include "apply/progress.h"

namespace tessiver {

std::string name_of(const tsv_event& event) { return std::string(event.name, event.name_length); }

std::string reason_of(const tsv_event& event) { return std::string(event.reason, event.reason_length); }

RunLines::RunLines(std::ostream& out, std::ostream& err, std::size_t file_entries, bool scripted,
                   std::function<void()> bar_pause, bool bar)
    : out_(out),
      err_(err),
      file_entries_(file_entries),
      scripted_(scripted),
      pause_(std::move(bar_pause)),
      bar_(bar) {}

void RunLines::progress(std::uint64_t done, std::uint64_t total) {
  // Tried entries are told in patch order, each after its steps: these are
  // of the next one, and an operation's one step draws no bar.
  if (tried_ < file_entries_ && bar_) draw_progress(out_, done, total, pause_);
}

void RunLines::event(const tsv_event& event) {
  if (event.stage != TSV_STAGE_TRIED) return;
  tried_ = event.index + 1;
  const EntryStatus status = entry_status(event.status);
  if (status == EntryStatus::console_lost) return;  // nothing more is shown
  // The bar of a file entry ends where its writing did.
  if (event.began_writing != 0 && bar_) out_ << std::endl;
  const std::string name = name_of(event);
  std::string reason = reason_of(event);
  if (scripted_ && event.kind == TSV_KIND_FILE_ENTRY) reason = scripted_reason(status, reason);
  if (status == EntryStatus::applied)
    patched(out_, name);
  else if (event.write_failed != 0)
    could_not_write(err_, name, reason);
  else
    skip(err_, name, reason);
}

void RunLines::on_progress(void* lines, const char*, size_t, uint64_t done, uint64_t total) {
  static_cast<RunLines*>(lines)->progress(done, total);
}

void RunLines::on_event(void* lines, const tsv_event* event) { static_cast<RunLines*>(lines)->event(*event); }

}  // namespace tessiver
