// The MPI build of lssvm under mpirun leaves exactly the bytes of the
// one-process program: console, exit status and every file, on 1, 2 and 3
// ranks, both model kinds, with and without the cache, fresh and resumed;
// a refusal ends every rank with the one-process message; lssvm select on 1,
// 2 and 3 ranks with several sigmas (a new kernel on the ranks for each).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "ranks.h"

using harness::RunOptions;
using harness::RunResult;
using harness::TempDir;
using ranks::expectSameRun;

namespace {

// Fixes the program to lssvm, so a test varies just the number of ranks and the arguments; its
// counterpart below does the same for the run without mpirun.
RunResult runRanks(int count, const std::vector<std::string>& args) {
  return ranks::runRanks(count, "lssvm", args);
}

RunResult runAlone(const std::vector<std::string>& args) {
  return ranks::runAlone("lssvm", args);
}

// Writes the three training files into dir. The generator is seeded afresh on each call, so two
// directories filled with the same arguments hold the same bytes; the comparisons rest on this.
// Points, target noise and gammas are drawn from one stream in that order, so an extra draw
// anywhere shifts the values after it.
void writeInputs(const TempDir& dir, bool classifier, int points, int maxIter) {
  std::mt19937 random(77u);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<std::vector<double>> x(static_cast<std::size_t>(points), std::vector<double>(3));
  for (auto& p : x)
    for (auto& v : p) v = uniform(random);
  std::vector<std::vector<double>> y(2);
  for (const auto& p : x) {
    // The noise is drawn once per point for both kinds. For p = (0.5, -0.4, 0.5), f is 0.3 give or
    // take 0.2, so a classifier gets labels 1 and 1, an estimator gets f and 0.
    const double f = p[0] + p[1] * p[2] + 0.2 * uniform(random);
    y[0].push_back(classifier ? (f >= 0 ? 1.0 : -1.0) : f);
    y[1].push_back(classifier ? (p[2] >= 0.1 ? 1.0 : -1.0) : p[2] - p[0]);
  }
  std::vector<double> gammas;
  // One gamma per point, between 40 and 60.
  for (int i = 0; i < points; ++i) gammas.push_back(50.0 + 10.0 * uniform(random));
  const std::string prefix = classifier ? "lssvm_c" : "lssvm_a";
  harness::writeFile(dir.path(prefix + "x.in"), harness::samplesFile(x));
  harness::writeFile(dir.path(prefix + "y.in"), harness::targetsFile(y));
  harness::writeFile(dir.path(prefix + "par.in"),
                     harness::paramsFile(0.8, 1, gammas, 1e-12, 0.0, maxIter));
}

TEST(EngineOnSeveralRanks, TrainingAndContinuingLeaveTheOneProcessBytes) {
  for (const bool classifier : {true, false})
    for (const bool cached : {false, true}) {
      const std::string what =
          std::string(classifier ? "classifier" : "estimator") + (cached ? " M" : "");
      SCOPED_TRACE(what);
      const char* kind = classifier ? "classifier" : "estimator";
      TempDir alone;
      // One directory for each rank count, so no run reads files left by another count. TempDir
      // can't be copied, so the vector is built at its full size.
      std::vector<TempDir> ranks(3);
      writeInputs(alone, classifier, 700, 12);
      for (const TempDir& d : ranks) writeInputs(d, classifier, 700, 12);
      // The fresh run must come first: --continue picks up the state it left in the same
      // directory.
      for (const bool resume : {false, true}) {
        // A cached fresh classifier run gets train classifier <dir> RBF M --rank 90; its
        // continuation ends in --continue and names no rank.
        auto args = [&](const TempDir& d) {
          std::vector<std::string> a = {"train", kind, d.dir(), "RBF"};
          if (cached) a.push_back("M");
          a.push_back(resume ? "--continue" : "--rank");
          if (!resume) a.push_back("90");
          return a;
        };
        const RunResult expected = runAlone(args(alone));
        // Checked before comparing, since two runs that fail alike would otherwise count as equal.
        ASSERT_EQ(expected.status, 0) << expected.err;
        for (int k = 1; k <= 3; ++k)
          expectSameRun(
              expected, alone, runRanks(k, args(ranks[static_cast<std::size_t>(k - 1)])),
              ranks[static_cast<std::size_t>(k - 1)],
              what + (resume ? " continued" : "") + " on " + std::to_string(k) + " ranks");
      }
      // The automatic rank too.
      TempDir automaticAlone;
      // New directories, because those above already hold the results of two trainings.
      TempDir automaticRanks;
      writeInputs(automaticAlone, classifier, 700, 1000);
      writeInputs(automaticRanks, classifier, 700, 1000);
      std::vector<std::string> a = {"train", kind, automaticAlone.dir(), "RBF"};
      std::vector<std::string> b = {"train", kind, automaticRanks.dir(), "RBF"};
      if (cached) {
        a.push_back("M");
        b.push_back("M");
      }
      const RunResult expected = runAlone(a);
      ASSERT_EQ(expected.status, 0) << expected.err;
      expectSameRun(expected, automaticAlone, runRanks(2, b), automaticRanks,
                    what + " automatic rank on 2 ranks");
    }
}

TEST(EngineOnSeveralRanks, SelectionLeavesTheOneProcessBytes) {
  for (const bool classifier : {true, false})
    for (const bool cached : {false, true}) {
      const std::string what =
          std::string("select ") + (classifier ? "classifier" : "estimator") + (cached ? " M" : "");
      SCOPED_TRACE(what);
      TempDir alone;
      std::vector<TempDir> ranks(3);
      writeInputs(alone, classifier, 500, 1000);
      for (const TempDir& d : ranks) writeInputs(d, classifier, 500, 1000);
      // Each directory serves a single run here, so one argument list per directory is enough.
      auto args = [&](const TempDir& d) {
        std::vector<std::string> a = {"select", classifier ? "classifier" : "estimator", d.dir(),
                                      "RBF"};
        if (cached) a.push_back("M");
        a.insert(a.end(), {"--sigma", "0.5,1.5", "--gamma", "0.05,1,20,0.2", "--folds", "3"});
        return a;
      };
      const RunResult expected = runAlone(args(alone));
      ASSERT_EQ(expected.status, 0) << expected.err;
      for (int k = 1; k <= 3; ++k)
        expectSameRun(expected, alone, runRanks(k, args(ranks[static_cast<std::size_t>(k - 1)])),
                      ranks[static_cast<std::size_t>(k - 1)],
                      what + " on " + std::to_string(k) + " ranks");
    }
}

TEST(EngineOnSeveralRanks, ARefusalEndsEveryRankWithTheOneProcessMessage) {
  TempDir alone;
  TempDir ranks;
  writeInputs(alone, true, 50, 5);
  writeInputs(ranks, true, 50, 5);
  // The empty third entry is a slot that the lambda below fills with the directory of each run.
  const std::vector<std::string> args = {"train", "classifier", "", "RBF", "--continue"};
  auto with = [&](const TempDir& d) {
    std::vector<std::string> a = args;
    a[2] = d.dir();
    return a;
  };
  // The inputs are complete but nothing was trained here, so --continue has no state to start
  // from. Status 1 and a message are required first, so that two successes or two silent exits
  // can't pass.
  const RunResult expected = runAlone(with(alone));
  ASSERT_EQ(expected.status, 1);
  ASSERT_NE(expected.err, "");
  expectSameRun(expected, alone, runRanks(2, with(ranks)), ranks, "no state file");
}

}  // namespace
