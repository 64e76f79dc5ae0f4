// The MPI programs under mpirun leave exactly the bytes of the one-process
// programs: console, exit status and every file, for several numbers of
// ranks, both model kinds, the three kernels, with and without the cache;
// refusals end every rank with the one-process message and status 1. And
// the plan of the ranks' strips, replayed without ranks.
#include <gtest/gtest.h>

#include <cstdio>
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
using ranks::runAlone;
using ranks::runRanks;

namespace {


struct Case {
  bool classifier;
  const char* kernel;
  bool cached;
  int points;
  int outputs;
  // The classifier's labels: +-1 (the columns share one kernel matrix) or
  // +-2 (each column its own system).
  double label = 1.0;
};

std::string caseName(const Case& c) {
  std::string kernel = c.kernel[0] == 'R' ? "Rbf" : c.kernel[0] == 'L' ? "Linear" : "Polynomial";
  return std::string(c.classifier ? "Classifier" : "Estimator") + kernel +
         (c.cached ? "Cached" : "Computed") + std::to_string(c.points) + "Points" +
         (c.label != 1.0 ? "LabelsTwo" : "");
}

std::string describe(const testing::TestParamInfo<Case>& info) {
  return caseName(info.param);
}

// How a case is named in the test list and in failures.
void PrintTo(const Case& c, std::ostream* out) {
  *out << caseName(c);
}

// Training files, points to evaluate and targets from a fixed seed.
void writeInputs(const TempDir& dir, const Case& c) {
  std::mt19937 random(1234u + static_cast<unsigned>(c.points));
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const int d = 3;
  auto points = [&](int count) {
    std::vector<std::vector<double>> p(static_cast<std::size_t>(count), std::vector<double>(d));
    for (auto& point : p)
      for (auto& x : point) x = uniform(random);
    return p;
  };
  const auto training = points(c.points);
  std::vector<std::vector<double>> targets(static_cast<std::size_t>(c.outputs));
  for (int t = 0; t < c.outputs; ++t)
    for (const auto& p : training) {
      const double value = (p[0] + p[1] * p[2]) * (t + 1) + 0.2 * uniform(random);
      targets[static_cast<std::size_t>(t)].push_back(
          c.classifier ? (value >= 0 ? c.label : -c.label) : value);
    }
  std::vector<double> gammas;
  for (int i = 0; i < c.points; ++i) gammas.push_back(4.0 + uniform(random));
  const std::string prefix = c.classifier ? "lssvm_c" : "lssvm_a";
  harness::writeFile(dir.path(prefix + "x.in"), harness::samplesFile(training));
  harness::writeFile(dir.path(prefix + "y.in"), harness::targetsFile(targets));
  harness::writeFile(dir.path(prefix + "par.in"),
                     harness::paramsFile(0.9, 1, gammas, 1e-14, 1e-16, 9));
  harness::writeFile(dir.path(c.classifier ? "lssvm_cl.in" : "lssvm_app.in"),
                     harness::pointsFile(points(37)));
}


class OnSeveralRanks : public testing::TestWithParam<Case> {};

TEST_P(OnSeveralRanks, TrainingResumingGuessingAndEvaluatingLeaveTheOneProcessBytes) {
  const Case& c = GetParam();
  const std::vector<std::string> programs =
      c.classifier ? std::vector<std::string>{"train_classifier", "train_classifier_more",
                                              "train_classifier_from_guess", "classify_points"}
                   : std::vector<std::string>{"train_estimator", "train_estimator_more",
                                              "train_estimator_from_guess", "estimate_points"};
  TempDir alone;
  TempDir two;
  TempDir three;
  writeInputs(alone, c);
  writeInputs(two, c);
  writeInputs(three, c);
  for (const auto& program : programs) {
    const bool evaluation = program == programs.back();
    auto args = [&](const TempDir& dir) {
      std::vector<std::string> a = {dir.dir(), c.kernel};
      if (c.cached && !evaluation) a.push_back("M");
      return a;
    };
    const RunResult expected = runAlone(program, args(alone));
    ASSERT_EQ(expected.status, 0) << program << expected.err;
    expectSameRun(expected, alone, runRanks(2, program, args(two)), two, program + " on 2 ranks");
    expectSameRun(expected, alone, runRanks(3, program, args(three)), three,
                  program + " on 3 ranks");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnSeveralRanks,
    testing::Values(Case{true, "RBF", false, 300, 2}, Case{true, "RBF", true, 300, 2},
                    Case{true, "LIN", false, 263, 1}, Case{true, "LIN", true, 263, 1},
                    Case{true, "3", false, 130, 2}, Case{true, "3", true, 130, 2},
                    Case{true, "RBF", false, 200, 2, 2.0}, Case{true, "RBF", true, 200, 2, 2.0},
                    Case{false, "RBF", false, 300, 2}, Case{false, "RBF", true, 1100, 1},
                    Case{false, "LIN", false, 263, 3}, Case{false, "LIN", true, 263, 3},
                    Case{false, "3", false, 130, 1}, Case{false, "3", true, 130, 2}),
    describe);

// Two ranks of two threads each (bound to no core, on two CPUs): the
// computed strips then work out their panels a few at a time on both
// threads. Two ranks of one thread each: a panel at a time.
TEST(ThreadsOfEachRank, OneOrTwoThreadsPerRankLeaveTheOneProcessBytes) {
  for (const bool classifier : {true, false}) {
    const Case c{classifier, "RBF", false, 700, 2};
    const std::string train = classifier ? "train_classifier" : "train_estimator";
    TempDir alone;
    writeInputs(alone, c);
    const RunResult expected = runAlone(train, {alone.dir(), "RBF"});
    ASSERT_EQ(expected.status, 0) << expected.err;
    for (const char* binding : {"none", "core"}) {
      TempDir ranks;
      writeInputs(ranks, c);
      RunOptions cpus;
      cpus.cpuList = "0,1";
      expectSameRun(expected, alone,
                    runRanks(2, train, {ranks.dir(), "RBF"}, cpus, {"--bind-to", binding}), ranks,
                    train + " on 2 ranks bound to " + binding);
    }
  }
}

TEST(OnMoreRanksThanPoints, EveryProgramStillLeavesTheOneProcessBytes) {
  for (const bool classifier : {true, false}) {
    const Case c{classifier, "RBF", classifier, 5, 2};
    TempDir alone;
    TempDir many;
    writeInputs(alone, c);
    writeInputs(many, c);
    for (const std::string program : {classifier ? "train_classifier" : "train_estimator",
                                      classifier ? "classify_points" : "estimate_points"}) {
      std::vector<std::string> argsAlone = {alone.dir(), "RBF"};
      std::vector<std::string> argsMany = {many.dir(), "RBF"};
      const RunResult expected = runAlone(program, argsAlone);
      ASSERT_EQ(expected.status, 0);
      expectSameRun(expected, alone, runRanks(7, program, argsMany), many, program);
    }
  }
}

TEST(RefusalOnSeveralRanks, ABadInputFileEndsEveryRankWithTheOneProcessMessage) {
  const Case c{false, "RBF", false, 40, 1};
  TempDir alone;
  TempDir ranks;
  writeInputs(alone, c);
  writeInputs(ranks, c);
  // Targets for fewer points than the samples file holds.
  const std::string shortTargets = harness::targetsFile({{1.0, 2.0, 3.0}});
  harness::writeFile(alone.path("lssvm_ay.in"), shortTargets);
  harness::writeFile(ranks.path("lssvm_ay.in"), shortTargets);
  const RunResult expected = runAlone("train_estimator", {alone.dir(), "RBF"});
  ASSERT_EQ(expected.status, 1);
  ASSERT_NE(expected.err, "");
  expectSameRun(expected, alone, runRanks(3, "train_estimator", {ranks.dir(), "RBF"}), ranks,
                "bad targets file");
}

TEST(RefusalOnSeveralRanks, MemoryThatNoRankCanHaveEndsEveryRankWithTheOneProcessMessage) {
  // The cache of 46000 points takes 8.5 GB, about 4 GB on each of two ranks:
  // more than the 3 GB of address space each process may have.
  const int n = 46000;
  std::vector<double> samples;
  std::vector<double> targets;
  for (int i = 0; i < n; ++i) {
    samples.push_back(i * 1e-3);
    targets.push_back(1.0);
  }
  harness::Bytes x;
  x.i32(1).f64s(samples);
  harness::Bytes y;
  y.i32(1).f64s(targets);
  const std::string params = harness::paramsFile(1.0, 0, {10.0}, 1e-9, 1e-9, 5);
  TempDir alone;
  TempDir ranks;
  for (const TempDir* dir : {&alone, &ranks}) {
    harness::writeFile(dir->path("lssvm_ax.in"), x.str());
    harness::writeFile(dir->path("lssvm_ay.in"), y.str());
    harness::writeFile(dir->path("lssvm_apar.in"), params);
  }
  RunOptions limited;
  limited.memoryLimitMiB = 3072;
  const RunResult expected = runAlone("train_estimator", {alone.dir(), "RBF", "M"}, limited);
  ASSERT_EQ(expected.status, 1);
  ASSERT_EQ(expected.err, "ERROR not enough memory for the cached system matrix !\n");
  expectSameRun(expected, alone, runRanks(2, "train_estimator", {ranks.dir(), "RBF", "M"}, limited),
                ranks, "cache too large");
}

TEST(RankKilledMidRun, EndsTheJobAndLeavesTheEarlierResultsIntact) {
  // A training long enough to be killed while it iterates.
  const Case c{false, "RBF", false, 2000, 1};
  TempDir dir;
  writeInputs(dir, c);
  std::vector<double> gammas(2000, 5.0);
  harness::writeFile(dir.path("lssvm_apar.in"),
                     harness::paramsFile(0.9, 1, gammas, 1e-300, -1.0, 2000));
  const std::string earlier = harness::Bytes().f64(1.5).f64(-2.5).str();
  harness::writeFile(dir.path("lssvm_ta.out"), earlier);
  harness::writeFile(dir.path("app_tmp"), earlier);
  // mpirun in the background; two seconds after both ranks have started (the
  // training is then well into its iterations), the last rank is killed.
  const std::string script =
      std::string(LSSVM_MPIEXEC) + " -q --oversubscribe -np 2 " + LSSVM_BIN_DIR +
      "/mpi/train_estimator " + dir.dir() +
      " RBF > /dev/null 2>&1 & job=$!\n"
      "ranks() { cat /proc/$job/task/*/children 2>/dev/null | tr ' ' '\\n' | grep .; }\n"
      "for i in $(seq 300); do [ $(ranks | wc -l) -ge 2 ] && break; sleep 0.1; done\n"
      "sleep 2\n"
      "kill -9 $(ranks | tail -n 1)\n"
      "start=$(date +%s)\n"
      "wait $job; status=$?\n"
      "echo \"$status $(( $(date +%s) - start ))\"\n";
  const RunResult result = harness::runPath("/bin/sh", {"-c", script});
  ASSERT_EQ(result.status, 0) << result.err;
  int status = 0;
  int seconds = 0;
  ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %d", &status, &seconds), 2) << result.out;
  std::printf("mpirun ended with status %d, %d s after the kill\n", status, seconds);
  EXPECT_NE(status, 0);
  EXPECT_LE(seconds, 20);
  EXPECT_EQ(harness::readFile(dir.path("lssvm_ta.out")), earlier);
  EXPECT_EQ(harness::readFile(dir.path("app_tmp")), earlier);
}

}  // namespace

// The plan replayed without ranks: every rank's share of the triangle near
// 1/K, and at scale the rounds between equal area and equal rows finish a
// product sooner than strips all of one area.
namespace {

RunResult replay(const std::vector<std::string>& args) {
  return harness::runPath(std::string(LSSVM_BIN_DIR) + "/bench/lssvm_pipeline_replay", args);
}

double figure(const std::string& out, const std::string& label) {
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return -1.0;
  return std::atof(out.c_str() + at + label.size());
}

}  // namespace

TEST(ThePlan, GivesEveryRankAboutItsShareAndBeatsStripsOfOneAreaAtScale) {
  struct Share {
    const char* n;
    const char* ranks;
    bool stored;
  };
  for (const Share& c : {Share{"8001", "2", true}, Share{"16000", "2", false},
                         Share{"20000", "3", false}, Share{"100000", "16", true}}) {
    std::vector<std::string> args = {c.n, c.ranks};
    if (c.stored) args.push_back("--stored");
    const RunResult r = replay(args);
    ASSERT_EQ(r.status, 0) << c.n << " " << c.ranks << r.err;
    // "per rank, the largest share: <elements> (<share> of 1/K)"
    const std::size_t open = r.out.find('(', r.out.find("the largest share"));
    ASSERT_NE(open, std::string::npos) << r.out;
    const double share = std::atof(r.out.c_str() + open + 1);
    EXPECT_GE(share, 1.0) << c.n << " " << c.ranks;
    EXPECT_LE(share, 1.02) << c.n << " " << c.ranks;
  }
  // More ranks than groups of eight rows: the replay still runs to the end.
  const RunResult tiny = replay({"5", "4"});
  ASSERT_EQ(tiny.status, 0) << tiny.err;
  EXPECT_GT(figure(tiny.out, "one product, all ranks done: "), 0.0) << tiny.out;

  const RunResult rounds = replay({"1000000", "128"});
  const RunResult oneArea = replay({"1000000", "128", "--area-weight", "1"});
  ASSERT_EQ(rounds.status, 0);
  ASSERT_EQ(oneArea.status, 0);
  const std::string efficiency = "efficiency against the perfect split: ";
  EXPECT_GT(figure(rounds.out, efficiency), figure(oneArea.out, efficiency) + 0.1)
      << rounds.out << oneArea.out;
}
