// Micro-benchmarks of the value formatter and the row writer: the fast formatter,
// its reference and the bare standard conversion, on a realistic and a wide mix.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <random>
#include <vector>

#include "fieldio/plane_text.h"
#include "fieldio/text_file.h"

namespace {

constexpr std::size_t sample_size = 1 << 16;

// Gaussian values times 10^k, k uniform in -5..5: what simulation fields hold.
const std::vector<double>& realistic_mix() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(20261218);
    std::normal_distribution<double> gauss;
    std::uniform_int_distribution<int> k(-5, 5);
    std::vector<double> v(sample_size);
    for (double& x : v) x = gauss(rng) * std::pow(10.0, k(rng));
    return v;
  }();
  return values;
}

// Magnitudes spread evenly in log scale over 1e-300 .. 1e300, random signs.
const std::vector<double>& wide_mix() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(20261219);
    std::uniform_real_distribution<double> log10_magnitude(-300.0, 300.0);
    std::vector<double> v(sample_size);
    for (double& x : v)
      x = std::copysign(std::pow(10.0, log10_magnitude(rng)), (rng() & 1) ? 1.0 : -1.0);
    return v;
  }();
  return values;
}

// Each iteration formats 64 values (bench/run.sh divides the time by 64).
template <void (*format)(char*, double)>
void per_value(benchmark::State& state, const std::vector<double>& values) {
  char out[16 * 64];
  std::size_t k = 0;
  for (auto _ : state) {
    for (std::size_t j = 0; j < 64; ++j) format(out + 16 * j, values[(k + j) & (sample_size - 1)]);
    k += 64;
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
}

// The standard library's correctly rounded conversion with four digits after the
// point, which the formatter must beat: "d.dddde+XX" with no field layout.
void std_to_chars(char* out, double v) {
  benchmark::DoNotOptimize(std::to_chars(out, out + 16, v, std::chars_format::scientific, 4));
}

void fast_realistic(benchmark::State& s) {
  per_value<fieldio::format_e12_5_to>(s, realistic_mix());
}
void fast_wide(benchmark::State& s) { per_value<fieldio::format_e12_5_to>(s, wide_mix()); }
void exact_realistic(benchmark::State& s) {
  per_value<fieldio::format_e12_5_exact>(s, realistic_mix());
}
void exact_wide(benchmark::State& s) { per_value<fieldio::format_e12_5_exact>(s, wide_mix()); }
void to_chars_realistic(benchmark::State& s) { per_value<std_to_chars>(s, realistic_mix()); }
void to_chars_wide(benchmark::State& s) { per_value<std_to_chars>(s, wide_mix()); }

BENCHMARK(fast_realistic);
BENCHMARK(exact_realistic);
BENCHMARK(to_chars_realistic);
BENCHMARK(fast_wide);
BENCHMARK(exact_wide);
BENCHMARK(to_chars_wide);

// Rows of 1024 values along i of a snapshot, written to /dev/null; bytes counts
// the text produced (14 bytes a value line, 13 a separator line).
void write_row_1024(benchmark::State& state) {
  const std::vector<double>& values = realistic_mix();
  fieldio::text_output out = fieldio::text_output::create("/dev/null", nullptr);
  std::size_t start = 0;
  for (auto _ : state) {
    fieldio::write_row(out, values, start, 1, 1024);
    start = (start + 1024) & (sample_size - 1);
  }
  out.close();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1024 * 14 + 13));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(write_row_1024);

}  // namespace

BENCHMARK_MAIN();
