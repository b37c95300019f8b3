// End-to-end runs of fielddescribe on run directories built by hand: which inputs
// it describes, what each description says of its file (each record's time and
// offset, the seven arrays), and the inputs it refuses before writing anything.
// That ParaView reads every value through the descriptions is checked by
// tests/python/paraview_test.py with the real reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;

// Returns how many times text holds part.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string time_bytes(double t) { return fixtures::vort_record(1, t).substr(0, 8); }

// Each whole record is a time step at its own time, read from its own offset; a
// partial record at the end is left out and said so. The times reach across the
// range of a double and are written in their shortest exact form.
TEST(Fielddescribe, EveryWholeRecordIsATimeStepAtItsTime) {
  const std::vector<double> times = {-std::numeric_limits<double>::max(),
                                     -0.0,
                                     std::numeric_limits<double>::denorm_min(),
                                     0.1,
                                     2.5,
                                     std::numeric_limits<double>::max()};
  for (const std::size_t partial : {std::size_t{0}, std::size_t{5}, fixtures::record_bytes - 1}) {
    SCOPED_TRACE("a partial record of " + std::to_string(partial) + " bytes");
    harness::run_dir dir;
    {
      // The values are never read: a sparse file holds them as zeros.
      dir.write("vort.dat", "");
      fs::resize_file(dir / "vort.dat", times.size() * fixtures::record_bytes + partial);
      std::string bytes = dir.read("vort.dat");
      for (std::size_t n = 0; n < times.size(); ++n)
        bytes.replace(n * fixtures::record_bytes, 8, time_bytes(times[n]));
      dir.write("vort.dat", bytes);
    }
    const harness::result r = harness::run("fielddescribe", dir.path(), "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              " vort.xmf: 6 snapshots of vort.dat, times -1.7976931348623157e+308 to "
              "1.7976931348623157e+308\n");
    if (partial == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      const std::uint64_t size = times.size() * fixtures::record_bytes + partial;
      EXPECT_EQ(r.err, "fielddescribe: note: vort.dat has " + std::to_string(size) +
                           " bytes, 6 whole records and " + std::to_string(partial) +
                           (partial == 1 ? " byte" : " bytes") +
                           " more; vort.xmf leaves the partial record out\n");
    }
    const std::string xmf = dir.read("vort.xmf");
    EXPECT_EQ(occurrences(xmf, "<Time Value="), times.size());
    EXPECT_EQ(occurrences(xmf, ">vort.dat</DataItem>"), times.size());
    for (std::size_t n = 0; n < times.size(); ++n) {
      SCOPED_TRACE("record " + std::to_string(n + 1));
      EXPECT_EQ(occurrences(xmf, "<Time Value=\"" + fixtures::shortest(times[n]) + "\"/>"), 1u);
      EXPECT_EQ(occurrences(xmf, "Seek=\"" + std::to_string(n * fixtures::record_bytes + 8) + "\""),
                1u);
    }
    EXPECT_EQ(occurrences(xmf, "XDMF Reader"), 1u);
    EXPECT_FALSE(dir.exists("avgs.xmf"));
  }
}

