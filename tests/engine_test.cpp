// The preconditioned engine, lssvm train, end to end: its models against a
// dense solve done here (both kinds, three kernels, per-point gamma, with
// and without the cache, several ranks), the same bytes on one and two
// cores, --continue against an uninterrupted run, the pivot rule on ties,
// its table and log as the companion reads them, and its refusals: its own
// arguments, and the training files' faults with the eight programs' exact
// messages. And the preconditioner's own numbers: its Cholesky factor of C
// and its applications, one form or several at once (of one rank or of
// several), against its order of operations written out plainly here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/lowrank.h"
#include "harness.h"
#include "kernel.h"
#include "samerun.h"
#include "training_fixture.h"

using namespace harness;
using namespace training;

namespace {

struct Problem {
  bool classifier = true;
  Points x;
  std::vector<std::vector<double>> y;  // y[t][i]: column t of point i
  double sigma = 1.3;
  int flag = 0;
  std::vector<double> gammas{20.0};
  double eps = 1e-14;
  double deltaStop = 0.0;
  int maxIter = 1000;

  int n() const { return static_cast<int>(x.size()); }
  int m() const { return static_cast<int>(y.size()); }
  std::string prefix() const { return classifier ? "lssvm_c" : "lssvm_a"; }
  void write(const TempDir& tmp) const {
    writeFile(tmp.path(prefix() + "x.in"), samplesFile(x));
    writeFile(tmp.path(prefix() + "y.in"), targetsFile(y));
    writeFile(tmp.path(prefix() + "par.in"),
              paramsFile(sigma, flag, gammas, eps, deltaStop, maxIter));
  }
  double gamma(int i) const { return flag == 1 ? gammas[static_cast<std::size_t>(i)] : gammas[0]; }
  const char* kind() const { return classifier ? "classifier" : "estimator"; }
  std::string coefficients() const { return classifier ? "lssvm_tc.out" : "lssvm_ta.out"; }
  std::string state() const { return classifier ? "pcg_c.tmp" : "pcg_a.tmp"; }
  std::string log() const { return classifier ? "log_c.tmp" : "log_a.tmp"; }
};

// n points in [-1, 1]^d from a fixed seed; the classifier's columns are the
// signs of two smooth functions, the estimator's outputs the functions.
Problem makeProblem(bool classifier, int n, int d, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Problem p;
  p.classifier = classifier;
  p.x.assign(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(d)));
  for (auto& point : p.x)
    for (auto& v : point) v = uniform(random);
  p.y.assign(2, std::vector<double>());
  for (const auto& point : p.x) {
    const double f0 = point[0] + point[1] * point[d - 1] + 0.2 * uniform(random);
    const double f1 = point[d - 1] - 0.5 * point[0] * point[0] + 0.1;
    p.y[0].push_back(classifier ? (f0 >= 0 ? 1.0 : -1.0) : 3.0 * f0 + 1.5);
    p.y[1].push_back(classifier ? (f1 >= 0 ? 1.0 : -1.0) : f1);
  }
  return p;
}

std::vector<std::string> trainArgs(const Problem& p, const TempDir& tmp, const std::string& kernel,
                                   bool cached, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"train", p.kind(), tmp.dir(), kernel};
  if (cached) args.push_back("M");
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// [b; alfa] of output t from the bordered system of the eight programs,
// solved densely here.
std::vector<double> denseModel(const Problem& p, const std::string& kernel, int t) {
  const int n = p.n();
  const auto& y = p.y[static_cast<std::size_t>(t)];
  Matrix A(static_cast<std::size_t>(n + 1), std::vector<double>(static_cast<std::size_t>(n + 1)));
  std::vector<double> rhs(static_cast<std::size_t>(n + 1), 0.0);
  for (int i = 0; i < n; ++i) {
    const auto I = static_cast<std::size_t>(i + 1);
    A[0][I] = A[I][0] = p.classifier ? y[static_cast<std::size_t>(i)] : 1.0;
    rhs[I] = p.classifier ? 1.0 : y[static_cast<std::size_t>(i)];
    for (int j = 0; j < n; ++j) {
      const auto J = static_cast<std::size_t>(j + 1);
      double k = 0.0;
      const auto& a = p.x[static_cast<std::size_t>(i)];
      const auto& b = p.x[static_cast<std::size_t>(j)];
      if (kernel == "LIN")
        for (std::size_t z = 0; z < a.size(); ++z) k += a[z] * b[z];
      else
        k = kernelOf(kernel, p.sigma, a, b);
      if (p.classifier) k *= y[static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(j)];
      A[I][J] = k + (i == j ? 1.0 / p.gamma(i) : 0.0);
    }
  }
  return denseSolve(A, rhs);
}

// [b; alfa] of output t from a coefficient file.
std::vector<double> fileModel(const std::string& bytes, int n, int m, int t) {
  const auto values = doublesOf(bytes);
  std::vector<double> model{values[static_cast<std::size_t>(t)]};
  for (int i = 0; i < n; ++i) model.push_back(values[static_cast<std::size_t>(m + t * n + i)]);
  return model;
}

