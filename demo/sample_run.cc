// sample_run: writes a small, deterministic run directory to try the programs on.
//
//   avgs.dat   seven headed blocks of a 3D field: density, U, V, W, Vrms, Wrms,
//              Urms of a stratified shear layer (header: the block number)
//   rho.dat    one plain 3D field: the density deviation from the background
//   vort.dat   twelve records of a 2D vorticity field with increasing times:
//              two unequal vortices that circle each other, drift and merge
//
// The fields are built so that a picture of any cut is lopsided in both of its
// directions: a flipped, transposed or shifted cut looks visibly wrong.
//
// bench/make_inputs writes the benchmarks' inputs instead: noisy fields and long
// files for timing, which would draw as noise. Each generator serves one purpose,
// so neither carries the other's options.
#include <cmath>
#include <cstdio>
#include <string>

#include "fieldio/binary_io.h"
#include "fieldio/grid.h"
#include "fieldio/printable.h"
#include "fieldio/program.h"
#include "fieldio/text_file.h"

namespace {

using namespace fieldio;

constexpr const char* help = R"(Usage: sample_run DIR

Writes a made-up run into the existing folder DIR, the same bytes every time:
avgs.dat, rho.dat and vort.dat. A folder named -NAME is given as ./-NAME.
)";

constexpr double pi = global_params::twopi / 2;

std::string out_dir;
field_3d f3;
field_2d f2;

// The shear layer: the centre of the tanh profile in y is displaced by two
// Kelvin-Helmholtz billows that lean with z and by one bulge at small x, so
// every cut through it is asymmetric. Apart from the linear fall of density with
// height, the fields repeat in x and z, as the z derivatives of the profile take
// z to be periodic.
double displacement(double x, double z) {
  const double billows = 0.35 * std::sin(x + z + 0.4);
  const double bulge = 0.9 * std::exp(-((x - 3.0) * (x - 3.0) + (z - 3.6) * (z - 3.6)) / 1.5);
  return billows + bulge;
}

constexpr double thickness = 0.45;

// The scaled distance from the layer's centre at grid point (x, y, z); every
// direction has the same spacing delta, so x runs over 4 pi and y, z over 2 pi.
double across(std::size_t x, std::size_t y, std::size_t z) {
  const double xc = static_cast<double>(x) * delta;
  const double yc = static_cast<double>(y) * delta;
  const double zc = static_cast<double>(z) * delta;
  return (yc - pi - displacement(xc, zc)) / thickness;
}

// Fills f3 with value(x, y, z, s, xc, zc) at every point, s = across(x, y, z).
template <typename F>
void fill(F value) {
  for (std::size_t z = 1; z <= nz; ++z)
    for (std::size_t y = 1; y <= ny; ++y)
      for (std::size_t x = 1; x <= nx; ++x)
        f3[at3(x, y, z)] =
            value(across(x, y, z), static_cast<double>(x) * delta, static_cast<double>(z) * delta);
}

double sech2(double s) {
  const double c = std::cosh(s);
  return 1.0 / (c * c);
}

void write_avgs() {
  binary_output out = binary_output::create(out_dir + "/avgs.dat", nullptr);
  auto block = [&](double header) {
    out.write_doubles(1, &header);
    out.write_doubles(n3d, f3.data());
  };
  // 1 density: falls linearly with height z; the layer mixes heavier fluid upward.
  fill([](double s, double, double z) { return 1.2 - 0.05 * z - 0.08 * std::tanh(s); });
  block(1);
  // 2 U: the tanh profile across y, a little faster in the lower half.
  fill([](double s, double, double z) { return std::tanh(s) * (1.0 + 0.1 * std::sin(z)); });
  block(2);
  // 3 V and 4 W: the billows' circulation, confined to the layer.
  fill([](double s, double x, double z) { return 0.3 * sech2(s) * std::cos(x + z + 0.4); });
  block(3);
  fill([](double s, double x, double z) { return 0.2 * s * sech2(s) * std::sin(0.5 * x + z); });
  block(4);
  // 5 Vrms, 6 Wrms, 7 Urms: peaked at the layer, strongest in the bulge.
  fill(
      [](double s, double x, double) { return 0.25 * sech2(s) * (1.0 + 0.4 * std::sin(0.5 * x)); });
  block(5);
  fill(
      [](double s, double x, double z) { return 0.18 * sech2(0.8 * s) * (1.2 + std::cos(x - z)); });
  block(6);
  fill([](double s, double x, double z) {
    return 0.3 * sech2(s) + 0.15 * sech2(s) * displacement(x, z);
  });
  block(7);
  out.close();
}

