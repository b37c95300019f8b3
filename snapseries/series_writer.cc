#include "snapseries/series_writer.h"

#include <sys/mman.h>

#include <optional>
#include <utility>

#include "fieldio/dialogue.h"

namespace snapseries {

using fieldio::field_2d;

namespace {
std::size_t at(std::int32_t place) { return static_cast<std::size_t>(place); }

// Returns a field left unfilled, since every record is read whole into it before it
// is written, with the huge-page hint given before its first touch (see grid.h).
std::unique_ptr<field_2d> new_field() {
  auto field = std::make_unique_for_overwrite<field_2d>();
  (void)::madvise(field.get(), sizeof(field_2d), MADV_HUGEPAGE);
  return field;
}
}  // namespace

series_writer::series_writer(series_files& files, std::uint64_t kept, unsigned workers,
                             bool reserve, fieldio::snapshot_fields* positioned)
    : files_(files), kept_(kept), reserve_(reserve), positioned_(positioned) {
  fields_.push_back(new_field());
  if (workers < 2) return;
  try {
    // A positioned series: a field for each worker, which reads its records into it.
    // A stream: the ring, a field for each worker, one that the reader fills and one
    // ready for it, so that reading goes on while every worker is writing.
    const unsigned fields = positioned ? workers : workers + 2;
    for (unsigned k = 1; k < fields; ++k) fields_.push_back(new_field());
    for (unsigned k = 0; k < workers; ++k) {
      threads_.emplace_back([this, k] { work(positioned_ ? &fields_[k] : nullptr); });
    }
  } catch (const std::exception&) {
    // Where the memory or the threads run out, the workers started do the work, and
    // without any the reader writes each snapshot itself.
    if (threads_.empty()) {
      fields_.resize(1);
      return;
    }
  }
  if (!positioned) {
    for (const auto& f : fields_) free_.push_back(f.get());
  }
  window_ = static_cast<std::int32_t>(2 * threads_.size() + 2);
}

series_writer::~series_writer() { stop_and_join(); }

std::span<double> series_writer::field_for(bool chosen) {
  if (threads_.empty()) {
    if (stopped()) throw given_up{};
    reading_ = fields_.front().get();
    return *reading_;
  }
  std::unique_lock lock(mutex_);
  // The next place is handed_, which only the reader moves.
  room_.wait(lock, [&] {
    return stopped() || (!free_.empty() && (!chosen || handed_ - committed_ < window_));
  });
  if (stopped()) throw given_up{};
  reading_ = free_.back();
  free_.pop_back();
  return *reading_;
}

void series_writer::take(std::int32_t snapshot, double t) {
  queue(snapshot, std::exchange(reading_, nullptr), t);
}

void series_writer::skip() {
  field_2d* const f = std::exchange(reading_, nullptr);
  if (!threads_.empty()) give_back(f);
}

void series_writer::hand(std::int32_t snapshot, double t) {
  if (threads_.empty()) {
    if (stopped()) throw given_up{};
    queue(snapshot, fields_.front().get(), t);
    return;
  }
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped() || handed_ - committed_ < window_; });
    if (stopped()) throw given_up{};
  }
  queue(snapshot, nullptr, t);
}

// Lists the line of snapshot, with time t, at the next place among those handed on,
// then writes it from field (alone) or hands it to a worker.
void series_writer::queue(std::int32_t snapshot, field_2d* field, double t) {
  std::string line = fieldio::list_line({snapshot, t});
  job j{snapshot, 0, field, 0};
  {
    const std::lock_guard lock(mutex_);
    j.place = handed_;
    j.listed = (listed_.empty() ? kept_ : listed_.back()) + line.size();
    lines_.push_back(std::move(line));
    listed_.push_back(j.listed);
    ++handed_;
    if (!threads_.empty()) jobs_.push_back(j);
  }
  if (threads_.empty()) {
    write(j);
  } else {
    work_.notify_one();
  }
  if (stopped()) throw given_up{};
}

void series_writer::reading_failed() {
  std::int32_t handed;
  {
    const std::lock_guard lock(mutex_);
    handed = handed_;
  }
  fail(handed, std::current_exception());
}