std::int32_t int32At(const std::string& bytes, std::size_t offset) {
  std::int32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// The state file's rank and pivots (after its 8-byte tag and four int32
// fields: version, kind, N, sets).
std::vector<std::int32_t> statePivots(const std::string& state) {
  const std::int32_t rank = int32At(state, 24);
  std::vector<std::int32_t> pivots;
  for (std::int32_t j = 0; j < rank; ++j)
    pivots.push_back(int32At(state, 32 + 4 * static_cast<std::size_t>(j)));
  return pivots;
}

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

TEST(Engine, ModelsMatchADenseSolveForBothKindsEveryKernelAndRank) {
  struct Case {
    bool classifier;
    const char* kernel;
    bool weighted;
    bool cached;
    std::vector<std::string> rank;
  };
  const std::vector<std::string> automatic;
  const Case cases[] = {
      {true, "RBF", false, false, automatic},       {true, "RBF", true, true, {"--rank", "0"}},
      {true, "LIN", false, true, {"--rank", "2"}},  {true, "LIN", true, false, automatic},
      {true, "3", false, false, {"--rank", "7"}},   {true, "3", true, true, automatic},
      {true, "RBF", false, true, {"--rank", "40"}}, {false, "RBF", false, true, automatic},
      {false, "RBF", true, false, {"--rank", "5"}}, {false, "LIN", false, false, {"--rank", "0"}},
      {false, "LIN", true, true, automatic},        {false, "3", false, true, {"--rank", "12"}},
      {false, "3", true, false, automatic},         {false, "RBF", true, true, {"--rank", "40"}},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.classifier ? "classifier " : "estimator ") + c.kernel +
                             (c.weighted ? " per-point gamma" : "") + (c.cached ? " M" : "") +
                             (c.rank.empty() ? " automatic rank" : " rank " + c.rank[1]);
    SCOPED_TRACE(what);
    Problem p = makeProblem(c.classifier, 40, 3, 17u);
    if (c.weighted) {
      p.flag = 1;
      p.gammas.clear();
      for (int i = 0; i < p.n(); ++i) p.gammas.push_back(0.5 + 3.0 * (i % 7));
    }
    TempDir tmp;
    p.write(tmp);
    const RunResult r = run("lssvm", trainArgs(p, tmp, c.kernel, c.cached, c.rank));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string coefficients = readFile(tmp.path(p.coefficients()));
    ASSERT_EQ(coefficients.size(), 8u * p.m() * (p.n() + 1));
    for (int t = 0; t < p.m(); ++t) {
      const auto expected = denseModel(p, c.kernel, t);
      const auto got = fileModel(coefficients, p.n(), p.m(), t);
      EXPECT_LT(maxAbsDiff(got, expected) / maxAbs(expected), 1e-6) << "output " << t;
    }
  }
}

TEST(Engine, TheSameBytesOnOneAndOnTwoCores) {
  struct Case {
    bool classifier;
    int points;
    bool cached;
    std::vector<std::string> rank;
  };
  // Large enough for the product, the factor and the preconditioner to run
  // on both cores.
  const Case cases[] = {
      {true, 1500, false, {"--rank", "300"}},
      {false, 1500, false, {}},
      {true, 2100, true, {}},
      {false, 2100, true, {"--rank", "260"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.classifier ? "classifier " : "estimator ") +
                 std::to_string(c.points) + (c.cached ? " M" : ""));
    Problem p = makeProblem(c.classifier, c.points, 4, 5u);
    p.sigma = 0.8;
    p.gammas = {500.0};
    p.eps = 1e-9;
    p.maxIter = 25;
    TempDir one;
    TempDir two;
    p.write(one);
    p.write(two);
    RunOptions oneCore;
    oneCore.cpuList = "0";
    RunOptions twoCores;
    twoCores.cpuList = "0,1";
    const RunResult a = run("lssvm", trainArgs(p, one, "RBF", c.cached, c.rank), oneCore);
    const RunResult b = run("lssvm", trainArgs(p, two, "RBF", c.cached, c.rank), twoCores);
    ASSERT_EQ(a.status, 0) << a.err;
    samerun::expectSameRun(a, one, b, two, "two cores");
  }
}

TEST(Engine, TheCacheChangesNoByteOfTheRun) {
  // The automatic rank, at a gamma where it lies between 0 and N.
  for (const bool classifier : {true, false}) {
    SCOPED_TRACE(classifier ? "classifier" : "estimator");
    Problem p = makeProblem(classifier, 400, 4, 9u);
    p.sigma = 0.9;
    p.gammas = {300.0};
    p.eps = 1e-10;
    TempDir computed;
    TempDir cached;
    p.write(computed);
    p.write(cached);
    const RunResult a = run("lssvm", trainArgs(p, computed, "RBF", false));
    const RunResult b = run("lssvm", trainArgs(p, cached, "RBF", true));
    ASSERT_EQ(a.status, 0) << a.err;
    samerun::expectSameRun(a, computed, b, cached, "with the cache");
  }
}

// The iteration after whose row set `set` prints its stop message.
std::map<int, int> stopIterations(const std::string& console) {
  std::map<int, int> stops;
  std::istringstream in(console);
  std::string line;
  int iteration = 0;
  while (std::getline(in, line)) {
    const std::vector<int> numbers = iterationNumbers(line + "\n");
    if (!numbers.empty()) iteration = numbers[0];
    const std::string mark = "Calculation stopped for set ";
    const std::size_t at = line.find(mark);
    if (at != std::string::npos) stops[std::stoi(line.substr(at + mark.size()))] = iteration;
  }
  return stops;
}

