// Runs the real programs with system calls that fail or fall short the way a real
// system may, injected by tests/fault_shim.cc: a close that reports an I/O error,
// writes and reads that move fewer bytes than asked, calls interrupted by a
// signal. A failed close must end the run with one message; the others must be
// retried, so the run leaves exactly the files and output of an undisturbed one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

using env_list = std::vector<std::pair<std::string, std::string>>;

// The environment that loads the shim with the given settings. The sanitizer
// runtime of the asan build insists on coming first in the library list, which a
// preloaded library prevents; its check is turned off, as the shim calls through
// to it.
env_list with_shim(env_list settings) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings.emplace_back("LD_PRELOAD", FAULT_SHIM_PATH);
  settings.emplace_back("ASAN_OPTIONS",
                        std::string(asan ? asan : "") + ":verify_asan_link_order=0");
  return settings;
}

// A small run of one program: its input file, its answers and every file it
// reads or writes.
struct program_run {
  const char* program;
  const char* input;
  const std::string& (*input_bytes)();
  std::string answers;
  std::vector<std::string> files;  // the input first, then the outputs
};

const std::string& two_blocks() {
  static const std::string bytes = fixtures::avgs_dat(2);
  return bytes;
}
const std::string& one_field() {
  static const std::string bytes = fixtures::field_3d(1);
  return bytes;
}
const std::string& two_records() {
  static const std::string bytes = fixtures::vort_record(1, fixtures::time_of(1)) +
                                   fixtures::vort_record(2, fixtures::time_of(2));
  return bytes;
}

const program_run runs[] = {
    {"meanslicer",
     "avgs.dat",
     two_blocks,
     "2\n",
     {"avgs.dat", "avg.raw", "avg_xy.dat", "avg_xz.dat", "avg_yz.dat", "fort.33"}},
    {"fieldslicer",
     "field.bin",
     one_field,
     "field.bin\n1\n",
     {"field.bin", "rho_xy.dat", "rho_yz.dat", "rho_xz.dat"}},
    {"snappicker", "vort.dat", two_records, "2\n", {"vort.dat", "vort_a.dat"}},
};

// What a run left: its result and the content of every file it names.
struct outcome {
  harness::result r;
  std::vector<std::string> files;
};

outcome run(const program_run& p, const env_list& settings) {
  harness::run_dir dir;
  dir.write(p.input, p.input_bytes());
  harness::options opts{.timeout_seconds = 60};
  if (!settings.empty()) opts.env = with_shim(settings);
  outcome o{harness::run(p.program, dir.path(), p.answers, opts), {}};
  for (const std::string& f : p.files) o.files.push_back(dir.exists(f) ? dir.read(f) : "(none)");
  return o;
}

// A close that fails, of the input or of any output, ends the run with one line
// naming that file and the system's reason.
TEST(InjectedFaults, FailedCloseOfAnyFileEndsTheRun) {
  for (const program_run& p : runs) {
    for (const std::string& file : p.files) {
      SCOPED_TRACE(std::string(p.program) + ", close of " + file + " fails");
      const outcome o = run(p, {{"FAULT_CLOSE_EIO", file}});
      EXPECT_EQ(o.r.signal, 0);
      EXPECT_EQ(o.r.status, 1);
      EXPECT_EQ(o.r.err, std::string(p.program) + ": close " + file + ": Input/output error\n");
    }
  }
}

// Short writes and reads and interrupted calls are retried until done, so the run
// leaves byte for byte the files, output and status of an undisturbed one.
TEST(InjectedFaults, RetriedCallsChangeNothing) {
  // Caps that split values and lines at every place (1001 and 7 are no multiple
  // of 8); the 7-byte one only for fieldslicer, whose outputs are small enough for
  // a write call per 7 bytes to stay quick.
  const env_list cases[] = {
      {{"FAULT_WRITE_CAP", "1000"}},
      {{"FAULT_READ_CAP", "1001"}},
      {{"FAULT_EINTR", "1"}},
      {{"FAULT_EINTR", "1"}, {"FAULT_WRITE_CAP", "1000"}, {"FAULT_READ_CAP", "1001"}},
  };
  const env_list tiny_writes = {{"FAULT_WRITE_CAP", "7"}};
  for (const program_run& p : runs) {
    SCOPED_TRACE(p.program);
    const outcome plain = run(p, {});
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    ASSERT_FALSE(plain.r.out.empty());
    std::vector<env_list> all(std::begin(cases), std::end(cases));
    if (std::string(p.program) == "fieldslicer") all.push_back(tiny_writes);
    for (const env_list& settings : all) {
      std::string what;
      for (const auto& [name, value] : settings) what += " " + name + "=" + value;
      SCOPED_TRACE(what);
      const outcome o = run(p, settings);
      EXPECT_EQ(o.r.signal, 0);
      EXPECT_EQ(o.r.status, 0);
      EXPECT_EQ(o.r.err, plain.r.err);
      EXPECT_TRUE(o.r.out == plain.r.out) << o.r.out.substr(0, 200);
      for (std::size_t k = 0; k < p.files.size(); ++k) {
        EXPECT_TRUE(o.files[k] == plain.files[k]) << p.files[k] << ": " << o.files[k].size()
                                                  << " bytes, expected " << plain.files[k].size();
      }
    }
  }
}

}  // namespace
