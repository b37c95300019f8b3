// End-to-end runs of snappicker at its search limit of 10,000 records, and of
// snapseries up to its last snapshot, 10,000, on sparse snapshot files of about
// 84 GB whose records are holes (all zero) except for the few values written here.
// Each run reads 10,000 records, so these tests are slow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/programs.h"

namespace {

constexpr off_t record_bytes = static_cast<off_t>(fixtures::record_bytes);

// Memory-backed when the system has it, so that reading the holes costs no disk.
std::filesystem::path sparse_base() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// Writes v little-endian at byte offset of fd.
void put_double(int fd, off_t offset, double v) {
  std::string bytes;
  harness::append_le(bytes, v);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), 8);
}

// Makes vort.dat in dir a sparse file of records records. Records 10,000 and
// 10,001, where present, get the times 10000.5 and 10001.5 and the values 42 and 43
// at (1, 1); everything else reads as zero.
void make_series(const harness::run_dir& dir, int records) {
  const int fd = open((dir / "vort.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, records * record_bytes), 0);
  for (int r : {10000, 10001}) {
    if (r > records) continue;
    const off_t start = (r - 1) * record_bytes;
    put_double(fd, start, r + 0.5);
    put_double(fd, start + 8, r == 10000 ? 42.0 : 43.0);
  }
  ASSERT_EQ(close(fd), 0);
}

// Returns the text matrix of record 10,000 of such a series: 42 at (1, 1), zero
// elsewhere.
std::string record_10000() {
  return fixtures::plane_text(fixtures::nj, fixtures::ni, [](int j, int i) {
    return i == 1 && j == 1 ? "  0.42000E+02\n" : fixtures::zero_line;
  });
}

TEST(SearchLimit, TenThousandRecordsAreSearched) {
  harness::run_dir dir(sparse_base());
  make_series(dir, 10001);
  const struct {
    std::string number;
    bool found;
  } cases[] = {
      {"10000", true},  // the last record searched can still be chosen
      // No match: exactly 10,000 records are read, and the vort_a.dat of the run
      // before is left empty.
      {"0", false},
      {"10001", false},  // beyond the limit, though the file holds it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("snapshot " + c.number);
    const harness::result r = harness::run("snappicker", dir.path(), c.number + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.found ? ""
                             : "snappicker: note: snapshot " + c.number +
                                   " was not searched for (the search takes 1 to 10000): 10000 "
                                   "records of vort.dat were read and vort_a.dat is left empty\n");
    const std::string head = programs::prompts(programs::named("snappicker")) +
                             " You have selected number " + c.number + "\n";
    if (c.found) {
      EXPECT_EQ(r.out, head + " time = 10000.5\n");
      EXPECT_TRUE(dir.read("vort_a.dat") == record_10000());
    } else {
      EXPECT_EQ(r.out, head);
      EXPECT_EQ(dir.read("vort_a.dat"), "");
    }
  }
}

TEST(SearchLimit, ShorterSeriesWithoutAMatchEndsInFailure) {
  harness::run_dir dir(sparse_base());
  make_series(dir, 9999);
  const harness::result r = harness::run("snappicker", dir.path(), "0\n");
  EXPECT_EQ(r.err,
            "snappicker: read vort.dat: unexpected end of file at byte 83877771384 (needed "
            "83877771392): vort.dat holds 9999 records; a number outside 1..10000 searches all "
            "10000 records\n");
  fixtures::expect_failure(r, "snappicker: read vort.dat: ");
  EXPECT_EQ(r.out,
            programs::prompts(programs::named("snappicker")) + " You have selected number 0\n");
  EXPECT_EQ(dir.read("vort_a.dat"), "");
}

// The last snapshot a series may reach is read and written under its five digits.
TEST(SearchLimit, SeriesReachesSnapshotTenThousand) {
  harness::run_dir dir(sparse_base());
  make_series(dir, 10001);
  const harness::result r = harness::run("snapseries", dir.path(), "9999\n10000\n1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, programs::prompts(programs::named("snapseries")) +
                       " You have selected 2 snapshots: 9999 to 10000 in steps of 1\n"
                       " Wrote 2 snapshots, 9999 to 10000, times 0 to 10000.5\n");
  EXPECT_EQ(dir.read("vort_times.dat"), " 9999 0\n 10000 10000.5\n");
  EXPECT_TRUE(dir.read("vort_a_09999.dat") ==
              fixtures::plane_text(fixtures::nj, fixtures::ni,
                                   [](int, int) { return fixtures::zero_line; }));
  EXPECT_TRUE(dir.read("vort_a_10000.dat") == record_10000());
}

}  // namespace