TEST(Engine, ContinuingEqualsAnUninterruptedRunAlsoAfterASetHasStopped) {
  for (bool classifier : {true, false}) {
    SCOPED_TRACE(classifier ? "classifier" : "estimator");
    Problem p = makeProblem(classifier, 120, 3, 29u);
    p.sigma = 0.7;
    p.gammas = {300.0};
    p.eps = 1e-7;
    p.maxIter = 1000;
    TempDir whole;
    p.write(whole);
    const RunResult all = run("lssvm", trainArgs(p, whole, "RBF", false, {"--rank", "30"}));
    ASSERT_EQ(all.status, 0) << all.err;
    const std::map<int, int> stops = stopIterations(all.out);
    ASSERT_EQ(stops.size(), static_cast<std::size_t>(classifier ? 4 : 3)) << all.out;
    int first = 1 << 30;
    int last = 0;
    for (const auto& s : stops) {
      first = std::min(first, s.second);
      last = std::max(last, s.second);
    }
    ASSERT_LT(first + 1, last) << "the sets should stop at different iterations";
    // A split before any set stops, and one after the first has stopped.
    for (int split : {first / 2, (first + last) / 2}) {
      SCOPED_TRACE("split after " + std::to_string(split));
      TempDir parts;
      p.maxIter = split;
      p.write(parts);
      const RunResult a = run("lssvm", trainArgs(p, parts, "RBF", false, {"--rank", "30"}));
      ASSERT_EQ(a.status, 0) << a.err;
      EXPECT_NE(a.out.find(maxIterationsLine()), std::string::npos);
      p.maxIter = 1000;
      p.write(parts);
      const RunResult b = run("lssvm", trainArgs(p, parts, "RBF", false, {"--continue"}));
      ASSERT_EQ(b.status, 0) << b.err;
      EXPECT_EQ(iterationNumbers(b.out).front(), split + 1);
      EXPECT_EQ(lastLine(b.out), lastLine(all.out));
      for (const std::string& name : {p.coefficients(), p.state()})
        EXPECT_TRUE(readFile(parts.path(name)) == readFile(whole.path(name))) << name;
      // The log holds the resumed run's iterations only: a column's record
      // runs until both its sets have stopped (none for a column finished
      // before the split).
      std::vector<LogRecord> records;
      ASSERT_TRUE(parseLog(readFile(parts.path(p.log())), classifier ? 2 : p.m(), records));
      ASSERT_EQ(records.size(), static_cast<std::size_t>(classifier ? p.m() : 1));
      for (std::size_t t = 0; t < records.size(); ++t) {
        const int end = classifier ? std::max(stops.at(static_cast<int>(2 * t + 1)),
                                              stops.at(static_cast<int>(2 * t + 2)))
                                   : last;
        EXPECT_EQ(records[t].count, std::max(0, end - split)) << "record " << t;
      }
    }
  }
}

