// End-to-end runs of fielddescribe on run directories built by hand: which inputs
// it describes, what each description says of its file (each record's time and
// offset, the seven arrays), and the inputs it refuses before writing anything.
// That ParaView reads every value through the descriptions is checked by
// tests/python/paraview_test.py with the real reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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

// Writes dir's vort.dat: a whole record at each of times and partial bytes more,
// a sparse file whose values, never read, are zeros.
void write_times(const harness::run_dir& dir, const std::vector<double>& times,
                 std::size_t partial) {
  dir.write("vort.dat", "");
  fs::resize_file(dir / "vort.dat", times.size() * fixtures::record_bytes + partial);
  std::fstream file(dir / "vort.dat", std::ios::in | std::ios::out | std::ios::binary);
  for (std::size_t n = 0; n < times.size(); ++n) {
    file.seekp(static_cast<std::streamoff>(n * fixtures::record_bytes));
    file << time_bytes(times[n]);
  }
  file.close();
  ASSERT_TRUE(file) << "writing vort.dat";
}

// The note for a partial record of partial bytes after whole records.
std::string partial_note(std::size_t whole, std::size_t partial) {
  return "fielddescribe: note: vort.dat has " +
         std::to_string(whole * fixtures::record_bytes + partial) + " bytes, " +
         std::to_string(whole) + " whole records and " + std::to_string(partial) +
         (partial == 1 ? " byte" : " bytes") + " more; vort.xmf leaves the partial record out\n";
}

// Each whole record is a time step at its own time, read from its own offset; a
// partial record at the end is left out and said so. The times reach across the
// range of a double that ParaView shows as steps of their own (below 1e299, and
// apart by more than 1e-12 of 1 or of the larger: here by twice that) and are
// written in their shortest exact form.
TEST(Fielddescribe, EveryWholeRecordIsATimeStepAtItsTime) {
  const std::vector<double> times = {-std::numeric_limits<double>::max(),
                                     -2.5,
                                     -0.0,
                                     2e-12,
                                     0.1,
                                     1e6,
                                     1e6 + 2e-6,
                                     9.999999999999999e298};
  for (const std::size_t partial : {std::size_t{0}, std::size_t{5}, fixtures::record_bytes - 1}) {
    SCOPED_TRACE("a partial record of " + std::to_string(partial) + " bytes");
    harness::run_dir dir;
    write_times(dir, times, partial);
    const harness::result r = harness::run("fielddescribe", dir.path(), "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              " vort.xmf: 8 snapshots of vort.dat, times -1.7976931348623157e+308 to "
              "9.999999999999999e+298\n");
    EXPECT_EQ(r.err, partial == 0 ? "" : partial_note(times.size(), partial));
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
    EXPECT_EQ(occurrences(xmf, "time step n is record n"), 0u);
    EXPECT_EQ(occurrences(xmf, "<Attribute Name=\"time\""), 0u);
    EXPECT_FALSE(dir.exists("avgs.xmf"));
  }
}

