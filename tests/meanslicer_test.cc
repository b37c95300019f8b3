#include <gtest/gtest.h>

#include "tests/harness.h"

namespace {

TEST(Meanslicer, ZeroBlockWritesZeroField) {
  harness::run_dir dir;
  dir.write("avgs.dat", "");
  harness::result r = harness::run("meanslicer", dir.path(), "0\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("avg.raw"), std::string(4194304, '\0'));
}

}  // namespace
