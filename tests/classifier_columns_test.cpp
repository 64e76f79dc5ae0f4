// Classifier columns whose labels are all +1 or -1 train side by side over one
// shared kernel matrix: every start of the three classifier programs leaves
// the console bytes (each stream, and their order), the exit status and every
// file of the column-after-column training, also when columns stop at
// different iterations, when a middle column fails, when restart files or the
// log cannot be written, and when a label other than +1 or -1 sends the
// training back to the column-after-column path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>

#include "harness.h"
#include "lssvm.h"
#include "training_fixture.h"

using namespace harness;
using namespace training;

namespace {

const char* const kPrograms[] = {"train_classifier", "train_classifier_more",
                                 "train_classifier_from_guess"};
const char* const kReferenceStarts[] = {"fresh", "more", "guess"};

struct Case {
  const char* name;
  int columns;
  int n;
  bool memory;
  const char* kernel;
  double eps;
  double deltaStop;
  int maxIter;
  // Called in each directory before step s (0 fresh, 1 more, 2 guess).
  std::function<void(const TempDir&, int step)> prepare;
  bool differentCounts = false;  // the fresh log must show columns stopping apart
  // What the run of the step must show (the case makes it happen), or null.
  int expectStep = -1;
  const char* expectText = nullptr;
  bool gammaPerPoint = false;  // the parameter file holds one gamma per point
};

std::string inputs(const Case& c, const TempDir& tmp) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.n * 31 + c.columns));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Points x(static_cast<std::size_t>(c.n), std::vector<double>(3));
  for (auto& p : x)
    for (double& v : p) v = u(rng);
  std::vector<std::vector<double>> y(static_cast<std::size_t>(c.columns),
                                     std::vector<double>(static_cast<std::size_t>(c.n)));
  for (auto& column : y)
    for (double& v : column) v = u(rng) < 0 ? -1.0 : 1.0;
  writeFile(tmp.path("lssvm_cx.in"), samplesFile(x));
  writeFile(tmp.path("lssvm_cy.in"), targetsFile(y));
  std::vector<double> gammas = {4.0};
  if (c.gammaPerPoint) {
    gammas.clear();
    for (int i = 0; i < c.n; ++i) gammas.push_back(2.0 + 0.25 * (i % 9));
  }
  writeFile(tmp.path("lssvm_cpar.in"),
            paramsFile(0.8, c.gammaPerPoint ? 1 : 0, gammas, c.eps, c.deltaStop, c.maxIter));
  return "";
}

// The console with the directory written as DIR/, so that runs in two
// directories compare.
std::string withoutDir(std::string text, const std::string& dir) {
  for (std::size_t p = text.find(dir); p != std::string::npos; p = text.find(dir, p))
    text.replace(p, dir.size(), "DIR/");
  return text;
}

std::vector<std::string> arguments(const Case& c, const TempDir& tmp) {
  std::vector<std::string> args = {tmp.dir(), c.kernel};
  if (c.memory) args.push_back("M");
  return args;
}

// Runs the three starts in four directories: the programs and the
// column-after-column reference, each once with the streams apart and once
// joined, and compares everything after every step.
void compareWithColumnAfterColumn(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir program, reference, programJoined, referenceJoined;
  for (const TempDir* tmp : {&program, &reference, &programJoined, &referenceJoined})
    inputs(c, *tmp);
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(kPrograms[step]);
    for (const TempDir* tmp : {&program, &reference, &programJoined, &referenceJoined})
      if (c.prepare) c.prepare(*tmp, step);
    auto referenceArgs = [&](const TempDir& tmp) {
      std::vector<std::string> args = arguments(c, tmp);
      args.insert(args.begin(), kReferenceStarts[step]);
      return args;
    };
    const RunResult got = run(kPrograms[step], arguments(c, program));
    const RunResult want = run("classifier_column_after_column", referenceArgs(reference));
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(withoutDir(got.out, program.dir()), withoutDir(want.out, reference.dir()));
    EXPECT_EQ(withoutDir(got.err, program.dir()), withoutDir(want.err, reference.dir()));
    EXPECT_TRUE(program.files() == reference.files());
    int gotStatus = -1, wantStatus = -2;
    const std::string joined = runMerged(kPrograms[step], arguments(c, programJoined), gotStatus);
    const std::string joinedWant =
        runMerged("classifier_column_after_column", referenceArgs(referenceJoined), wantStatus);
    EXPECT_EQ(gotStatus, wantStatus);
    EXPECT_EQ(withoutDir(joined, programJoined.dir()),
              withoutDir(joinedWant, referenceJoined.dir()));
    EXPECT_TRUE(programJoined.files() == referenceJoined.files());
    if (step == c.expectStep) {
      EXPECT_NE(joined.find(c.expectText), std::string::npos) << c.expectText;
    }
    if (step == 0 && c.differentCounts) {
      std::vector<LogRecord> records;
      ASSERT_TRUE(parseLog(readFile(program.path("log_c.tmp")), 2, records));
      ASSERT_EQ(records.size(), static_cast<std::size_t>(c.columns));
      bool apart = false;
      for (const LogRecord& r : records) apart = apart || r.count != records[0].count;
      EXPECT_TRUE(apart) << "every column ran as many iterations";
    }
  }
}