// Where ParaView cannot take the times for steps of their own (a restarted run
// whose times repeat or go back, a time not finite, at 1e299 or later, or too
// close to the one before), record n is time step n, and its own time the
// grid's array "time" read in place from the record's first 8 bytes; a note
// names the first record at fault.
TEST(Fielddescribe, RestartedRunIsNumberedByRecord) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> times;
    std::string range;  // the first and last times, as the summary gives them
    std::string why;
  } cases[] = {
      {{1, 2, 2, 1.5, inf}, "1 to Infinity", "record 3's time, 2, is not after record 2's, 2"},
      {{3, 2, 1}, "3 to 1", "record 2's time, 2, is not after record 1's, 3"},
      {{0.0, -0.0}, "0 to -0", "record 2's time, -0, is not after record 1's, 0"},
      {{std::numeric_limits<double>::quiet_NaN(), 1},
       "NaN to 1",
       "record 1's time, NaN, is not finite"},
      {{1, -inf}, "1 to -Infinity", "record 2's time, -Infinity, is not finite"},
      {{-inf, 1}, "-Infinity to 1", "record 1's time, -Infinity, is not finite"},
      {{0.5, 1e299},
       "0.5 to 1e+299",
       "record 2's time, 1e+299, is not below 1e+299, where ParaView's times end"},
      {{0, std::numeric_limits<double>::denorm_min()},
       "0 to 5e-324",
       "record 2's time, 5e-324, is too close to record 1's, 0, for ParaView to tell apart"},
      {{0, 1e-12},
       "0 to 1e-12",
       "record 2's time, 1e-12, is too close to record 1's, 0, for ParaView to tell apart"},
      {{-1e6, -1e6 + 5e-7},
       "-1e+06 to -999999.9999995",
       "record 2's time, -999999.9999995, is too close to record 1's, -1e+06, for ParaView to "
       "tell "
       "apart"},
      {{1, 2, 1e6, 1e6 + 9e-7},
       "1 to 1000000.0000009",
       "record 4's time, 1000000.0000009, is too close to record 3's, 1e+06, for ParaView to "
       "tell "
       "apart"},
  };
  for (const std::size_t partial : {std::size_t{0}, std::size_t{100}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why + ", a partial record of " + std::to_string(partial) + " bytes");
      harness::run_dir dir;
      write_times(dir, c.times, partial);
      const harness::result r = harness::run("fielddescribe", dir.path(), "");
      ASSERT_EQ(r.status, 0) << r.err;
      const std::size_t count = c.times.size();
      EXPECT_EQ(r.out, " vort.xmf: " + std::to_string(count) + " snapshots of vort.dat, times " +
                           c.range + ", as time steps 1 to " + std::to_string(count) + "\n");
      EXPECT_EQ(r.err, (partial == 0 ? "" : partial_note(count, partial)) +
                           "fielddescribe: note: vort.dat: " + c.why +
                           "; vort.xmf makes record n time step n, with its own time as the "
                           "array \"time\"\n");
      const std::string xmf = dir.read("vort.xmf");
      EXPECT_EQ(occurrences(xmf,
                            "\n     ParaView cannot take the times of vort.dat for its time "
                            "steps:\n     " +
                                c.why +
                                ".\n     So time step n is record n, and the record's own "
                                "time is the\n     array \"time\" of its step (field data), "
                                "read from the record. -->\n"),
                1u);
      EXPECT_EQ(occurrences(xmf, "<Time Value="), count);
      EXPECT_EQ(occurrences(xmf, "<Attribute Name=\"time\""), count);
      for (std::size_t n = 0; n < count; ++n) {
        SCOPED_TRACE("record " + std::to_string(n + 1));
        const std::string seek = std::to_string(n * fixtures::record_bytes);
        const std::string field = std::to_string(n * fixtures::record_bytes + 8);
        EXPECT_EQ(
            occurrences(
                xmf,
                "   <Grid Name=\"snapshot " + std::to_string(n + 1) +
                    "\" GridType=\"Uniform\">\n"
                    "    <Time Value=\"" +
                    std::to_string(n + 1) +
                    "\"/>\n"
                    "    <Topology TopologyType=\"3DCoRectMesh\" Dimensions=\"1 1024 1024\"/>\n"
                    "    <Geometry GeometryType=\"ORIGIN_DXDYDZ\">\n"
                    "     <DataItem Dimensions=\"3\" NumberType=\"Float\" Precision=\"8\" "
                    "Format=\"XML\">0 1 1</DataItem>\n"
                    "     <DataItem Dimensions=\"3\" NumberType=\"Float\" Precision=\"8\" "
                    "Format=\"XML\">1 1 1</DataItem>\n"
                    "    </Geometry>\n"
                    "    <Attribute Name=\"vorticity\" AttributeType=\"Scalar\" Center=\"Node\">\n"
                    "     <DataItem Dimensions=\"1 1024 1024\" NumberType=\"Float\" "
                    "Precision=\"8\" "
                    "Format=\"Binary\" Endian=\"Little\" Seek=\"" +
                    field +
                    "\">vort.dat</DataItem>\n"
                    "    </Attribute>\n"
                    "    <Attribute Name=\"time\" AttributeType=\"Scalar\" Center=\"Grid\">\n"
                    "     <DataItem Dimensions=\"1\" NumberType=\"Float\" Precision=\"8\" "
                    "Format=\"Binary\" Endian=\"Little\" Seek=\"" +
                    seek +
                    "\">vort.dat</DataItem>\n"
                    "    </Attribute>\n"
                    "   </Grid>\n"),
            1u);
      }
    }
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
      {"avgs.dat a byte short of 7 blocks, as long as 7 fields without their headers",
       [](const harness::run_dir& d) {
         d.write("avgs.dat", "");
         fs::resize_file(d / "avgs.dat", 7 * fixtures::block_bytes - 1);
       },
       "read avgs.dat: unexpected end of file at byte " +
           std::to_string(7 * fixtures::block_bytes - 1) + " (needed " + seven +
           "): avgs.dat holds 6 blocks, and the seven averages need 7\n"},
      {"avgs.dat shorter than a block",
       [](const harness::run_dir& d) { d.write("avgs.dat", std::string(100, '\0')); },
       "read avgs.dat: unexpected end of file at byte 100 (needed " + seven +
           "): avgs.dat holds 0 blocks, and the seven averages need 7\n"},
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