TEST(Engine, PivotsTakeTheLargestDiagonalAndTheLowestIndexOnATie) {
  // Linear kernel: the diagonal is |x_i|^2 = 0.25, 4, 4, 2; points 1 and 2
  // tie, so point 1 comes first. Its column is x_1 . x_i / 2 = (0, 2, 0, 1),
  // which leaves 0.25, 0, 4, 1: point 2 next, column (0.5, 0, 2, 1), which
  // leaves nothing: the kernel matrix has rank 2.
  Problem p;
  p.classifier = false;
  p.x = {{0.5, 0.0}, {0.0, 2.0}, {2.0, 0.0}, {1.0, 1.0}};
  p.y = {{1.0, -2.0, 0.5, 3.0}};
  TempDir tmp;
  p.write(tmp);
  const RunResult r = run("lssvm", trainArgs(p, tmp, "LIN", false, {"--rank", "4"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(statePivots(readFile(tmp.path("pcg_a.tmp"))), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(lastLine(r.out).rfind("Preconditioner of rank 2; ", 0), 0u) << r.out;
  // The RBF kernel's diagonal is all ones: the first pivot is point 0.
  const RunResult rbf = run("lssvm", trainArgs(p, tmp, "RBF", false, {"--rank", "1"}));
  ASSERT_EQ(rbf.status, 0) << rbf.err;
  EXPECT_EQ(statePivots(readFile(tmp.path("pcg_a.tmp"))), (std::vector<std::int32_t>{0}));
}

TEST(Engine, TheTableAndTheLogAreThoseOfTheEightPrograms) {
  Problem p = makeProblem(true, 30, 2, 3u);
  p.y.resize(1);
  p.eps = 1e-8;
  p.maxIter = p.n();
  TempDir tmp;
  p.write(tmp);
  const RunResult r = run("lssvm", trainArgs(p, tmp, "RBF", false, {"--rank", "4"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const double threshold = std::sqrt(static_cast<double>(p.n())) * p.eps;
  const std::string start = banner(true) + tableHeader(p.n(), 0.0, {threshold, threshold});
  EXPECT_EQ(r.out.compare(0, start.size(), start), 0) << r.out;
  const std::vector<int> numbers = iterationNumbers(r.out);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers, range(1, numbers.back()));
  EXPECT_EQ(lastLine(r.out),
            "Preconditioner of rank 4; " + std::to_string(numbers.back()) + " iterations");
  // One record of two pairs per iteration; the companion reads it, and the
  // last rows of the table show the logged residual norms.
  std::vector<LogRecord> records;
  ASSERT_TRUE(parseLog(readFile(tmp.path("log_c.tmp")), 2, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count, numbers.back());
  const RunResult csv = run("lssvm_data", {"log", "classifier", tmp.dir()});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(static_cast<int>(countOf(csv.out, "\n")), 1 + 2 * numbers.back());
  const auto& lastPair = records[0].pairs.back();
  EXPECT_NE(r.out.find(fmt(std::sqrt(lastPair.second)) + "\n"), std::string::npos);

  // The estimator's record: per output, the cost and the squared residual
  // of the bordered system at the current model; small once converged.
  Problem e = makeProblem(false, 30, 2, 3u);
  e.eps = 1e-12;
  TempDir est;
  e.write(est);
  const RunResult re = run("lssvm", trainArgs(e, est, "RBF", false));
  ASSERT_EQ(re.status, 0) << re.err;
  ASSERT_TRUE(parseLog(readFile(est.path("log_a.tmp")), e.m(), records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count, iterationNumbers(re.out).back());
  for (int f = 0; f < e.m(); ++f) {
    const double rho = records[0].pairs[records[0].pairs.size() - e.m() + f].second;
    EXPECT_LT(std::sqrt(rho), 1e-9 * std::sqrt(static_cast<double>(e.n()))) << f;
  }
}

TEST(Engine, AClassifierWithoutColumnsWritesTheEmptyModelAsTrainClassifierDoes) {
  Problem p = makeProblem(true, 6, 2, 8u);
  p.y.clear();
  TempDir mine;
  TempDir theirs;
  p.write(mine);
  p.write(theirs);
  const RunResult expected = run("train_classifier", {theirs.dir(), "RBF"});
  ASSERT_EQ(expected.status, 0);
  const RunResult r = run("lssvm", trainArgs(p, mine, "RBF", false));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(mine.files() == theirs.files());
}

TEST(Engine, BadArgumentsGetAMessageAndTheUsageWithNothingTouched) {
  TempDir tmp;
  Problem p = makeProblem(true, 10, 2, 1u);
  p.write(tmp);
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line; empty: the usage alone
  };
  const std::string d = tmp.dir();
  const Case cases[] = {
      {{}, ""},
      {{"fit"}, "lssvm: unknown command fit"},
      {{"train"}, "lssvm: train needs classifier or estimator"},
      {{"train", "regressor", d, "RBF"},
       "lssvm: train needs classifier or estimator, not regressor"},
      {{"train", "classifier", d}, "lssvm: train needs DIR and KERNEL"},
      {{"train", "classifier", d, "RBF", "X"}, "lssvm: unexpected argument X"},
      {{"train", "classifier", d, "RBF", "M", "M"}, "lssvm: unexpected argument M"},
      {{"train", "classifier", d, "RBF", "--rank"},
       "lssvm: --rank needs a whole number from 0 to 2147483647"},
      {{"train", "classifier", d, "RBF", "--rank", "-3"},
       "lssvm: --rank needs a whole number from 0 to 2147483647"},
      {{"train", "classifier", d, "RBF", "--rank", "1e3"},
       "lssvm: --rank needs a whole number from 0 to 2147483647"},
      {{"train", "classifier", d, "RBF", "--rank", "2147483648"},
       "lssvm: --rank needs a whole number from 0 to 2147483647"},
      {{"train", "classifier", d, "RBF", "--rank", "3", "--rank", "4"},
       "lssvm: --rank is given twice"},
      {{"train", "classifier", d, "RBF", "--rank", "3", "--continue"},
       "lssvm: --continue keeps the rank of the run it resumes; leave out --rank"},
      {{"train", "classifier", d, "RBF", "--fast"}, "lssvm: unknown option --fast"},
  };
  const auto before = tmp.files();
  std::string usage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "no arguments" : c.message);
    const RunResult r = run("lssvm", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.message.empty()) {
      usage = r.err;
      EXPECT_EQ(usage.rfind("usage: lssvm train classifier DIR KERNEL [M] [--rank R]\n", 0), 0u)
          << usage;
    } else {
      EXPECT_EQ(r.err, c.message + "\n" + usage);
    }
    EXPECT_TRUE(tmp.files() == before);
  }
}

TEST(Engine, FaultyTrainingFilesGetTheEightProgramsMessagesWithNothingTouched) {
  struct Case {
    const char* what;
    bool classifier;
    std::function<void(const TempDir&, const Problem&)> spoil;
    const char* kernel;
  };
  auto put = [](const char* name, const std::string& bytes) {
    return [name, bytes](const TempDir& t, const Problem& p) {
      writeFile(t.path(p.prefix() + name), bytes);
    };
  };
  auto params = [](double sigma, double gamma, double eps) {
    return [sigma, gamma, eps](const TempDir& t, const Problem& p) {
      writeFile(t.path(p.prefix() + "par.in"), paramsFile(sigma, 0, {gamma}, eps, 0.0, 50));
    };
  };
  const Case cases[] = {
      {"missing samples", true,
       [](const TempDir& t, const Problem&) { std::remove(t.path("lssvm_cx.in").c_str()); }, "RBF"},
      {"missing parameters", false,
       [](const TempDir& t, const Problem&) { std::remove(t.path("lssvm_apar.in").c_str()); },
       "RBF"},
      {"samples too short", true, put("x.in", Bytes().i32(2).f64(1.0).str()), "RBF"},
      {"targets of another length", false, put("y.in", targetsFile({{1.0, 2.0}})), "RBF"},
      {"a value not finite", true, params(NAN, 1.0, 1e-6), "RBF"},
      {"sigma zero", true, params(0.0, 1.0, 1e-6), "RBF"},
      {"gamma zero", false, params(1.0, 0.0, 1e-6), "LIN"},
      {"degree too high", true, params(1.0, 1.0, 1e-6), "20000"},
      {"no points", false,
       [](const TempDir& t, const Problem&) {
         writeFile(t.path("lssvm_ax.in"), samplesFile({}));
         writeFile(t.path("lssvm_ay.in"), targetsFile({{}}));
         writeFile(t.path("lssvm_apar.in"), paramsFile(1.0, 0, {1.0}, 1e-6, 0.0, 5));
       },
       "RBF"},
      {"no outputs", false, put("y.in", targetsFile({})), "RBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Problem p = makeProblem(c.classifier, 12, 2, 2u);
    TempDir mine;
    TempDir theirs;
    for (const TempDir* t : {&mine, &theirs}) {
      p.write(*t);
      c.spoil(*t, p);
    }
    const auto before = mine.files();
    const RunResult expected =
        run(c.classifier ? "train_classifier" : "train_estimator", {theirs.dir(), c.kernel});
    ASSERT_EQ(expected.status, 1);
    const RunResult r = run("lssvm", trainArgs(p, mine, c.kernel, false));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(samerun::console(r.err, mine), samerun::console(expected.err, theirs));
    EXPECT_EQ(r.out, expected.out);
    EXPECT_TRUE(mine.files() == before);
  }
}

TEST(Engine, ItsOwnRefusalsLeaveEveryEarlierFileAsItWas) {
  Problem p = makeProblem(true, 20, 2, 4u);
  p.maxIter = 3;
  TempDir tmp;
  p.write(tmp);
  ASSERT_EQ(run("lssvm", trainArgs(p, tmp, "RBF", false)).status, 0);
  const auto trained = tmp.files();
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> spoil;
    std::string message;
    const char* kernel = "RBF";
  };
  Problem twos = p;
  twos.y[1][3] = 2.0;
  Problem negative = p;
  negative.flag = 1;
  negative.gammas.assign(20, 1.0);
  negative.gammas[5] = -1.0;
  const std::string state = tmp.path("pcg_c.tmp");
  const std::string stateBytes = trained.at("pcg_c.tmp");
  const Case cases[] = {
      {"labels not +1 or -1", [&](const TempDir& t) { twos.write(t); },
       "ERROR labels other than +1 and -1 : " + tmp.path("lssvm_cy.in") + " !\n"},
      {"gamma below zero", [&](const TempDir& t) { negative.write(t); },
       "ERROR gamma not positive : " + tmp.path("lssvm_cpar.in") + " !\n"},
      {"no state", [&](const TempDir&) { std::remove(state.c_str()); },
       "Error opening input file : " + state + " !\n"},
      {"state cut short", [&](const TempDir&) { writeFile(state, stateBytes.substr(0, 100)); },
       "ERROR wrong length for this training set : " + state + " !\n"},
      {"state one byte long", [&](const TempDir&) { writeFile(state, stateBytes + "x"); },
       "ERROR wrong length for this training set : " + state + " !\n"},
      // The linear kernel of two features cannot give the saved pivots.
      {"state of another kernel", [&](const TempDir&) {},
       "ERROR state file of another training : " + state + " !\n", "LIN"},
      {"state with a bad count",
       [&](const TempDir&) {
         std::string bytes = stateBytes;
         const std::int32_t k = -1;
         std::memcpy(&bytes[28], &k, 4);
         writeFile(state, bytes);
       },
       "ERROR bad iteration count : " + state + " !\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& f : trained) writeFile(tmp.path(f.first), f.second);
    c.spoil(tmp);
    const auto before = tmp.files();
    const bool resume = std::string(c.what).find("state") != std::string::npos;
    const RunResult r = run("lssvm", trainArgs(p, tmp, c.kernel, false,
                                               resume ? std::vector<std::string>{"--continue"}
                                                      : std::vector<std::string>{}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, banner(true));
    EXPECT_TRUE(tmp.files() == before);
  }
  // A factor that cannot have its memory.
  for (const auto& f : trained) writeFile(tmp.path(f.first), f.second);
  Problem large = makeProblem(true, 5000, 2, 4u);
  large.write(tmp);
  const auto before = tmp.files();
  RunOptions limited;
  limited.memoryLimitMiB = 150;
  const RunResult r =
      run("lssvm", trainArgs(large, tmp, "RBF", false, {"--rank", "5000"}), limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR not enough memory for the preconditioner !\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(tmp.files() == before);
}

TEST(Engine, FilesThatCannotBeWrittenAreReportedAndTheOthersStillWritten) {
  const Problem p = makeProblem(false, 20, 2, 6u);
  TempDir ref;
  p.write(ref);
  const RunResult expected = run("lssvm", trainArgs(p, ref, "RBF", false));
  ASSERT_EQ(expected.status, 0);
  struct Case {
    const char* blocked;
    int status;
  };
  for (const Case c : {Case{"lssvm_ta.out", 1}, Case{"pcg_a.tmp", 1}, Case{"log_a.tmp", 0}}) {
    SCOPED_TRACE(c.blocked);
    TempDir tmp;
    p.write(tmp);
    mkdir(tmp.path(c.blocked).c_str(), 0755);
    const RunResult r = run("lssvm", trainArgs(p, tmp, "RBF", false));
    EXPECT_EQ(r.status, c.status);
    const std::string name = c.blocked;
    if (name == "lssvm_ta.out") {
      // Refused after the state was saved: no final line.
      EXPECT_EQ(r.err, "Error opening output file!");
      EXPECT_EQ(r.out, expected.out.substr(0, expected.out.rfind("Preconditioner of rank")));
    } else if (name == "pcg_a.tmp") {
      EXPECT_EQ(r.err, "ERROR opening file " + tmp.path("pcg_a.tmp") + " !\n");
      EXPECT_EQ(r.out, expected.out);
    } else {
      EXPECT_EQ(r.err, "Error opening logfile : " + tmp.path("log_a.tmp") + " !\n");
      const std::string b = banner(false);
      EXPECT_EQ(r.out, b + "Error resetting logfile.\n" + expected.out.substr(b.size()));
    }
    auto files = ref.files();
    files.erase(name);
    EXPECT_TRUE(tmp.files() == files);
  }
}

// exp(-|x_a - x_b|^2 / 2) of fixed points in three dimensions.
class PointKernel : public Kernel {
 public:
  PointKernel(long n, unsigned seed) : _x(3 * n) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (double& v : _x) v = uniform(random);
  }
  double getKernel(int a, int b) override {
    double sum = 0.0;
    for (int z = 0; z < 3; ++z) {
      const double d = _x[3 * a + z] - _x[3 * b + z];
      sum = sum + d * d;
    }
    return std::exp(-0.5 * sum);
  }

 private:
  std::vector<double> _x;
};

// The preconditioner's numbers written out plainly, one value after another
// in the order of engine/lowrank.h, for the n x r single-precision factor L
// (column-major).
struct PlainForm {
  const std::vector<float>& L;
  long n;
  long r;

  double l(long i, long k) const { return static_cast<double>(L[k * n + i]); }

  // The lower triangle of L^T W L, (k, l) at l * r + k: the sum over i
  // ascending of L(i, k) * (w_i * L(i, l)), from +0.
  std::vector<double> gram(const std::vector<double>& w) const {
    std::vector<double> G(r * r, 0.0);
    for (long b = 0; b < r; ++b)
      for (long k = b; k < r; ++k) {
        double sum = 0.0;
        for (long i = 0; i < n; ++i) sum = sum + l(i, k) * (w[i] * l(i, b));
        G[b * r + k] = sum;
      }
    return G;
  }

  // C = I + scale * G, then C = F F^T column by column: F(i, j) = (C(i, j)
  // - F(i, 0) F(j, 0) - ... - F(i, j - 1) F(j, j - 1)) / F(j, j), F(j, j)
  // the square root for i = j; false at the first pivot that is not a
  // positive finite number.
  bool cholesky(const std::vector<double>& G, double scale, std::vector<double>& F) const {
    F.assign(r * r, 0.0);
    for (long j = 0; j < r; ++j) {
      for (long i = j; i < r; ++i) {
        double x = scale * G[j * r + i];
        if (i == j) x = x + 1.0;
        for (long k = 0; k < j; ++k) x = x - F[k * r + i] * F[k * r + j];
        F[j * r + i] = x;
      }
      const double pivot = F[j * r + j];
      if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
      F[j * r + j] = std::sqrt(pivot);
      for (long i = j + 1; i < r; ++i) F[j * r + i] = F[j * r + i] / F[j * r + j];
    }
    return true;
  }

  // z = M^-1 x, or Y M^-1 Y x with labels.
  std::vector<double> apply(const std::vector<double>& gamma, const std::vector<double>& F,
                            const std::vector<double>& x, const double* labels) const {
    std::vector<double> u(n), g(n), t(r), z(n);
    for (long i = 0; i < n; ++i) {
      u[i] = labels != nullptr ? labels[i] * x[i] : x[i];
      g[i] = gamma[i] * u[i];
    }
    for (long k = 0; k < r; ++k) {
      double s = 0.0;
      for (long i = 0; i < n; ++i) s = s + l(i, k) * g[i];
      t[k] = s;
    }
    for (long k = 0; k < r; ++k) {
      t[k] = t[k] / F[k * r + k];
      for (long i = k + 1; i < r; ++i) t[i] = t[i] - F[k * r + i] * t[k];
    }
    for (long k = r - 1; k >= 0; --k) {
      t[k] = t[k] / F[k * r + k];
      for (long i = 0; i < k; ++i) t[i] = t[i] - F[i * r + k] * t[k];
    }
    for (long i = 0; i < n; ++i) {
      double h = 0.0;
      for (long k = 0; k < r; ++k) h = h + l(i, k) * t[k];
      const double scaled = gamma[i] * (u[i] - h);
      z[i] = labels != nullptr ? labels[i] * scaled : scaled;
    }
    return z;
  }
};

// The preconditioner tests' factor: PointKernel(n, 11) with the weights
// 0.5 + 0.25 * (i mod 7), grown to exactly `rank` columns, and its
// single-precision copy.
struct TestFactor {
  TestFactor(long n, long rank) : kernel(n, 11u), weights(n) {
    for (long i = 0; i < n; ++i) weights[i] = 0.5 + 0.25 * static_cast<double>(i % 7);
    engine::RankRule rule;
    rule.maxRank = rank;
    factor = std::make_unique<engine::LowRankFactor>(&kernel, n, weights.data(), rule);
    single.resize(static_cast<std::size_t>(n * factor->rank()));
    for (std::size_t i = 0; i < single.size(); ++i) single[i] = static_cast<float>(factor->L()[i]);
  }
  PointKernel kernel;
  std::vector<double> weights;
  std::unique_ptr<engine::LowRankFactor> factor;
  std::vector<float> single;
};

// Inputs r (uniform in [-1, 1]) and labels (+1 or -1) for `count` vectors
// of n rows, drawn row by row.
struct Inputs {
  Inputs(int count, long n, unsigned seed)
      : xs(count, std::vector<double>(n)), labels(count, std::vector<double>(n)) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int q = 0; q < count; ++q)
      for (long i = 0; i < n; ++i) {
        xs[q][i] = uniform(random);
        labels[q][i] = uniform(random) < 0.0 ? -1.0 : 1.0;
      }
  }
  std::vector<std::vector<double>> xs;
  std::vector<std::vector<double>> labels;
};

// A vector of an applyMany call: its form, and whether it has labels.
struct Use {
  int form;
  bool labelled;
};

// The z of every vector of `uses` (vector q takes input q; z starts as 7),
// all served by one applyMany; the vectors of the call into *vectors.
std::vector<std::vector<double>> serveTogether(engine::Woodbury* const* forms,
                                               const std::vector<Use>& uses, const Inputs& in,
                                               long n,
                                               std::vector<engine::Woodbury::Vector>* vectors) {
  const int count = static_cast<int>(uses.size());
  std::vector<std::vector<double>> z(count, std::vector<double>(n, 7.0));
  std::vector<int> formOf;
  vectors->clear();
  for (int q = 0; q < count; ++q) {
    vectors->push_back(
        {in.xs[q].data(), z[q].data(), uses[q].labelled ? in.labels[q].data() : nullptr});
    formOf.push_back(uses[q].form);
  }
  engine::Woodbury::applyMany(forms, vectors->data(), formOf.data(), count);
  return z;
}

bool sameBytes(const std::vector<double>& a, const double* b) {
  return std::memcmp(a.data(), b, a.size() * sizeof(double)) == 0;
}

// The form's F, column-major.
std::vector<double> choleskyOf(const engine::Woodbury& form) {
  const long r = form.rank();
  std::vector<double> F(r * r);
  for (long j = 0; j < r; ++j)
    for (long i = 0; i < r; ++i) F[j * r + i] = form.choleskyFactor(i, j);
  return F;
}

TEST(Engine, ThePreconditionerKeepsItsOrderOfOperationsForOneFormOrSeveralAtOnce) {
  struct Case {
    long n;
    long rank;
  };
  for (const Case c : {Case{1203, 37}, Case{75, 8}}) {
    SCOPED_TRACE("N " + std::to_string(c.n) + ", rank " + std::to_string(c.rank));
    const long n = c.n;
    const TestFactor test(n, c.rank);
    const engine::LowRankFactor& factor = *test.factor;
    const std::vector<double>& weights = test.weights;
    const std::vector<float>& single = test.single;
    ASSERT_EQ(factor.rank(), c.rank);
    const long r = factor.rank();
    const PlainForm plain{single, n, r};

    // The form that forms its own C = I + L^T Gamma L.
    const int places = 4;
    std::vector<double> F;
    ASSERT_TRUE(plain.cholesky(plain.gram(weights), 1.0, F));
    engine::Woodbury own(factor, weights.data(), places, r);
    ASSERT_TRUE(own.ok());
    EXPECT_TRUE(sameBytes(F, choleskyOf(own).data()));

    // Three folds as a search forms them: gamma = scale * the weights, 0
    // on the fold's rows, C = I + scale * the fold's weighted Gram.
    const double scales[3] = {3.0, 40.0, 0.7};
    std::vector<std::vector<double>> gammas, grams, factors(3);
    std::vector<std::unique_ptr<engine::Woodbury>> forms;
    for (int f = 0; f < 3; ++f) {
      std::vector<double> w = weights;
      for (long i = f; i < n; i += 3) w[i] = 0.0;
      gammas.emplace_back(n);
      for (long i = 0; i < n; ++i) gammas.back()[i] = scales[f] * w[i];
      grams.push_back(plain.gram(w));
      ASSERT_TRUE(plain.cholesky(grams.back(), scales[f], factors[f]));
      forms.push_back(std::make_unique<engine::Woodbury>(factor, gammas.back().data(), places, r,
                                                         single.data(), grams.back().data(), r,
                                                         scales[f]));
      forms.back()->factorize();
      ASSERT_TRUE(forms.back()->ok());
      EXPECT_TRUE(sameBytes(factors[f], choleskyOf(*forms.back()).data())) << "fold " << f;
    }
    // A pivot that is not a number, inside a block of columns, stops the
    // factorization.
    if (r > 20) {
      std::vector<double> broken = grams[0];
      broken[20 * r + 20] = std::nan("");
      engine::Woodbury form(factor, gammas[0].data(), places, r, single.data(), broken.data(), r,
                            scales[0]);
      form.factorize();
      EXPECT_FALSE(form.ok());
    }

    // Eleven vectors, labelled and not, spread over the folds; fold 0 has
    // more than its places, so one call takes several passes.
    const int formOf[] = {0, 1, 2, 0, 0, 2, 1, 0, 2, 2, 0};
    const int count = 11;
    const Inputs in(count, n, 5u);
    const std::vector<std::vector<double>>& xs = in.xs;
    const std::vector<std::vector<double>>& labels = in.labels;
    auto vectorsInto = [&](std::vector<std::vector<double>>& z) {
      z.assign(count, std::vector<double>(n, 7.0));
      std::vector<engine::Woodbury::Vector> v;
      for (int q = 0; q < count; ++q)
        v.push_back({xs[q].data(), z[q].data(), q % 2 == 0 ? labels[q].data() : nullptr});
      return v;
    };
    std::vector<std::vector<double>> together, apart;
    const auto all = vectorsInto(together);
    engine::Woodbury* formsAt[] = {forms[0].get(), forms[1].get(), forms[2].get()};
    engine::Woodbury::applyMany(formsAt, all.data(), formOf, count);
    // Each fold's vectors through its own apply(): the first alone, then
    // the others.
    const auto each = vectorsInto(apart);
    for (int f = 0; f < 3; ++f) {
      std::vector<engine::Woodbury::Vector> mine;
      for (int q = 0; q < count; ++q)
        if (formOf[q] == f) mine.push_back(each[q]);
      forms[f]->apply(mine.data(), 1);
      forms[f]->apply(mine.data() + 1, static_cast<int>(mine.size()) - 1);
    }
    for (int q = 0; q < count; ++q) {
      SCOPED_TRACE("vector " + std::to_string(q));
      const int f = formOf[q];
      const std::vector<double> expected =
          plain.apply(gammas[f], factors[f], xs[q], q % 2 == 0 ? labels[q].data() : nullptr);
      EXPECT_TRUE(sameBytes(expected, together[q].data()));
      EXPECT_TRUE(sameBytes(expected, apart[q].data()));
    }
  }
}

// Folds that each ignore one range of rows (at the start, in the middle, at
// the end, none; bounds on no multiple of 8 or of the passes' pieces),
// served together in one, two, three and eleven vectors: z is the bytes of
// the same forms without ignored rows, each vector applied alone, on every
// other row, and +0 on the ignored ones.
TEST(Engine, ThePreconditionerLeavesOutTheRowsAFormIgnoresWithoutChangingAnyOther) {
  const long n = 1203;
  const TestFactor test(n, 37);
  const engine::LowRankFactor& factor = *test.factor;
  const std::vector<double>& weights = test.weights;
  const std::vector<float>& single = test.single;
  const long r = factor.rank();
  ASSERT_EQ(r, 37);
  const PlainForm plain{single, n, r};

  const long ignored[4][2] = {{0, 301}, {517, 850}, {1000, n}, {0, 0}};
  const double scales[4] = {3.0, 40.0, 0.7, 5.0};
  std::vector<std::vector<double>> gammas, grams;
  for (int f = 0; f < 4; ++f) {
    std::vector<double> w = weights;
    for (long i = ignored[f][0]; i < ignored[f][1]; ++i) w[i] = 0.0;
    gammas.emplace_back(n);
    for (long i = 0; i < n; ++i) gammas.back()[i] = scales[f] * w[i];
    grams.push_back(plain.gram(w));
  }
  const int places = 3;
  auto makeForms = [&](bool ignoring) {
    std::vector<std::unique_ptr<engine::Woodbury>> forms;
    for (int f = 0; f < 4; ++f) {
      forms.push_back(std::make_unique<engine::Woodbury>(
          factor, gammas[f].data(), places, r, single.data(), grams[f].data(), r, scales[f]));
      forms.back()->factorize();
      if (ignoring && f < 3) forms.back()->ignoreRows(ignored[f][0], ignored[f][1]);
    }
    return forms;
  };
  const auto whole = makeForms(false);
  const auto skipping = makeForms(true);
  for (const auto& form : skipping) ASSERT_TRUE(form->ok());

  const Inputs in(11, n, 5u);
  const std::vector<std::vector<Use>> cases = {
      {{0, false}},
      {{2, true}},
      {{1, true}, {3, false}},
      {{0, false}, {2, true}},
      {{1, false}, {1, true}},
      // Pieces of rows that one vector alone, or two, take.
      {{0, true}, {2, false}, {0, false}},
      // Form 0 with more vectors than its places: several passes.
      {{0, true},
       {1, false},
       {2, true},
       {0, false},
       {3, true},
       {2, false},
       {1, true},
       {0, true},
       {2, true},
       {0, false},
       {0, true}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const std::vector<Use>& uses = cases[c];
    const int count = static_cast<int>(uses.size());
    engine::Woodbury* forms[4] = {skipping[0].get(), skipping[1].get(), skipping[2].get(),
                                  skipping[3].get()};
    std::vector<engine::Woodbury::Vector> vectors;
    const auto z = serveTogether(forms, uses, in, n, &vectors);
    for (int q = 0; q < count; ++q) {
      SCOPED_TRACE("vector " + std::to_string(q));
      const int f = uses[q].form;
      std::vector<double> expected(n, 7.0);
      engine::Woodbury::Vector alone = vectors[static_cast<std::size_t>(q)];
      alone.z = expected.data();
      whole[f]->apply(&alone, 1);
      for (long i = ignored[f][0]; i < ignored[f][1]; ++i) expected[i] = 0.0;
      EXPECT_TRUE(sameBytes(expected, z[q].data()));
    }
  }
}

// Forms of several ranks on one factor (0, a rank below one block of eight,
// one that ends a block of the passes, one inside a block, the factor's own
// rank: 75, no multiple of 8), some ignoring a range of rows, served
// together by one applyMany in one, two, three and many vectors: each
// vector gets the bytes of its own form applied to it alone, and those of
// the order of operations written out here with that form's rank.
TEST(Engine, ThePreconditionerServesFormsOfSeveralRanksInOnePassWithEachOnesOwnBytes) {
  const long n = 1203;
  const TestFactor test(n, 75);
  const engine::LowRankFactor& factor = *test.factor;
  const std::vector<double>& weights = test.weights;
  const std::vector<float>& single = test.single;
  const long full = factor.rank();
  ASSERT_EQ(full, 75);

  struct Fold {
    long rank;
    long ignoreBegin;
    long ignoreEnd;
  };
  const Fold folds[] = {{75, 517, 850}, {13, 0, 301}, {32, 0, 0},
                        {0, 1000, n},   {45, 600, n}, {75, 0, 0}};
  const int formCount = 6;
  const double scales[formCount] = {3.0, 40.0, 0.7, 5.0, 2.0, 11.0};
  const int places = 3;
  std::vector<std::vector<double>> gammas(formCount), factors(formCount), grams(formCount);
  std::vector<std::unique_ptr<engine::Woodbury>> forms;
  for (int f = 0; f < formCount; ++f) {
    std::vector<double> w = weights;
    for (long i = folds[f].ignoreBegin; i < folds[f].ignoreEnd; ++i) w[i] = 0.0;
    gammas[f].resize(n);
    for (long i = 0; i < n; ++i) gammas[f][i] = scales[f] * w[i];
    // The form takes the first `rank` rows and columns of the factor's
    // whole Gram; the plain order forms its own.
    grams[f] = PlainForm{single, n, full}.gram(w);
    const PlainForm plain{single, n, folds[f].rank};
    ASSERT_TRUE(plain.cholesky(plain.gram(w), scales[f], factors[f]));
    forms.push_back(std::make_unique<engine::Woodbury>(factor, gammas[f].data(), places,
                                                       folds[f].rank, single.data(),
                                                       grams[f].data(), full, scales[f]));
    forms.back()->factorize();
    ASSERT_TRUE(forms.back()->ok());
    ASSERT_EQ(forms.back()->rank(), folds[f].rank);
    forms.back()->ignoreRows(folds[f].ignoreBegin, folds[f].ignoreEnd);
  }

  const Inputs in(16, n, 7u);
  const std::vector<std::vector<Use>> cases = {
      {{1, true}},
      // Two vectors whose last blocks of eight columns differ in width.
      {{0, false}, {1, true}},
      {{3, true}, {2, false}},
      {{2, true}, {4, false}, {0, true}},
      // Every rank, more vectors of forms 0 and 4 than their places (several
      // passes), more than eight vectors in a pass that reach a block.
      {{0, true},
       {5, false},
       {4, true},
       {1, false},
       {3, true},
       {2, false},
       {0, false},
       {5, true},
       {4, false},
       {0, true},
       {2, true},
       {5, false},
       {4, true},
       {1, true},
       {0, false},
       {4, false}},
  };
  engine::Woodbury* formsAt[formCount];
  for (int f = 0; f < formCount; ++f) formsAt[f] = forms[f].get();
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const std::vector<Use>& uses = cases[c];
    const int count = static_cast<int>(uses.size());
    std::vector<engine::Woodbury::Vector> vectors;
    const auto z = serveTogether(formsAt, uses, in, n, &vectors);
    for (int q = 0; q < count; ++q) {
      SCOPED_TRACE("vector " + std::to_string(q));
      const int f = uses[q].form;
      std::vector<double> alone(n, 7.0);
      engine::Woodbury::Vector v = vectors[static_cast<std::size_t>(q)];
      v.z = alone.data();
      forms[f]->apply(&v, 1);
      EXPECT_TRUE(sameBytes(alone, z[q].data()));
      std::vector<double> expected =
          PlainForm{single, n, folds[f].rank}.apply(gammas[f], factors[f], in.xs[q], v.labels);
      for (long i = folds[f].ignoreBegin; i < folds[f].ignoreEnd; ++i) expected[i] = 0.0;
      EXPECT_TRUE(sameBytes(expected, z[q].data()));
    }
  }
}
}  // namespace
