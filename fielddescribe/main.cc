// fielddescribe: writes, beside the binary inputs of a run directory (vort.dat,
// avgs.dat, avg.raw), an XDMF file for each that ParaView's XDMF Reader opens in
// place: the values are read from the binary file itself, at byte offsets the
// description gives, and never copied.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fieldio/averages_file.h"
#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/fd_io.h"
#include "fieldio/grid.h"
#include "fieldio/io_error.h"
#include "fieldio/program.h"
#include "fieldio/series_file.h"
#include "fieldio/sized_input.h"
#include "fieldio/text_file.h"

namespace {

using namespace fieldio;

constexpr const char* help = R"(Usage: fielddescribe [--help | -h | --version]

In a run directory, fielddescribe asks nothing. For each input there it writes
an XDMF file that ParaView opens in place, without copying the values:
  reads   vort.dat    the time of each record
  reads   avgs.dat    its length: the seven averaged fields
  reads   avg.raw     its length: the field meanslicer wrote
  writes  vort.xmf    every whole record of vort.dat a time step, at its time;
                      where the times repeat or go back (a restarted run), at
                      its record number, the time then the array "time"
  writes  avgs.xmf    the seven averages as arrays rho, U, V, W, Vrms, Wrms, Urms
  writes  avg.xmf     avg.raw as the array avg
In ParaView, open them with "XDMF Reader", not with the Xdmf3 readers.
See fielddescribe(1) (man fielddescribe) for the details.
)";

// Opens path when there is anything of that name (a link that leads nowhere too,
// which then fails to open); returns nothing when there is not.
std::optional<sized_input> open_if_there(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_system_error("open", path, errno);
  }
  return sized_input::open(path);
}

// Where the file's comment tells ParaView's users which reader to pick, and why.
// A non-empty more is a further paragraph of the comment, its lines indented.
void write_head(text_output& out, std::string_view what, std::string_view more = "") {
  out.write(R"(<?xml version="1.0" ?>
<!-- )");
  out.write(what);
  out.write(R"(, described by fielddescribe of fieldtools.
     The values are read in place from the binary file beside this one, at the
     byte offsets (Seek) given below, as little-endian doubles.
     Open this file in ParaView with the reader named "XDMF Reader"
     (pvpython: XDMFReader(FileNames=['this file'])). ParaView offers its Xdmf3
     readers first for a .xmf file; those cannot open a data file named without
     its folder, as here, stop the whole of ParaView at an offset of 4 GiB or
     more (record 513 of vort.dat onwards), fill records past the end of the
     file with zeros and are slow to step through time.)");
  out.write(more);
  out.write(R"( -->
<Xdmf Version="2.0">
 <Domain>
)");
}

// A grid of the given dimensions (slowest first, as XDMF gives them: z y x), with
// its first point at origin and its spacing, both in the same order.
void write_grid_shape(text_output& out, std::string_view dimensions, std::string_view origin,
                      std::string_view spacing, std::string_view indent) {
  const std::string in(indent);
  out.write(in + "<Topology TopologyType=\"3DCoRectMesh\" Dimensions=\"" + std::string(dimensions) +
            "\"/>\n" + in + "<Geometry GeometryType=\"ORIGIN_DXDYDZ\">\n" + in +
            " <DataItem Dimensions=\"3\" NumberType=\"Float\" Precision=\"8\" Format=\"XML\">" +
            std::string(origin) + "</DataItem>\n" + in +
            " <DataItem Dimensions=\"3\" NumberType=\"Float\" Precision=\"8\" Format=\"XML\">" +
            std::string(spacing) + "</DataItem>\n" + in + "</Geometry>\n");
}

// An array named name of the given dimensions, read from file at byte seek: one
// value a point (center "Node"), or one for the whole grid (center "Grid"), which
// ParaView gives as field data.
void write_attribute(text_output& out, std::string_view name, std::string_view dimensions,
                     std::uint64_t seek, std::string_view file, std::string_view indent,
                     std::string_view center = "Node") {
  const std::string in(indent);
  out.write(
      in + "<Attribute Name=\"" + std::string(name) + "\" AttributeType=\"Scalar\" Center=\"" +
      std::string(center) + "\">\n" + in + " <DataItem Dimensions=\"" + std::string(dimensions) +
      "\" NumberType=\"Float\" Precision=\"8\" Format=\"Binary\" Endian=\"Little\" Seek=\"" +
      std::to_string(seek) + "\">" + std::string(file) + "</DataItem>\n" + in + "</Attribute>\n");
}

