// fielddescribe: writes, beside the binary inputs of a run directory (vort.dat,
// avgs.dat, avg.raw), an XDMF file for each that ParaView's XDMF Reader opens in
// place: the values are read from the binary file itself, at byte offsets the
// description gives, and never copied.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fieldio/binary_io.h"
#include "fieldio/dialogue.h"
#include "fieldio/grid.h"
#include "fieldio/io_error.h"
#include "fieldio/program.h"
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
  writes  vort.xmf    every whole record of vort.dat a time step, with its time
  writes  avgs.xmf    the seven averages as arrays rho, U, V, W, Vrms, Wrms, Urms
  writes  avg.xmf     avg.raw as the array avg
In ParaView, open them with "XDMF Reader", not with the Xdmf3 readers.
See fielddescribe(1) (man fielddescribe) for the details.
)";

constexpr const char* averages[] = {"rho", "U", "V", "W", "Vrms", "Wrms", "Urms"};
constexpr std::uint64_t average_count = std::size(averages);

std::string count(std::uint64_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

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
void write_head(text_output& out, std::string_view what) {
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
     file with zeros and are slow to step through time. -->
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

// An array named name of the given dimensions, read from file at byte seek.
void write_attribute(text_output& out, std::string_view name, std::string_view dimensions,
                     std::uint64_t seek, std::string_view file, std::string_view indent) {
  const std::string in(indent);
  out.write(in + "<Attribute Name=\"" + std::string(name) +
            "\" AttributeType=\"Scalar\" Center=\"Node\">\n" + in + " <DataItem Dimensions=\"" +
            std::string(dimensions) +
            "\" NumberType=\"Float\" Precision=\"8\" Format=\"Binary\" Endian=\"Little\" Seek=\"" +
            std::to_string(seek) + "\">" + std::string(file) + "</DataItem>\n" + in +
            "</Attribute>\n");
}

void write_tail(text_output& out) { out.write(" </Domain>\n</Xdmf>\n"); }

// vort.xmf: a time step for each whole record, at its time; the 2D field on the
// plane z = 0 at its indices i and j from 1.
void describe_series(sized_input& vort, const std::vector<double>& times) {
  text_output out = text_output::create("vort.xmf", &vort.identity());
  write_head(out, "The snapshots of vort.dat, one time step a record");
  out.write("  <Grid Name=\"vort\" GridType=\"Collection\" CollectionType=\"Temporal\">\n");
  for (std::size_t n = 0; n < times.size(); ++n) {
    out.write("   <Grid Name=\"snapshot " + std::to_string(n + 1) +
              "\" GridType=\"Uniform\">\n    <Time Value=\"" + format_number(times[n]) + "\"/>\n");
    write_grid_shape(out, "1 1024 1024", "0 1 1", "1 1 1", "    ");
    write_attribute(out, "vorticity", "1 1024 1024", n * record_bytes + 8, "vort.dat", "    ");
    out.write("   </Grid>\n");
  }
  out.write("  </Grid>\n");
  write_tail(out);
  out.close();
}

// A description of one 3D grid, the grid of avg.nhdr: index k (from 1) at
// k * delta on every axis, holding count arrays of the input, the array b named
// names[b] and starting at byte first + b * stride.
void describe_3d(sized_input& input, const std::string& out_name, std::string_view what,
                 const char* const* names, std::uint64_t count, std::uint64_t first,
                 std::uint64_t stride) {
  text_output out = text_output::create(out_name, &input.identity());
  write_head(out, what);
  out.write("  <Grid Name=\"" + out_name.substr(0, out_name.find('.')) +
            "\" GridType=\"Uniform\">\n");
  const std::string d = format_number(delta);
  write_grid_shape(out, "64 64 128", d + " " + d + " " + d, d + " " + d + " " + d, "   ");
  for (std::uint64_t b = 0; b < count; ++b)
    write_attribute(out, names[b], "64 64 128", first + b * stride, input.name(), "   ");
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

// Fails when the output out is already one of the inputs by another name or link,
// before any output is opened, so that no input is ever emptied.
void refuse_input_as_output(const std::string& out, const std::vector<const sized_input*>& inputs) {
  struct stat st;
  if (::stat(out.c_str(), &st) != 0) return;  // not there yet, or failing at its open
  for (const sized_input* in : inputs) {
    if (st.st_dev == in->identity().device && st.st_ino == in->identity().inode)
      throw io_error("open", out, "is the input file (" + in->name() + ")");
  }
}

void run() {
  std::optional<sized_input> vort = open_if_there("vort.dat");
  std::optional<sized_input> avgs = open_if_there("avgs.dat");
  std::optional<sized_input> raw = open_if_there("avg.raw");
  if (!vort && !avgs && !raw) throw_system_error("open", "vort.dat, avgs.dat or avg.raw", ENOENT);

  // Every input is checked, and the times read, before any output is opened.
  std::vector<double> times;
  if (vort) {
    const std::uint64_t whole = vort->size() / record_bytes;
    const std::uint64_t rest = vort->size() % record_bytes;
    if (whole == 0)
      too_short(*vort, record_bytes,
                "vort.dat holds no whole record, and a record has " + std::to_string(record_bytes) +
                    " bytes");
    times.reserve(whole);
    for (std::uint64_t n = 0; n < whole; ++n)
      times.push_back(vort->read_double_at(n * record_bytes));
    vort->close();
    if (rest != 0)
      note("vort.dat has " + std::to_string(vort->size()) + " bytes, " +
           count(whole, "whole record") + " and " + count(rest, "byte") +
           " more; vort.xmf leaves the partial record out");
  }
  if (avgs) {
    const std::uint64_t whole = avgs->size() / block_bytes;
    avgs->close();
    if (whole < average_count)
      too_short(*avgs, average_count * block_bytes,
                "avgs.dat holds " + count(whole, "block") + ", and the seven averages need 7");
    if (avgs->size() > average_count * block_bytes)
      note("avgs.dat has " + std::to_string(avgs->size()) + " bytes, more than its 7 blocks (" +
           std::to_string(average_count * block_bytes) + " bytes); avgs.xmf describes those 7");
  }
  if (raw) {
    raw->close();
    if (raw->size() < field_3d_bytes)
      too_short(*raw, field_3d_bytes, "avg.raw holds less than one field");
    if (raw->size() > field_3d_bytes)
      note("avg.raw has " + std::to_string(raw->size()) + " bytes, more than one field (" +
           std::to_string(field_3d_bytes) + " bytes); avg.xmf describes its first field");
  }

  std::vector<const sized_input*> inputs;
  for (const std::optional<sized_input>* in : {&vort, &avgs, &raw})
    if (*in) inputs.push_back(&**in);
  for (const char* out : {"vort.xmf", "avgs.xmf", "avg.xmf"}) refuse_input_as_output(out, inputs);

  if (vort) describe_series(*vort, times);
  if (avgs)
    describe_3d(*avgs, "avgs.xmf", "The seven averaged fields of avgs.dat", averages, average_count,
                8, block_bytes);
  // The array's name is the one avg.nhdr gives it.
  static constexpr const char* avg[] = {"avg"};
  if (raw) describe_3d(*raw, "avg.xmf", "The field meanslicer wrote to avg.raw", avg, 1, 0, 0);

  if (vort) {
    const std::string what = "vort.xmf: " + count(times.size(), "snapshot") + " of vort.dat, times";
    say({std::string_view(what), times.front(), " to", times.back()});
  }
  if (avgs) say({"avgs.xmf: the averages rho, U, V, W, Vrms, Wrms, Urms of avgs.dat"});
  if (raw) say({"avg.xmf: the field of avg.raw"});
}

}  // namespace

int main(int argc, char** argv) {
  return fieldio::run_program(argc, argv, "fielddescribe", help, run);
}
