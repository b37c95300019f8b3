// End-to-end runs of snappicker on short snapshot series: the chosen snapshot, its
// echo and time lines, the end of the series, and reading from a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/programs.h"

namespace {

using fixtures::matrix_of;
using fixtures::record_bytes;
using fixtures::seven_records;

const std::string prompt = programs::prompts(programs::named("snappicker"));

TEST(Snappicker, WritesTheChosenSnapshot) {
  const struct {
    std::string answer;
    std::size_t file_size;
    int record;
    std::string first_line, last_line;  // values (1, 1) and (1024, 1024), by hand
  } cases[] = {
      {"1\n", 7 * record_bytes, 1, "  0.10001-306\n", " -0.11024+205\n"},
      {"5\n", 7 * record_bytes, 5, "  0.50001-306\n", " -0.51024+205\n"},
      {"7\n", 7 * record_bytes, 7, "  0.70001-306\n", " -0.71024+205\n"},
      {"  +05, 9\n", 7 * record_bytes, 5, "  0.50001-306\n", " -0.51024+205\n"},
      // Records after the chosen one are never read, even when one is cut short.
      {"4\n", 5 * record_bytes - 8, 4, "  0.40001-306\n", " -0.41024+205\n"},
  };
  for (const auto& c : cases) {
    fixtures::run_on_records(
        "snappicker", c.answer, c.file_size,
        [&](const harness::result& r, const harness::run_dir& dir) {
          ASSERT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(r.err, "");
          EXPECT_EQ(r.out, prompt + " You have selected number " + std::to_string(c.record) +
                               "\n time = " + std::to_string(c.record) + ".25\n");
          const std::string matrix = dir.read("vort_a.dat");
          EXPECT_EQ(matrix.size(), 14693376u);
          EXPECT_EQ(harness::count_lines(matrix), 1049600u);
          EXPECT_EQ(matrix.substr(0, 14), c.first_line);
          EXPECT_EQ(matrix.substr(matrix.size() - 27, 14), c.last_line);
          EXPECT_TRUE(matrix == matrix_of(c.record));
        });
  }
}

TEST(Snappicker, SeriesEndingBeforeTheSearchStopsIsFatal) {
  const struct {
    std::string answer;
    std::size_t file_size;
    std::string echo;
    std::string err;  // the message after "snappicker: read vort.dat: "
  } cases[] = {
      // One past the last: the count of whole records comes from where the file ended.
      {"8\n", 7 * record_bytes, "8",
       "unexpected end of file at byte 58720312 (needed 58720320): vort.dat holds 7 records and "
       "snapshot 8 was asked for"},
      // No match: the search runs to the end.
      {"0\n", 7 * record_bytes, "0",
       "unexpected end of file at byte 58720312 (needed 58720320): vort.dat holds 7 records; a "
       "number outside 1..10000 searches all 10000 records"},
      {"-2\n", 7 * record_bytes, "-2",
       "unexpected end of file at byte 58720312 (needed 58720320): vort.dat holds 7 records; a "
       "number outside 1..10000 searches all 10000 records"},
      {"10001\n", 7 * record_bytes, "10001",
       "unexpected end of file at byte 58720312 (needed 58720320): vort.dat holds 7 records; a "
       "number outside 1..10000 searches all 10000 records"},
      // The last number searched is a number asked for, not one outside the search.
      {"10000\n", record_bytes, "10000",
       "unexpected end of file at byte 8388616 (needed 8388624): vort.dat holds 1 record and "
       "snapshot 10000 was asked for"},
      // The chosen record cut short.
      {"5\n", 5 * record_bytes - 8, "5",
       "unexpected end of file at byte 41943072 (needed 41943080): vort.dat holds 4 records and "
       "snapshot 5 was asked for"},
      // A time and no field.
      {"1\n", 8, "1",
       "unexpected end of file at byte 8 (needed 8388616): vort.dat holds 0 records and snapshot "
       "1 was asked for"},
      {"1\n", 0, "1",
       "unexpected end of file at byte 0 (needed 8): vort.dat holds 0 records and snapshot 1 was "
       "asked for"},
      {"2\n", record_bytes + 100, "2",
       "unexpected end of file at byte 8388716 (needed 16777232): vort.dat holds 1 record and "
       "snapshot 2 was asked for"},
  };
  for (const auto& c : cases) {
    fixtures::run_on_records("snappicker", c.answer, c.file_size,
                             [&](const harness::result& r, const harness::run_dir& dir) {
                               EXPECT_EQ(r.err, "snappicker: read vort.dat: " + c.err + "\n");
                               fixtures::expect_failure(r, "snappicker: read vort.dat: ");
                               EXPECT_EQ(r.out,
                                         prompt + " You have selected number " + c.echo + "\n");
                               EXPECT_EQ(dir.read("vort_a.dat"), "");
                             });
  }
}

TEST(Snappicker, UnreadableAnswerOrMissingFileIsFatal) {
  const struct {
    std::string answer;
    std::string err;
    std::string out;
  } cases[] = {
      {"", "snappicker: read answer from standard input: ", prompt},
      {"five\n", "snappicker: read answer from standard input: ", prompt},
      {"4294967297\n", "snappicker: read answer from standard input: ", prompt},
      // The echo comes before vort.dat is opened.
      {"3\n", "snappicker: open vort.dat: No such file or directory\n",
       prompt + " You have selected number 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("answer \"" + c.answer + "\"");
    harness::run_dir dir;
    const harness::result r = harness::run("snappicker", dir.path(), c.answer);
    fixtures::expect_failure(r, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(dir.exists("vort.dat"));
    EXPECT_FALSE(dir.exists("vort_a.dat"));
  }
}

// The search reads records one after another and never seeks, so vort.dat may be
// a pipe; here the writer stops after the chosen record.
TEST(Snappicker, ReadsTheSeriesFromAPipe) {
  harness::run_dir dir;
  ASSERT_EQ(mkfifo((dir / "vort.dat").c_str(), 0600), 0);
  const std::string series = seven_records().substr(0, 2 * record_bytes);
  std::thread writer([&] {
    const int fd = harness::open_pipe_for_writing(dir / "vort.dat");
    if (fd < 0) return;
    for (std::size_t done = 0; done < series.size();) {
      ssize_t n = write(fd, series.data() + done, series.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  const harness::result r = harness::run("snappicker", dir.path(), "2\n");
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, prompt + " You have selected number 2\n time = 2.25\n");
  EXPECT_TRUE(dir.read("vort_a.dat") == matrix_of(2));
}

}  // namespace