void write_tail(text_output& out) { out.write(" </Domain>\n</Xdmf>\n"); }

// ParaView's XDMF Reader makes one step of every record of one time, loading them
// all at once, takes two times closer than some 4e-16 of 1 (or of the larger
// time) for one, and shows no step at 1e299 (VTK's largest time) or later. So the
// records' times are the steps' times only where each is finite, below 1e299 and
// after the one before by more than closest of 1 (or of the larger time): far
// from ParaView's bound, and far below a step of any real run.
constexpr double largest_time = 1e299;
constexpr double closest = 1e-12;

// Returns why ParaView would not show each record of vort.dat as a step of its
// own at its time, as the first record at fault; empty when it would.
std::string unshown_times(const std::vector<double>& times) {
  for (std::size_t n = 0; n < times.size(); ++n) {
    const double t = times[n];
    const double before = n == 0 ? 0.0 : times[n - 1];  // unused for the first
    if (std::isfinite(t) && t < largest_time &&
        (n == 0 || t - before > closest * std::max({1.0, std::fabs(before), std::fabs(t)})))
      continue;
    // Only the record at fault costs a text.
    const std::string record = "record " + std::to_string(n + 1) + "'s time, " + format_number(t);
    if (!std::isfinite(t)) return record + ", is not finite";
    if (t >= largest_time) return record + ", is not below 1e+299, where ParaView's times end";
    const std::string other = " record " + std::to_string(n) + "'s, " + format_number(before);
    if (!(t > before)) return record + ", is not after" + other;
    return record + ", is too close to" + other + ", for ParaView to tell apart";
  }
  return "";
}

// vort.xmf: a time step for each whole record, at its time, or at its record
// number (from 1) when unshown says why the times cannot be the steps' (then the
// record's own time is its grid's array "time", read from the record itself, so
// bit for bit); the 2D field on the plane z = 0 at its indices i and j from 1.
void describe_series(sized_input& vort, const std::vector<double>& times,
                     const std::string& unshown) {
  text_output out = text_output::create("vort.xmf", &vort.identity());
  const bool numbered = !unshown.empty();
  const std::string vort_dat(series_name);
  write_head(out, "The snapshots of " + vort_dat + ", one time step a record",
             numbered ? "\n     ParaView cannot take the times of " + vort_dat +
                            " for its time steps:\n     " + unshown +
                            ".\n     So time step n is record n, and the record's own time is the"
                            "\n     array \"time\" of its step (field data), read from the record."
                      : "");
  out.write("  <Grid Name=\"vort\" GridType=\"Collection\" CollectionType=\"Temporal\">\n");
  for (std::size_t n = 0; n < times.size(); ++n) {
    out.write("   <Grid Name=\"snapshot " + std::to_string(n + 1) +
              "\" GridType=\"Uniform\">\n    <Time Value=\"" +
              (numbered ? std::to_string(n + 1) : format_number(times[n])) + "\"/>\n");
    write_grid_shape(out, "1 1024 1024", "0 1 1", "1 1 1", "    ");
    const auto number = static_cast<std::int32_t>(n + 1);
    write_attribute(out, "vorticity", "1 1024 1024", field_offset(number), series_name, "    ");
    if (numbered)
      write_attribute(out, "time", "1", time_offset(number), series_name, "    ", "Grid");
    out.write("   </Grid>\n");
  }
  out.write("  </Grid>\n");
  write_tail(out);
  out.close();
}

// A description of one 3D grid, the grid of avg.nhdr: index k (from 1) at
// k * delta on every axis, holding an array of the input for each of names, array k
// (from 1) starting at byte seek(k).
void describe_3d(sized_input& input, const std::string& out_name, std::string_view what,
                 std::span<const std::string_view> names, std::uint64_t (*seek)(std::size_t)) {
  text_output out = text_output::create(out_name, &input.identity());
  write_head(out, what);
  out.write("  <Grid Name=\"" + out_name.substr(0, out_name.find('.')) +
            "\" GridType=\"Uniform\">\n");
  const std::string d = format_number(delta);
  write_grid_shape(out, "64 64 128", d + " " + d + " " + d, d + " " + d + " " + d, "   ");
  for (std::size_t k = 1; k <= names.size(); ++k)
    write_attribute(out, names[k - 1], "64 64 128", seek(k), input.name(), "   ");
  out.write("  </Grid>\n");
  write_tail(out);
  out.close();
}

