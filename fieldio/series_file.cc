/*
 * Words what a run says of the series and reads its records in one of two ways. read_up_to comes
 * first and picks the way: if the file's size is known, time_at and read_field read at computed
 * offsets and time_at moves the counter in shown_; if not, next_record takes blocks in turn from
 * in_turn_. end_reading drops both.
 */
#include "fieldio/series_file.h"

#include "fieldio/dialogue.h"

namespace fieldio {

block_words series_words(std::string_view doing) {
  return {"record", "snapshot", std::string(doing) + " " + std::string(series_name),
          "records read"};
}

std::string series_holds(std::uint64_t size) {
  const std::uint64_t records = whole_records(size);
  // Tested before the record count, which is 0 for an empty file too.
  if (size == 0) return std::string(series_name) + " is empty (holds no record)";
  if (records == 0)
    return std::string(series_name) + " holds no whole record (" + counted(size, "byte") +
           "; a record has " + std::to_string(record_bytes) + ")";
  return std::string(series_name) + " holds " + counted(records, "record");
}

std::string series_without_record() {
  return std::string(series_name) + " holds no whole record, and a record has " +
         std::to_string(record_bytes) + " bytes";
}

// For example, 8388621 bytes give 1 whole record and 5 bytes more.
std::string series_with_partial_record(std::uint64_t size) {
  return std::string(series_name) + " has " + std::to_string(size) + " bytes, " +
         counted(whole_records(size), "whole record") + " and " +
         counted(size % record_bytes, "byte") + " more";
}

series_reader::series_reader(std::string_view doing)
    : file_(binary_input::open(std::string(series_name))), words_(series_words(doing)) {}

std::optional<std::uint64_t> series_reader::records() const {
  if (!file_.size()) return std::nullopt;
  return whole_records(*file_.size());
}

void series_reader::read_up_to(std::int32_t last) {
  last_ = last;
  if (file_.size()) {
    shown_.emplace(words_.label, words_.unit, static_cast<std::uint64_t>(last));
  } else {
    in_turn_.emplace(file_, n2d, last, words_);
  }
}

double series_reader::next_record(std::span<double> into) {
  return in_turn_->next_block(into.data());
}

// Needs a file of known size and an earlier read_up_to, since records() and shown_ are
// dereferenced unchecked.
double series_reader::time_at(std::int32_t snapshot) {
  // What a reading in turn would meet before snapshot, found from the length alone.
  if (static_cast<std::uint64_t>(snapshot) > *records()) {
    end_reading();
    throw blocks_end_error(file_, *file_.size(), record_bytes, last_, words_);
  }
  double t = 0;
  file_.read_at(time_offset(snapshot), 1, &t);
  shown_->update(static_cast<std::uint64_t>(snapshot));
  return t;
}

// Leaves shown_ alone: several threads may be here at once, and the counter has no lock.
void series_reader::read_field(std::int32_t snapshot, field_2d& field) {
  file_.read_at(field_offset(snapshot), n2d, field.data());
}

void series_reader::end_reading() {
  in_turn_.reset();
  shown_.reset();
}

}  // namespace fieldio
