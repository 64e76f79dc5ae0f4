// Comparing a run with a reference run of the same program on the same
// files in another directory: exit status, console (with each run's
// directory written as DIR/) and every file.
#ifndef LSSVM_TESTS_SAMERUN_H
#define LSSVM_TESTS_SAMERUN_H

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace samerun {

// The console with the run's directory written as DIR/, so that runs in
// different directories compare.
inline std::string console(const std::string& text, const harness::TempDir& dir) {
  std::string result = text;
  for (std::size_t at = result.find(dir.dir()); at != std::string::npos;
       at = result.find(dir.dir(), at))
    result.replace(at, dir.dir().size(), "DIR/");
  return result;
}

inline void expectSameRun(const harness::RunResult& expected, const harness::TempDir& expectedDir,
                          const harness::RunResult& got, const harness::TempDir& gotDir,
                          const std::string& what) {
  EXPECT_EQ(got.status, expected.status) << what;
  EXPECT_EQ(console(got.out, gotDir), console(expected.out, expectedDir)) << what;
  EXPECT_EQ(console(got.err, gotDir), console(expected.err, expectedDir)) << what;
  EXPECT_TRUE(gotDir.files() == expectedDir.files()) << what << ": the files differ";
}

}  // namespace samerun

#endif