// An input of fewer bytes than its description needs: the failure of a read that
// met the end of the file there.
[[noreturn]] void too_short(const sized_input& file, std::uint64_t needed,
                            const std::string& holds) {
  throw io_error(std::string(end_of_file_error(file.name(), file.size(), needed).what()) + ": " +
                 holds);
}

void run() {
  std::optional<sized_input> vort = open_if_there(std::string(series_name));
  std::optional<sized_input> avgs = open_if_there(std::string(averages_name));
  std::optional<sized_input> raw = open_if_there("avg.raw");
  if (!vort && !avgs && !raw)
    throw_system_error("open",
                       std::string(series_name) + ", " + std::string(averages_name) + " or avg.raw",
                       ENOENT);

  // Every input is checked, and the times read, before any output is opened.
  std::vector<double> times;
  if (vort) {
    const std::uint64_t whole = whole_records(vort->size());
    if (whole == 0) too_short(*vort, record_bytes, series_without_record());
    times.reserve(whole);
    for (std::uint64_t n = 1; n <= whole; ++n)
      times.push_back(vort->read_double_at(time_offset(static_cast<std::int32_t>(n))));
    vort->close();
    if (vort->size() != whole * record_bytes)
      note(series_with_partial_record(vort->size()) + "; vort.xmf leaves the partial record out");
  }
  const std::string unshown = unshown_times(times);
  if (!unshown.empty())
    note(std::string(series_name) + ": " + unshown +
         "; vort.xmf makes record n time step n, with its own time as the array \"time\"");
  if (avgs) {
    avgs->close();
    if (avgs->size() < averages_bytes)
      too_short(*avgs, averages_bytes, averages_too_few(avgs->size()));
    if (avgs->size() > averages_bytes)
      note(averages_too_long(avgs->size()) + "; avgs.xmf describes those " +
           std::to_string(average_count));
  }
  if (raw) {
    raw->close();
    if (raw->size() < field_3d_bytes)
      too_short(*raw, field_3d_bytes, "avg.raw holds less than one field");
    if (raw->size() > field_3d_bytes)
      note("avg.raw has " + std::to_string(raw->size()) + " bytes, more than one field (" +
           std::to_string(field_3d_bytes) + " bytes); avg.xmf describes its first field");
  }

  // Each description beside its input, those written checked together before any is
  // opened.
  std::vector<const file_identity*> inputs;
  std::vector<std::string> outputs;
  for (const auto& [in, out] :
       {std::pair{&vort, "vort.xmf"}, {&avgs, "avgs.xmf"}, {&raw, "avg.xmf"}})
    if (*in) {
      inputs.push_back(&(*in)->identity());
      outputs.emplace_back(out);
    }
  check_outputs(outputs, inputs);

  if (vort) describe_series(*vort, times, unshown);
  if (avgs)
    describe_3d(*avgs, "avgs.xmf", "The seven averaged fields of " + std::string(averages_name),
                average_names, average_offset);
  // The array's name is the one avg.nhdr gives it.
  static constexpr std::string_view avg[] = {"avg"};
  if (raw)
    describe_3d(*raw, "avg.xmf", "The field meanslicer wrote to avg.raw", avg,
                [](std::size_t) { return std::uint64_t{0}; });

  if (vort) {
    const std::string what = "vort.xmf: " + counted(times.size(), "snapshot") + " of " +
                             std::string(series_name) + ", times";
    if (unshown.empty()) {
      say({std::string_view(what), times.front(), " to", times.back()});
    } else {
      const std::string steps = ", as time steps 1 to " + std::to_string(times.size());
      say({std::string_view(what), times.front(), " to", times.back(), std::string_view(steps)});
    }
  }
  if (avgs) {
    const std::string said =
        "avgs.xmf: the averages " + average_list() + " of " + std::string(averages_name);
    say({std::string_view(said)});
  }
  if (raw) say({"avg.xmf: the field of avg.raw"});
}

}  // namespace

int main(int argc, char** argv) {
  return fieldio::run_program(argc, argv, "fielddescribe", help, run);
}
