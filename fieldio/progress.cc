#include "fieldio/progress.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "fieldio/fd_io.h"

namespace fieldio {
namespace {

// The counter is cosmetic: a failed write to the terminal is ignored rather than
// turned into a failure of the run.
void write_stderr(const std::string& text) {
  (void)write_all(STDERR_FILENO, text.data(), text.size());
}

// The length of the counter line on the terminal, for erase_progress_on_signal: it
// is raised before a longer line is drawn and lowered only once the line is erased,
// so a signal handler never erases less than is shown.
std::atomic<std::size_t> shown_on_terminal{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free, "a signal handler reads it");

constexpr auto first_delay = std::chrono::seconds(1);
// Redrawing more often than this would only cost terminal output.
constexpr auto redraw_interval = std::chrono::milliseconds(100);

}  // namespace

progress_counter::progress_counter(std::string_view label, std::string_view unit,
                                   std::uint64_t total)
    : enabled_(::isatty(STDERR_FILENO) == 1), label_(label), unit_(unit), total_(total) {
  if (enabled_) next_draw_ = clock::now() + first_delay;
}

void progress_counter::update(std::uint64_t count) {
  if (!enabled_) return;
  const clock::time_point now = clock::now();
  if (now < next_draw_) return;
  next_draw_ = now + redraw_interval;
  std::string line = label_ + ": " + std::to_string(count) + " ";
  if (total_ > 0) line += "of " + std::to_string(total_) + " ";
  line += unit_;
  // Blanks cover whatever of a longer earlier line would still show.
  const std::size_t length = line.size();
  if (length < shown_) line.append(shown_ - length, ' ');
  shown_ = length > shown_ ? length : shown_;
  shown_on_terminal.store(shown_);
  write_stderr("\r" + line);
}

void progress_counter::finish() {
  if (shown_ > 0) {
    std::string blank(shown_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    write_stderr(blank);
    shown_on_terminal.store(0);
  }
  shown_ = 0;
  enabled_ = false;
}

void erase_progress_on_signal() noexcept {
  std::size_t left = shown_on_terminal.load();
  if (left == 0) return;
  const int saved = errno;
  char blanks[64];
  for (char& c : blanks) c = ' ';
  (void)write_all(STDERR_FILENO, "\r", 1);
  for (std::size_t n; left > 0; left -= n) {
    n = left < sizeof blanks ? left : sizeof blanks;
    (void)write_all(STDERR_FILENO, blanks, n);
  }
  (void)write_all(STDERR_FILENO, "\r", 1);
  errno = saved;
}

}  // namespace fieldio
