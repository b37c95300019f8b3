#include "fieldio/series_file.h"

#include "fieldio/dialogue.h"

namespace fieldio {

block_words series_words(std::string_view doing) {
  return {"record", "snapshot", std::string(doing) + " " + std::string(series_name),
          "records read"};
}

std::string series_holds(std::uint64_t size) {
  const std::uint64_t records = whole_records(size);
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

std::string series_with_partial_record(std::uint64_t size) {
  return std::string(series_name) + " has " + std::to_string(size) + " bytes, " +
         counted(whole_records(size), "whole record") + " and " +
         counted(size % record_bytes, "byte") + " more";
}

}  // namespace fieldio
