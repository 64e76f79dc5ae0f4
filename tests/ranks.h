// Running a built program on several MPI ranks, to be compared with the
// one-process, one-CPU reference (samerun.h).
#ifndef LSSVM_TESTS_RANKS_H
#define LSSVM_TESTS_RANKS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "samerun.h"

namespace ranks {

// Open MPI refuses to start as root unless told that this is meant.
inline const bool kAllowRoot = [] {
  setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
  setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
  return true;
}();

// The MPI build of program on `count` ranks; mpirun: extra options before the
// program (e.g. how the ranks are bound).
inline harness::RunResult runRanks(int count, const std::string& program,
                                   const std::vector<std::string>& args,
                                   const harness::RunOptions& options = {},
                                   const std::vector<std::string>& mpirun = {}) {
  std::vector<std::string> all = {"-q", "--oversubscribe", "-np", std::to_string(count)};
  all.insert(all.end(), mpirun.begin(), mpirun.end());
  all.push_back(std::string(LSSVM_BIN_DIR) + "/mpi/" + program);
  all.insert(all.end(), args.begin(), args.end());
  return harness::runPath(LSSVM_MPIEXEC, all, options);
}

// One process on one CPU: the reference.
inline harness::RunResult runAlone(const std::string& program,
                                   const std::vector<std::string>& args,
                                   harness::RunOptions options = {}) {
  options.cpuList = "0";
  return harness::run(program, args, options);
}

// The comparison of a run with its reference (samerun.h).
using samerun::console;
using samerun::expectSameRun;

}  // namespace ranks

#endif
