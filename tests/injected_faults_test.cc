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

#include "tests/harness.h"
#include "tests/programs.h"

namespace {

using programs::program;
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

// Returns the usual run of p with the shim loaded with settings (none: no shim).
programs::outcome run(const program& p, const env_list& settings) {
  harness::options opts{.timeout_seconds = 60};
  if (!settings.empty()) opts.env = with_shim(settings);
  return programs::run_on_usual_input(p, programs::usual_answers(p), opts);
}

// A close that fails, of the input or of any output, ends the run with one line
// naming that file and the system's reason.
TEST(InjectedFaults, FailedCloseOfAnyFileEndsTheRun) {
  for (const program& p : programs::all()) {
    std::vector<std::string> files = {p.input};
    files.insert(files.end(), p.outputs.begin(), p.outputs.end());
    for (const std::string& file : files) {
      SCOPED_TRACE(p.name + ", close of " + file + " fails");
      const programs::outcome o = run(p, {{"FAULT_CLOSE_EIO", file}});
      EXPECT_EQ(o.r.signal, 0);
      EXPECT_EQ(o.r.status, 1);
      EXPECT_EQ(o.r.err, p.name + ": close " + file + ": Input/output error\n");
    }
  }
}

// Short writes and reads and interrupted calls are retried until done, so the run
// leaves byte for byte the files, output and status of an undisturbed one.
TEST(InjectedFaults, RetriedCallsChangeNothing) {
  // Caps that split values and lines at every place (1001 and 7 are no multiple
  // of 8); the 7-byte one only where the outputs are small enough (fieldslicer's)
  // for a write call per 7 bytes to stay quick.
  const env_list cases[] = {
      {{"FAULT_WRITE_CAP", "1000"}},
      {{"FAULT_READ_CAP", "1001"}},
      {{"FAULT_EINTR", "1"}},
      {{"FAULT_EINTR", "1"}, {"FAULT_WRITE_CAP", "1000"}, {"FAULT_READ_CAP", "1001"}},
  };
  const env_list tiny_writes = {{"FAULT_WRITE_CAP", "7"}};
  for (const program& p : programs::all()) {
    SCOPED_TRACE(p.name);
    const programs::outcome plain = run(p, {});
    ASSERT_EQ(plain.r.status, 0) << plain.r.err;
    ASSERT_FALSE(plain.r.out.empty());
    std::size_t output_bytes = 0;
    for (const std::string& out : p.outputs) output_bytes += plain.files.at(out).size();
    std::vector<env_list> all(std::begin(cases), std::end(cases));
    if (output_bytes < 1'000'000) all.push_back(tiny_writes);
    for (const env_list& settings : all) {
      std::string what;
      for (const auto& [name, value] : settings) what += " " + name + "=" + value;
      SCOPED_TRACE(what);
      const programs::outcome o = run(p, settings);
      EXPECT_EQ(o.r.signal, 0);
      EXPECT_EQ(o.r.status, 0);
      EXPECT_EQ(o.r.err, plain.r.err);
      EXPECT_TRUE(o.r.out == plain.r.out) << o.r.out.substr(0, 200);
      EXPECT_EQ(o.files.size(), plain.files.size());
      for (const auto& [name, bytes] : plain.files) {
        auto it = o.files.find(name);
        ASSERT_NE(it, o.files.end()) << name;
        EXPECT_TRUE(it->second == bytes)
            << name << ": " << it->second.size() << " bytes, expected " << bytes.size();
      }
    }
  }
}

}  // namespace