// Of avgs.dat and avg.raw only the length counts: the seven arrays by name at the
// start of each block's field, and avg.raw's one array; a longer file is described
// by its first part, with a note.
TEST(Fielddescribe, AveragesAndRawFieldByTheirLength) {
  harness::run_dir dir;
  dir.write("avgs.dat", "");
  fs::resize_file(dir / "avgs.dat", 8 * fixtures::block_bytes);
  dir.write("avg.raw", fixtures::field_3d(1) + "x");
  const harness::result r = harness::run("fielddescribe", dir.path(), "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            " avgs.xmf: the averages rho, U, V, W, Vrms, Wrms, Urms of avgs.dat\n"
            " avg.xmf: the field of avg.raw\n");
  EXPECT_EQ(r.err,
            "fielddescribe: note: avgs.dat has 33554496 bytes, more than its 7 blocks (29360184 "
            "bytes); avgs.xmf describes those 7\n"
            "fielddescribe: note: avg.raw has 4194305 bytes, more than one field (4194304 bytes); "
            "avg.xmf describes its first field\n");
  const std::string avgs = dir.read("avgs.xmf");
  const char* names[] = {"rho", "U", "V", "W", "Vrms", "Wrms", "Urms"};
  EXPECT_EQ(occurrences(avgs, "<Attribute Name="), 7u);
  for (std::size_t b = 0; b < 7; ++b) {
    SCOPED_TRACE(names[b]);
    const std::size_t name = avgs.find("<Attribute Name=\"" + std::string(names[b]) + "\"");
    ASSERT_NE(name, std::string::npos);
    const std::string seek = "Seek=\"" + std::to_string(b * fixtures::block_bytes + 8) + "\"";
    EXPECT_EQ(avgs.find("Seek=", name), avgs.find(seek, name));
  }
  const std::string raw = dir.read("avg.xmf");
  EXPECT_EQ(occurrences(raw, "<Attribute Name=\"avg\""), 1u);
  EXPECT_EQ(occurrences(raw, "Seek=\"0\">avg.raw<"), 1u);
  EXPECT_FALSE(dir.exists("vort.xmf"));
}

// Inputs that cannot be described fail the run before any output is opened, so
// that an earlier description of a good input is left as it was too; so does an
// output that is an input by another name.
TEST(Fielddescribe, RefusesBeforeWritingAnything) {
  const std::string earlier = "an earlier result\n";
  const std::string seven = std::to_string(7 * fixtures::block_bytes);
  const struct {
    std::string what;
    void (*make)(const harness::run_dir&);
    std::string message;
  } cases[] = {
      {"no input", [](const harness::run_dir&) {},
       "open vort.dat, avgs.dat or avg.raw: No such file or directory\n"},
      {"vort.dat empty", [](const harness::run_dir& d) { d.write("vort.dat", ""); },
       "read vort.dat: unexpected end of file at byte 0 (needed 8388616): vort.dat holds no whole "
       "record, and a record has 8388616 bytes\n"},
      {"avgs.dat of 6 blocks and a bit",
       [](const harness::run_dir& d) {
         d.write("vort.dat", fixtures::vort_record(1, 0.5));
         d.write("avgs.dat", "");
         fs::resize_file(d / "avgs.dat", 6 * fixtures::block_bytes + 9);
       },
       "read avgs.dat: unexpected end of file at byte 25165881 (needed " + seven +
           "): avgs.dat holds 6 blocks, and the seven averages need 7\n"},
      {"vort.dat a folder", [](const harness::run_dir& d) { fs::create_directory(d / "vort.dat"); },
       "open vort.dat: Is a directory\n"},
      {"vort.dat a named pipe",
       [](const harness::run_dir& d) { ASSERT_EQ(::mkfifo((d / "vort.dat").c_str(), 0600), 0); },
       "open vort.dat: not a regular file\n"},
      {"vort.dat a link that leads nowhere",
       [](const harness::run_dir& d) { fs::create_symlink("gone/vort.dat", d / "vort.dat"); },
       "open vort.dat: No such file or directory\n"},
      {"vort.xmf a link to avgs.dat",
       [](const harness::run_dir& d) {
         d.write("vort.dat", fixtures::vort_record(1, 0.5));
         d.write("avgs.dat", fixtures::avgs_dat(7));
         fs::remove(d / "vort.xmf");
         fs::create_symlink("avgs.dat", d / "vort.xmf");
       },
       "open vort.xmf: is the input file (avgs.dat)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    harness::run_dir dir;
    for (const char* out : {"vort.xmf", "avgs.xmf", "avg.xmf"}) dir.write(out, earlier);
    c.make(dir);
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.is_regular_file())
        before.emplace_back(entry.path().filename(), dir.read(entry.path().filename()));
    const harness::result r =
        harness::run("fielddescribe", dir.path(), "", {.timeout_seconds = 30});
    ASSERT_FALSE(r.timed_out);
    fixtures::expect_failure(r, "fielddescribe: " + c.message);
    EXPECT_EQ(r.err, "fielddescribe: " + c.message);
    for (const auto& [name, bytes] : before) EXPECT_TRUE(dir.read(name) == bytes) << name;
  }
}

}  // namespace
