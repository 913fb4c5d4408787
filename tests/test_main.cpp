// The entry of every test program that loads the plug-in: the test time zone
// is fixed before any test reads local time or starts a program of its own.
#include <gtest/gtest.h>

#include "harness/device_harness.h"

int main(int argc, char** argv) {
  harness::use_test_time_zone();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