void series_writer::finish() {
  stop_and_join();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void series_writer::stop_and_join() {
  {
    const std::lock_guard lock(mutex_);
    no_more_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void series_writer::give_back(field_2d* f) {
  {
    const std::lock_guard lock(mutex_);
    free_.push_back(f);
  }
  room_.notify_one();
}

void series_writer::fail(std::int32_t place, std::exception_ptr e) {
  {
    const std::lock_guard lock(mutex_);
    record_failure(place, std::move(e));
  }
  wake_all();
}

// The one place where a failure is recorded, under the lock: failure e of the
// snapshot at place (or of the reading after it); the earliest place's is the one
// reported.
void series_writer::record_failure(std::int32_t place, std::exception_ptr e) {
  if (place < failed_at_.load()) {
    failure_ = std::move(e);
    failed_at_.store(place);
  }
}

void series_writer::wake_all() {
  room_.notify_all();
  work_.notify_all();
  turn_.notify_all();
}

// The worker: takes snapshots in order and writes each whole, until there are no
// more; one after a failure of an earlier snapshot is given up. With a field of its
// own (a positioned series) it reads each snapshot into it, and frees it once done,
// so that the memory goes back while the others still write.
void series_writer::work(std::unique_ptr<field_2d>* own_field) {
  field_2d* const own = own_field ? own_field->get() : nullptr;
  for (;;) {
    job j{};
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return !jobs_.empty() || no_more_; });
      if (jobs_.empty()) break;
      j = jobs_.front();
      jobs_.pop_front();
    }
    if (own) j.field = own;
    if (j.place < failed_at_.load()) write(j);
    if (!own) give_back(j.field);
  }
  if (own_field) own_field->reset();
}

// Writes the snapshot of j to its file, finished once the list names it, then
// extends the list with every snapshot finished in order.
void series_writer::write(const job& j) {
  if (positioned_) {
    try {
      positioned_->read_field(j.snapshot, *j.field);
    } catch (...) {
      // Before its file's turn: the files from this one on are left as they were.
      fail(j.place, std::current_exception());
      return;
    }
  }
  std::optional<fieldio::text_output> out;
  try {
    out.emplace(open_in_turn(j));
  } catch (const given_up&) {
    return;
  }
  std::exception_ptr failure;
  try {
    files_.prepare(*out, reserve_);
    files_.write(*out, *j.field, j.listed);
  } catch (...) {
    failure = std::current_exception();
  }
  // Counted among the files being written until it is written, or emptied after a
  // failure, so that its room is free before a file that waits for it is opened.
  out.reset();
  {
    const std::lock_guard lock(mutex_);
    --writing_;
  }
  turn_.notify_all();
  if (failure) {
    fail(j.place, failure);
    return;
  }
  list_in_order(j.place);
}

void series_writer::list_in_order(std::int32_t place) {
  {
    const std::lock_guard lock(mutex_);
    if (written_.size() <= at(place)) written_.resize(at(place) + 1);
    written_[at(place)] = true;
    std::string text;
    std::int32_t next = committed_;
    while (next < static_cast<std::int32_t>(written_.size()) && written_[at(next)] &&
           next < failed_at_.load())
      text += lines_.at(at(next++));
    if (next == committed_) return;
    // Under the lock, so that the list is extended by one worker at a time and in
    // order, and its failure is recorded before another can extend it.
    try {
      files_.list(text, listed_.at(at(next - 1)));
      committed_ = next;
    } catch (...) {
      record_failure(committed_, std::current_exception());
    }
  }
  wake_all();
}

// Opens the file of the snapshot of j once those of every earlier snapshot are open;
// throws given_up when an earlier snapshot failed.
fieldio::text_output series_writer::open_in_turn(const job& j) {
  {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return opened_ == j.place || failed_at_.load() < j.place; });
    // Where the disk cannot hold every file being written and this one whole, the
    // files before it are finished first: a later snapshot half written never takes
    // the room an earlier one needs.
    if (writing_ > 0 && files_.room() < writing_ + 1)
      turn_.wait(lock, [&] { return writing_ == 0 || failed_at_.load() < j.place; });
    if (failed_at_.load() < j.place) throw given_up{};
  }
  auto next = [&](bool opened) {
    {
      const std::lock_guard lock(mutex_);
      opened_ = j.place + 1;
      if (opened) ++writing_;
    }
    turn_.notify_all();
  };
  try {
    fieldio::text_output out = files_.open(j.snapshot);
    next(true);
    return out;
  } catch (...) {
    // Recorded before the next file's turn comes, so that it is never opened.
    fail(j.place, std::current_exception());
    next(false);
    throw given_up{};
  }
}

}  // namespace snapseries