void write_rho() {
  binary_output out = binary_output::create(out_dir + "/rho.dat", nullptr);
  // The deviation from the linear background that fieldslicer adds back in: the
  // layer lifts light fluid up and brings heavy fluid down, with a tongue that
  // leans to larger x.
  fill([](double s, double x, double z) {
    return -1.5 * std::tanh(s) + 0.6 * std::sin(0.5 * x + 0.3) * sech2(s) - 0.05 * z;
  });
  out.write_doubles(n3d, f3.data());
  out.close();
}

// Adds a Gaussian vortex of circulation strength g, centre (a, b) and radius r.
void add_vortex(double g, double a, double b, double r) {
  const double h = global_params::twopi / static_cast<double>(ni);
  // Only a window of six radii around the centre is touched; beyond it the
  // Gaussian is below 1e-15 of its peak.
  const double reach = 6 * r;
  const auto lo = [&](double c) {
    return static_cast<std::size_t>(std::fmax(1.0, std::floor((c - reach) / h)));
  };
  const auto hi = [&](double c) {
    return static_cast<std::size_t>(std::fmin(static_cast<double>(ni), std::ceil((c + reach) / h)));
  };
  for (std::size_t j = lo(b); j <= hi(b); ++j)
    for (std::size_t i = lo(a); i <= hi(a); ++i) {
      const double da = static_cast<double>(i) * h - a, db = static_cast<double>(j) * h - b;
      f2[at2(i, j)] += g * std::exp(-(da * da + db * db) / (r * r));
    }
}

void write_vort() {
  binary_output out = binary_output::create(out_dir + "/vort.dat", nullptr);
  for (int k = 1; k <= 12; ++k) {
    const double t = 0.5 * k;
    f2.fill(0.0);
    // The pair's centre drifts up and to the right while the pair turns
    // anticlockwise and closes in; from t = 5 on the two have merged.
    const double ca = 2.2 + 0.12 * t, cb = 2.6 + 0.08 * t;
    const double gap = 1.5 * std::sqrt(std::fmax(0.0, 1.0 - t / 5.0));
    const double angle = 0.35 + 0.45 * t;
    const double grow = std::sqrt(1.0 + 0.06 * t);
    // The stronger vortex carries less of the offset, as around a centre of
    // vorticity.
    const double ua = std::cos(angle), ub = std::sin(angle);
    add_vortex(1.0, ca - 0.41 * gap * ua, cb - 0.41 * gap * ub, 0.45 * grow);
    add_vortex(0.7, ca + 0.59 * gap * ua, cb + 0.59 * gap * ub, 0.36 * grow);
    // A weak vortex of the other sign, fixed in the lower right, marks the frame.
    add_vortex(-0.4, 4.9, 1.1, 0.4);
    out.write_doubles(1, &t);
    out.write_doubles(n2d, f2.data());
  }
  out.close();
}

void run() {
  write_avgs();
  write_rho();
  write_vort();
}

}  // namespace

int main(int argc, char** argv) {
  // As for the programs, two or more arguments are too many. An argument that begins
  // with - is an option, never a folder; an empty one would put the files at the root.
  const std::string arg = argc == 2 ? argv[1] : "";
  std::string wrong;
  if (argc > 2) {
    wrong = "too many arguments";
  } else if (arg == "--help" || arg == "-h") {
    return fieldio::run_program("sample_run", [] { fieldio::standard_output().write(help); });
  } else if (arg.empty()) {
    wrong = "no folder named";
  } else if (arg.starts_with('-')) {
    wrong = "unknown option \"" + fieldio::printable(arg) + "\"";
  }
  if (!wrong.empty()) {
    std::fprintf(stderr, "sample_run: %s; usage: sample_run DIR\n", wrong.c_str());
    return 2;
  }
  out_dir = arg;
  return fieldio::run_program("sample_run", run);
}
