// make_inputs: writes sample run directories for the benchmarks, with smooth
// fields plus noise so that values spread over several decades and signs, from a
// fixed seed so that every run writes the same bytes.
//
//   make_inputs DIR [RECORDS [BLOCKS [SERIES]]]
//
// writes DIR/snap/vort.dat (one snapshot record), DIR/skip/vort.dat (RECORDS
// records, 200 by default), DIR/series/vort.dat (SERIES records, 100 by default,
// each with noise of its own), DIR/mean/avgs.dat (the seven averaged fields),
// DIR/meanskip/avgs.dat (BLOCKS blocks, 400 by default) and DIR/slice/rho.dat
// (one plain density field).
//
// demo/sample_run writes the other sample run. The two stay apart because they are
// built for opposite ends: these fields are noisy and long (hundreds of records
// and blocks) so that timings exercise every digit and exponent of the number
// format and the skipping of records, while the demo's are few, smooth and
// lopsided so that a drawn cut shows at a glance whether it is the right one.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fieldio/binary_io.h"
#include "fieldio/grid.h"

namespace {

using namespace fieldio;

// The large eddies of a vorticity snapshot.
void make_eddies(std::vector<double>& w) {
  const double h = global_params::twopi / static_cast<double>(ni);
  for (std::size_t j = 0; j < nj; ++j) {
    for (std::size_t i = 0; i < ni; ++i) {
      const double x = static_cast<double>(i) * h, y = static_cast<double>(j) * h;
      w[i + ni * j] = 8.0 * std::sin(x) * std::cos(2 * y) + 3.0 * std::cos(5 * x + y) -
                      0.7 * std::sin(11 * y - 3 * x);
    }
  }
}

// A vorticity snapshot: the eddies plus small-scale noise.
void make_vorticity(std::vector<double>& w, const std::vector<double>& eddies,
                    std::mt19937_64& rng) {
  std::normal_distribution<double> noise(0.0, 0.05);
  for (std::size_t k = 0; k < n2d; ++k) w[k] = eddies[k] + noise(rng);
}

// One averaged 3D field: a profile in z times amplitude plus noise of relative size.
void make_average(std::vector<double>& f, std::mt19937_64& rng, double amplitude, double mean,
                  double noise_size) {
  std::normal_distribution<double> noise(0.0, noise_size);
  for (std::size_t z = 0; z < nz; ++z) {
    for (std::size_t y = 0; y < ny; ++y) {
      for (std::size_t x = 0; x < nx; ++x) {
        const double c = coordinate(static_cast<int>(z + 1));
        const double s = std::sin(coordinate(static_cast<int>(y + 1))) *
                         std::cos(static_cast<double>(x) * global_params::twopi / nx);
        f[x + nx * (y + ny * z)] = mean + amplitude * (std::sin(c) + 0.3 * s) + noise(rng);
      }
    }
  }
}

void write_headed(binary_output& out, double header, const std::vector<double>& field) {
  out.write_doubles(1, &header);
  out.write_doubles(field.size(), field.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: make_inputs DIR [RECORDS [BLOCKS [SERIES]]]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const long records = argc > 2 ? std::atol(argv[2]) : 200;
  const long blocks = argc > 3 ? std::atol(argv[3]) : 400;
  const long series = argc > 4 ? std::atol(argv[4]) : 100;
  try {
    for (const char* sub : {"snap", "skip", "series", "mean", "meanskip", "slice"})
      std::filesystem::create_directories(dir / sub);
    std::mt19937_64 rng(20261218);

    std::vector<double> eddies(n2d), w(n2d);
    make_eddies(eddies);
    make_vorticity(w, eddies, rng);
    binary_output snap = binary_output::create(dir / "snap" / "vort.dat", nullptr);
    write_headed(snap, 12.5, w);
    snap.close();
    binary_output skip = binary_output::create(dir / "skip" / "vort.dat", nullptr);
    for (long r = 1; r <= records; ++r) write_headed(skip, 0.25 * static_cast<double>(r), w);
    skip.close();
    // The series draws its noise from a generator of its own, so that the other
    // inputs stay the same whatever its length.
    std::mt19937_64 series_rng(20261219);
    std::vector<double> snapshot(n2d);
    binary_output many = binary_output::create(dir / "series" / "vort.dat", nullptr);
    for (long r = 1; r <= series; ++r) {
      make_vorticity(snapshot, eddies, series_rng);
      write_headed(many, 0.5 * static_cast<double>(r), snapshot);
    }
    many.close();

    // rho, U, V, W, Vrms, Wrms, Urms: amplitude, mean, noise.
    const double shapes[7][3] = {{1.0, 0.0, 1e-3},  {0.05, 0.0, 1e-3}, {0.02, 0.0, 1e-3},
                                 {0.03, 0.0, 1e-3}, {0.01, 0.1, 1e-4}, {0.01, 0.12, 1e-4},
                                 {0.01, 0.15, 1e-4}};
    std::vector<std::vector<double>> averages(7, std::vector<double>(n3d));
    for (std::size_t b = 0; b < 7; ++b)
      make_average(averages[b], rng, shapes[b][0], shapes[b][1], shapes[b][2]);
    binary_output mean = binary_output::create(dir / "mean" / "avgs.dat", nullptr);
    for (std::size_t b = 0; b < 7; ++b) write_headed(mean, 1000.0, averages[b]);
    mean.close();
    binary_output meanskip = binary_output::create(dir / "meanskip" / "avgs.dat", nullptr);
    for (long b = 0; b < blocks; ++b)
      write_headed(meanskip, 1000.0, averages[static_cast<std::size_t>(b % 7)]);
    meanskip.close();

    binary_output rho = binary_output::create(dir / "slice" / "rho.dat", nullptr);
    rho.write_doubles(n3d, averages[0].data());
    rho.close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_inputs: %s\n", e.what());
    return 1;
  }
  return 0;
}