// A restart file of column t that holds zeros: its solution stays 0, so
// s = 0 refuses the column.
void zeroRestart(const TempDir& tmp, int t, int n) {
  writeFile(tmp.path("cl_tmp" + std::to_string(t)),
            Bytes().f64s(std::vector<double>(static_cast<std::size_t>(6 * n + 5), 0.0)).str());
}

const int kAll = 1 << 30;

const Case kCases[] = {
    {"one column", 1, 40, false, "RBF", 1e-3, 0.0, 8, nullptr},
    {"one column, cache", 1, 40, true, "RBF", 1e-3, 0.0, 8, nullptr},
    {"two columns", 2, 40, false, "RBF", 1e-3, 0.0, 8, nullptr},
    {"two columns, cache", 2, 40, true, "2", 1e-3, 0.0, 8, nullptr},
    {"three columns", 3, 40, false, "LIN", 1e-3, 0.0, 8, nullptr},
    {"three columns, cache", 3, 40, true, "RBF", 1e-3, 0.0, 8, nullptr},
    {"ten columns", 10, 40, false, "RBF", 1e-3, 0.0, 8, nullptr},
    {"ten columns, cache", 10, 40, true, "RBF", 1e-3, 0.0, 8, nullptr},
    // Large enough for the product to run on every thread.
    {"ten columns, 700 points", 10, 700, false, "RBF", 1e-6, 0.0, 3, nullptr},
    {"three columns, 2100 points, cache", 3, 2100, true, "RBF", 1e-6, 0.0, 2, nullptr},
    // Each point's own gamma on the shared matrix's diagonal.
    {"three columns, a gamma per point", 3, 40, false, "RBF", 1e-3, 0.0, 8, nullptr, false, -1,
     nullptr, true},
    {"three columns, a gamma per point, cache", 3, 40, true, "LIN", 1e-3, 0.0, 8, nullptr, false,
     -1, nullptr, true},
    // Columns stop at different iterations, the others going on; the limit
    // above n is lowered with its message in every column.
    {"columns stop apart", 3, 40, false, "RBF", 1e-4, 0.0, kAll, nullptr, true},
    {"columns stop apart, cache, cost rule", 10, 40, true, "RBF", 0.0, 1e-2, kAll, nullptr, true},
    // Column 1 fails (s = 0) while column 2 is still iterating (column 0
    // resumes two iterations before the limit): nothing of column 2 is
    // printed or written.
    {"a middle column fails", 3, 40, false, "RBF", 1e-9, 0.0, 12,
     [](const TempDir& tmp, int step) {
       if (step != 1) return;
       zeroRestart(tmp, 1, 40);
       std::string restart = readFile(tmp.path("cl_tmp0"));
       const double count = 38.0;
       std::memcpy(&restart[0], &count, 8);
       writeFile(tmp.path("cl_tmp0"), restart);
     },
     false, 1, "ERROR column 1 gives s = 0"},
    // Column 1's restart file cannot be written: its message comes in its
    // place, the others go on, status 1.
    {"a restart file cannot be written", 3, 40, true, "RBF", 1e-3, 0.0, 8,
     [](const TempDir& tmp, int step) {
       if (step == 0) mkdir(tmp.path("cl_tmp1").c_str(), 0755);
     },
     false, 0, "ERROR opening file "},
    // The log cannot be reset or opened: every column's message in its place.
    {"the log cannot be opened", 3, 40, false, "RBF", 1e-3, 0.0, 8,
     [](const TempDir& tmp, int step) {
       if (step == 0) mkdir(tmp.path("log_c.tmp").c_str(), 0755);
     },
     false, 0, "Error opening logfile"},
    // A label that is not +1 or -1: the column-after-column path.
    {"a label of 0.5", 3, 40, true, "RBF", 1e-3, 0.0, 8,
     [](const TempDir& tmp, int step) {
       if (step != 0) return;
       std::string targets = readFile(tmp.path("lssvm_cy.in"));
       const double half = 0.5;
       std::memcpy(&targets[4 + 8 * (40 + 7)], &half, 8);
       writeFile(tmp.path("lssvm_cy.in"), targets);
     }},
};

TEST(ClassifierColumns, SideBySideGivesTheBytesOfColumnAfterColumn) {
  for (const Case& c : kCases) compareWithColumnAfterColumn(c);
}

// The shared path is the one taken for labels of +1 and -1 only.
TEST(ClassifierColumns, OnlyLabelsOfPlusAndMinusOneShareTheMatrix) {
  for (double label : {1.0, -1.0, 0.5, -0.0}) {
    TempDir tmp;
    Case c{"", 2, 12, false, "RBF", 1e-3, 0.0, 4, nullptr};
    inputs(c, tmp);
    std::string targets = readFile(tmp.path("lssvm_cy.in"));
    std::memcpy(&targets[4 + 8 * 15], &label, 8);
    writeFile(tmp.path("lssvm_cy.in"), targets);
    LSSVM model(tmp.path("lssvm_cx.in").c_str(), tmp.path("lssvm_cy.in").c_str(),
                tmp.path("lssvm_cpar.in").c_str(), tmp.dir().c_str(), "RBF", false);
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    model.ctrain(false, false);
    std::cout.rdbuf(old);
    EXPECT_EQ(model.columnsSideBySide(), label == 1.0 || label == -1.0) << label;
  }
}

}  // namespace
