// lssvm select end to end: its table against a brute-force cross-validation
// done here by dense solves of every fold's own system (both kinds, three
// kernels, several columns, per-point gamma, with and without the cache),
// the best pair and its parameter file with the tie rule, the same bytes on
// one and two cores, and the refusals of bad grids with nothing written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "samerun.h"
#include "training_fixture.h"

using namespace harness;
using namespace training;

namespace {

// Each test builds a Problem in memory, writes it as the three training files into a fresh
// TempDir, runs the built lssvm there and judges the console, the exit status and the files left
// behind. The Problem stays the common source: bruteForce works out the expected scores from the
// same x, y and gammas that write put on disk, so a field must be set before write and left alone
// until the checks are done. selectArgs turns the grid into a command line, and csv takes the
// resulting table apart again. Snapshots from TempDir::files show what a run created or changed.
struct Problem {
  bool classifier = true;
  Points x;
  std::vector<std::vector<double>> y;  // y[t][i]
  double sigma = 1.0;
  // With 1, gammas must hold one entry for each point, which bruteForce multiplies by the grid's
  // gamma. With 0, bruteForce takes the grid's gamma alone and never looks at gammas.
  int flag = 0;
  std::vector<double> gammas{1.0};
  // The brute-force test keeps this value and holds estimator scores to 1e-9. The tests that
  // loosen it compare with no dense solve.
  double eps = 1e-14;
  double deltaStop = 0.0;
  int maxIter = 1000;

  int n() const { return static_cast<int>(x.size()); }
  std::string prefix() const { return classifier ? "lssvm_c" : "lssvm_a"; }
  const char* kind() const { return classifier ? "classifier" : "estimator"; }
  std::string parameters() const {
    return paramsFile(sigma, flag, gammas, eps, deltaStop, maxIter);
  }
  void write(const TempDir& tmp) const {
    writeFile(tmp.path(prefix() + "x.in"), samplesFile(x));
    writeFile(tmp.path(prefix() + "y.in"), targetsFile(y));
    writeFile(tmp.path(prefix() + "par.in"), parameters());
  }
};

// n points in [-1, 1]^d; `columns` classifier columns (one-vs-rest of three
// classes when there are three) or estimator outputs.
Problem makeProblem(bool classifier, int n, int d, int columns, unsigned seed) {
  // The points are drawn before any target, and each point then uses two further draws whatever
  // the kind. The same seed, n and d therefore give the same points for classifiers and estimators
  // and for any number of columns.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Problem p;
  p.classifier = classifier;
  p.x.assign(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(d)));
  for (auto& point : p.x)
    for (auto& v : point) v = uniform(random);
  p.y.assign(static_cast<std::size_t>(columns), std::vector<double>());
  for (const auto& point : p.x) {
    // point[1] is read for every point, so d must be at least 2.
    const double f0 = point[0] + point[1] * point[d - 1] + 0.3 * uniform(random);
    const double f1 = point[d - 1] - 0.5 * point[0] * point[0] + 0.1 * uniform(random);
    if (!classifier) {
      // An estimator fills columns 0 and 1 only, so columns must be 1 or 2 here; a third would
      // stay empty.
      p.y[0].push_back(3.0 * f0 + 1.5);
      if (columns > 1) p.y[1].push_back(f1);
      continue;
    }
    if (columns == 1) {
      // A value of exactly 0 counts as +1, the same rule that bruteForce applies to a decision
      // value.
      p.y[0].push_back(f0 >= 0 ? 1.0 : -1.0);
      continue;
    }
    // With three columns f0 = 0.1 gives class 1 and the labels -1, +1, -1. With two columns a
    // point of class 2 gets -1 in both.
    const int cls = f0 < -0.3 ? 0 : (f0 < 0.3 ? 1 : 2);
    for (int t = 0; t < columns; ++t)
      p.y[static_cast<std::size_t>(t)].push_back(t == cls ? 1.0 : -1.0);
  }
  return p;
}

double kernel(const std::string& type, double sigma, const std::vector<double>& a,
              const std::vector<double>& b) {
  // LIN is handled here because kernelOf would pass any name not starting with R to std::stoi,
  // which throws on LIN.
  if (type == "LIN") {
    double k = 0.0;
    for (std::size_t z = 0; z < a.size(); ++z) k += a[z] * b[z];
    return k;
  }
  return kernelOf(type, sigma, a, b);
}

// The validation scores of every fold, from dense solves of the bordered
// system of each fold's training rows; `nearZero` counts validation points
// whose decision value is within 1e-7 of 0 (whose class a converged
// iterative model may give either way).
std::vector<double> bruteForce(const Problem& p, const std::string& type, double sigma, double g,
                               int folds, int* nearZero) {
  const int n = p.n();
  const int m = static_cast<int>(p.y.size());
  std::vector<double> scores;
  for (int f = 0; f < folds; ++f) {
    std::vector<int> train;
    std::vector<int> held;
    // Row i is held out in fold i mod folds: 47 points in 4 folds give folds of 12, 12, 12 and 11.
    // Both lists stay in ascending order, and position h in held is also position h in every
    // values[t].
    for (int i = 0; i < n; ++i) (i % folds == f ? held : train).push_back(i);
    const std::size_t q = train.size();
    // values[t][h]: the decision value or estimate of output t at held point h.
    std::vector<std::vector<double>> values(static_cast<std::size_t>(m));
    for (int t = 0; t < m; ++t) {
      const auto& y = p.y[static_cast<std::size_t>(t)];
      // Row and column 0 belong to the bias term, and training row train[a] sits at index a + 1.
      // The corner A[0][0] stays 0, so the solver must swap rows before its first elimination
      // step, which denseSolve's pivoting does.
      Matrix A(q + 1, std::vector<double>(q + 1, 0.0));
      std::vector<double> rhs(q + 1, 0.0);
      for (std::size_t a = 0; a < q; ++a) {
        const int i = train[a];
        // For g = 40 and a point gamma of 1.25 the effective gamma is 50, which adds 1 / 50 = 0.02
        // to that point's diagonal element.
        const double gi = g * (p.flag == 1 ? p.gammas[static_cast<std::size_t>(i)] : 1.0);
        // The two kinds place the targets differently: a classifier has its labels in the border
        // and ones on the right-hand side, an estimator has ones in the border and its targets on
        // the right-hand side.
        A[0][a + 1] = A[a + 1][0] = p.classifier ? y[static_cast<std::size_t>(i)] : 1.0;
        rhs[a + 1] = p.classifier ? 1.0 : y[static_cast<std::size_t>(i)];
        for (std::size_t b = 0; b < q; ++b) {
          const int j = train[b];
          double k = kernel(type, sigma, p.x[static_cast<std::size_t>(i)],
                            p.x[static_cast<std::size_t>(j)]);
          // The labels go into both the kernel elements and the border, so the solution holds
          // multipliers without the label's sign; the sum over training points below puts the sign
          // back.
          if (p.classifier) k *= y[static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(j)];
          A[a + 1][b + 1] = k + (a == b ? 1.0 / gi : 0.0);
        }
      }
      const std::vector<double> model = denseSolve(A, rhs);
      for (int h : held) {
        // model[0] is the bias, and model[a + 1] belongs to training row train[a].
        double v = model[0];
        for (std::size_t a = 0; a < q; ++a) {
          const int j = train[a];
          const double c =
              p.classifier ? model[a + 1] * y[static_cast<std::size_t>(j)] : model[a + 1];
          v += c * kernel(type, sigma, p.x[static_cast<std::size_t>(j)],
                          p.x[static_cast<std::size_t>(h)]);
        }
        values[static_cast<std::size_t>(t)].push_back(v);
      }
    }
    const std::size_t count = held.size();
    if (p.classifier) {
      int right = 0;
      for (std::size_t h = 0; h < count; ++h) {
        const int i = held[h];
        int best = 0;
        // The strict comparison leaves a tie with the lower column.
        for (int t = 1; t < m; ++t)
          if (values[static_cast<std::size_t>(t)][h] > values[static_cast<std::size_t>(best)][h])
            best = t;
        if (m == 1) {
          if (std::fabs(values[0][h]) < 1e-7) ++*nearZero;
          right += (values[0][h] >= 0 ? 1.0 : -1.0) == p.y[0][static_cast<std::size_t>(i)];
        } else {
          // Every column within 1e-7 of the winner is counted, so one held point can add more than
          // 1. The caller only asks whether the total is 0.
          for (int t = 0; t < m; ++t)
            if (t != best && std::fabs(values[static_cast<std::size_t>(t)][h] -
                                       values[static_cast<std::size_t>(best)][h]) < 1e-7)
              ++*nearZero;
          // A point is right when the winning column carries its +1. One that has -1 in every
          // column can never be right.
          right += p.y[static_cast<std::size_t>(best)][static_cast<std::size_t>(i)] == 1.0;
        }
      }
      scores.push_back(static_cast<double>(right) / static_cast<double>(count));
      continue;
    }
    // An estimator's score is 1 - residual / spread, averaged over the outputs: 1 for a perfect
    // fit, 0 for a model no better than the constant mean, negative for a worse one. The mean is
    // that of the held points, not of the training rows, and the held targets must not all be
    // equal, or spread would be 0.
    double total = 0.0;
    for (int t = 0; t < m; ++t) {
      const auto& y = p.y[static_cast<std::size_t>(t)];
      double mean = 0.0;
      for (int h : held) mean += y[static_cast<std::size_t>(h)];
      mean /= static_cast<double>(count);
      double residual = 0.0;
      double spread = 0.0;
      for (std::size_t h = 0; h < count; ++h) {
        const double e =
            values[static_cast<std::size_t>(t)][h] - y[static_cast<std::size_t>(held[h])];
        residual += e * e;
        const double d = y[static_cast<std::size_t>(held[h])] - mean;
        spread += d * d;
      }
      total += 1.0 - residual / spread;
    }
    scores.push_back(total / m);
  }
  return scores;
}

// Splits at every comma and knows no quoting. An empty last cell is dropped, as std::getline finds
// nothing after a final comma: "a,b," gives two cells.
std::vector<std::vector<std::string>> csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream items(line);
    std::string cell;
    while (std::getline(items, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// Seventeen significant digits bring back the same double when read, so 0.7 goes out as
// 0.69999999999999996. The exact comparisons of the sigma and gamma cells rest on this.
std::string joined(const std::vector<double>& values) {
  std::string text;
  for (double v : values) {
    std::ostringstream one;
    one.precision(17);
    one << v;
    text += (text.empty() ? "" : ",") + one.str();
  }
  return text;
}

std::vector<std::string> selectArgs(const Problem& p, const TempDir& tmp, const std::string& type,
                                    bool cached, const std::vector<double>& sigmas,
                                    const std::vector<double>& gammas, int folds) {
  std::vector<std::string> args{"select", p.kind(), tmp.dir(), type};
  // M has to follow the kernel directly, because it is recognised by its place as the fourth
  // positional word.
  if (cached) args.push_back("M");
  args.insert(args.end(), {"--sigma", joined(sigmas), "--gamma", joined(gammas), "--folds",
                           std::to_string(folds)});
  return args;
}

TEST(Select, TheTableIsThatOfABruteForceCrossValidation) {
  struct Case {
    bool classifier;
    const char* kernel;
    int columns;
    bool weighted;
    bool cached;
    int folds;
  };
  const Case cases[] = {
      {true, "RBF", 1, false, true, 4},   {true, "RBF", 3, true, false, 3},
      {true, "LIN", 1, true, true, 5},    {true, "2", 3, false, false, 4},
      {false, "RBF", 2, false, false, 4}, {false, "RBF", 1, true, true, 3},
      {false, "LIN", 2, false, true, 5},  {false, "3", 1, true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.classifier ? "classifier " : "estimator ") + c.kernel + " " +
                 std::to_string(c.columns) + " columns" + (c.weighted ? " per-point gamma" : "") +
                 (c.cached ? " M" : "") + ", " + std::to_string(c.folds) + " folds");
    // 47 is prime, so none of the fold counts divides it and every case has folds of unequal size.
    Problem p = makeProblem(c.classifier, 47, 3, c.columns, 11u);
    if (c.weighted) {
      p.flag = 1;
      p.gammas.clear();
      for (int i = 0; i < p.n(); ++i) p.gammas.push_back(0.5 + 0.25 * (i % 5));
    }
    // Only the RBF kernel uses sigma; the other kernels need just one value to fill the column.
    const std::vector<double> sigmas =
        std::string(c.kernel) == "RBF" ? std::vector<double>{0.7, 2.0} : std::vector<double>{1.0};
    // The small gammas get no preconditioner and share one run.
    const std::vector<double> gammas{0.5, 40.0, 3.0, 0.02, 0.1};
    TempDir tmp;
    p.write(tmp);
    // Taken after the training files are written, so the comparison at the end also notices a
    // change to one of them.
    const auto before = tmp.files();
    const RunResult r =
        run("lssvm", selectArgs(p, tmp, c.kernel, c.cached, sigmas, gammas, c.folds));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto table = csv(readFile(tmp.path("select.csv")));
    std::string header = "sigma,gamma";
    for (int f = 0; f < c.folds; ++f) header += ",fold" + std::to_string(f);
    header += ",mean,deviation,iterations";
    // Fatal on purpose: the loops below index the table by row without a further check.
    ASSERT_EQ(table.size(), 1 + sigmas.size() * gammas.size());
    std::string got;
    for (const auto& cell : table[0]) got += (got.empty() ? "" : ",") + cell;
    EXPECT_EQ(got, header);
    // Rows follow the grid in the order given, sigma outermost. For RBF, row 3 is sigma 0.7 with
    // gamma 3, and row 6 starts sigma 2 with gamma 0.5.
    std::size_t row = 1;
    for (double sigma : sigmas)
      for (double g : gammas) {
        SCOPED_TRACE("sigma " + std::to_string(sigma) + " gamma " + std::to_string(g));
        const auto& cells = table[row++];
        // The five cells besides the folds are sigma, gamma, mean, deviation and iterations, so 4
        // folds make 9 cells.
        ASSERT_EQ(cells.size(), static_cast<std::size_t>(c.folds) + 5);
        EXPECT_EQ(std::strtod(cells[0].c_str(), nullptr), sigma);
        EXPECT_EQ(std::strtod(cells[1].c_str(), nullptr), g);
        int nearZero = 0;
        // nearZero adds up over all folds, so one borderline point relaxes the comparison for
        // every fold of this pair.
        const auto expected = bruteForce(p, c.kernel, sigma, g, c.folds, &nearZero);
        double mean = 0.0;
        for (int f = 0; f < c.folds; ++f) {
          const double score = std::strtod(cells[static_cast<std::size_t>(f) + 2].c_str(), nullptr);
          // A classifier's score is a quotient of two small counts, so equal counts give the
          // identical double and exact equality can be asked. With a borderline point the limit is
          // 0.1; one changed class in a fold of 12 moves the score by 1/12, about 0.083.
          if (c.classifier && nearZero == 0)
            EXPECT_EQ(score, expected[static_cast<std::size_t>(f)]) << "fold " << f;
          else
            EXPECT_NEAR(score, expected[static_cast<std::size_t>(f)], c.classifier ? 0.1 : 1e-9)
                << "fold " << f;
          mean += score;
        }
        mean /= c.folds;
        double squares = 0.0;
        for (int f = 0; f < c.folds; ++f) {
          const double d =
              std::strtod(cells[static_cast<std::size_t>(f) + 2].c_str(), nullptr) - mean;
          squares += d * d;
        }
        const std::size_t k = static_cast<std::size_t>(c.folds);
        EXPECT_NEAR(std::strtod(cells[k + 2].c_str(), nullptr), mean, 1e-15);
        // The mean and deviation are checked against the fold scores printed in the table, not the
        // brute-force ones. The deviation divides by the number of folds, not by one less.
        EXPECT_NEAR(std::strtod(cells[k + 3].c_str(), nullptr), std::sqrt(squares / c.folds),
                    1e-15);
        const int iterations = std::atoi(cells[k + 4].c_str());
        EXPECT_GT(iterations, 0);
        // The bound is one iteration per training point, 47, far below the limit of 1000 in the
        // parameter file.
        EXPECT_LE(iterations, p.n());
      }
    // Only the table and the best pair's parameter file are new; nothing of
    // the training set changed.
    auto after = tmp.files();
    // erase returns 1 only if the file was there, and also takes it out of the map, so what
    // remains can be compared with the earlier snapshot.
    EXPECT_EQ(after.erase("select.csv"), 1u);
    EXPECT_EQ(after.erase(p.prefix() + "par.best"), 1u);
    EXPECT_TRUE(after == before);
  }
}

TEST(Select, TheBestPairWinsTiesBySmootherModelsAndIsWrittenAsAParameterFile) {
  // Two far clusters: every pair classifies every fold without a fault.
  Problem p;
  p.classifier = true;
  p.y.assign(1, std::vector<double>());
  for (int i = 0; i < 20; ++i) {
    // The side follows the row's parity, so with 4 folds each fold holds one class only. Fold 0
    // takes rows 0, 4, 8, 12 and 16, all +1, while rows 2, 6, 10, 14 and 18 keep that class in its
    // training set.
    const double side = i % 2 == 0 ? 1.0 : -1.0;
    p.x.push_back({side * 5.0 + 0.01 * i, 0.02 * i});
    p.y[0].push_back(side);
  }
  // These three differ from Problem's defaults, so the expected best file shows whether they were
  // carried over from the input.
  p.eps = 1e-9;
  p.deltaStop = 1e-30;
  p.maxIter = 77;
  for (int weighted = 0; weighted < 2; ++weighted) {
    SCOPED_TRACE(weighted ? "per-point gamma" : "one gamma");
    p.flag = weighted ? 1 : 0;
    p.gammas = weighted ? std::vector<double>(20, 0.0) : std::vector<double>{3.0};
    for (int i = 0; weighted && i < 20; ++i) p.gammas[static_cast<std::size_t>(i)] = 1.0 + i;
    TempDir tmp;
    p.write(tmp);
    // Both lists are unsorted with the winner in the middle, so picking the first or the last of
    // the tied pairs would fail.
    const RunResult r =
        run("lssvm", selectArgs(p, tmp, "RBF", false, {1.0, 4.0, 2.0}, {10.0, 0.5, 2.0}, 4));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& row : csv(readFile(tmp.path("select.csv"))))
      if (row[0] != "sigma") {
        // With 4 folds, cells 2 to 5 are the fold scores and cell 6 is the mean. All pairs must
        // tie at 1 for the tie rule to decide.
        EXPECT_EQ(row[6], "1");
      }
    // Highest mean, then the larger sigma, then the smaller gamma.
    std::vector<double> gammas{0.5};
    if (weighted) {
      gammas.clear();
      // The winning 0.5 scales each point's own gamma, so the file must hold 0.5, 1, 1.5 and so on
      // up to 10, not the factor itself.
      for (int i = 0; i < 20; ++i) gammas.push_back(0.5 * (1.0 + i));
    }
    EXPECT_EQ(readFile(tmp.path("lssvm_cpar.best")),
              paramsFile(4.0, p.flag, gammas, p.eps, p.deltaStop, p.maxIter));
    // Starting the search at size - 2 skips the final newline, so rfind stops at the one before
    // the last line. If there is none, npos + 1 wraps to 0 and the whole output is taken.
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(last, "Best: sigma 4 gamma 0.5, mean accuracy 1; table in " + tmp.dir() +
                        "select.csv, parameters in " + tmp.dir() + "lssvm_cpar.best\n");
  }
}

TEST(Select, TheSameBytesOnOneAndOnTwoCores) {
  for (int kind = 0; kind < 2; ++kind) {
    for (int cached = 0; cached < 2; ++cached) {
      SCOPED_TRACE(std::string(kind == 0 ? "classifier" : "estimator") + (cached ? " M" : ""));
      Problem p = makeProblem(kind == 0, 1300, 4, 2, 5u);
      p.eps = 1e-8;
      p.maxIter = 40;
      TempDir one;
      TempDir two;
      p.write(one);
      p.write(two);
      RunOptions oneCore;
      oneCore.cpuList = "0";
      RunOptions twoCores;
      twoCores.cpuList = "0,1";
      // The small gammas run without a preconditioner, together.
      const std::vector<double> gammas{300.0, 4.0, 0.3, 0.05};
      const RunResult a =
          run("lssvm", selectArgs(p, one, "RBF", cached, {0.6, 1.5}, gammas, 3), oneCore);
      const RunResult b =
          run("lssvm", selectArgs(p, two, "RBF", cached, {0.6, 1.5}, gammas, 3), twoCores);
      // Without this check two runs that failed alike would pass as equal; the second run's status
      // is covered by the comparison.
      ASSERT_EQ(a.status, 0) << a.err;
      samerun::expectSameRun(a, one, b, two, "two cores");
    }
  }
}

TEST(Select, BadGridsAndFoldsAreRefusedBeforeAnyWorkWithNothingWritten) {
  TempDir tmp;
  Problem p = makeProblem(true, 12, 2, 1, 3u);
  // Column 0's +1 labels only on rows 0, 3, 6, 9: fold 0 of 3 holds them all.
  for (int i = 0; i < 12; ++i) p.y[0][static_cast<std::size_t>(i)] = i % 3 == 0 ? 1.0 : -1.0;
  p.write(tmp);
  const std::string d = tmp.dir();
  struct Case {
    std::vector<std::string> more;
    std::string message;
  };
  // The first words of each message show where it arises: option faults need no files, while the
  // limit of 12 points and the missing label in a fold depend on the training set. 1e-200 is a
  // valid double, but its square underflows to 0.
  const Case cases[] = {
      {{"--sigma", ""}, "lssvm: --sigma has an empty value"},
      {{"--gamma", "1,,2"}, "lssvm: --gamma has an empty value"},
      {{"--gamma", "1,"}, "lssvm: --gamma has an empty value"},
      {{"--gamma", "0"}, "lssvm: --gamma has 0, which is not positive"},
      {{"--sigma", "-2"}, "lssvm: --sigma has -2, which is not positive"},
      {{"--gamma", "nan"}, "lssvm: --gamma has \"nan\", which is not a finite number"},
      {{"--gamma", "1,inf"}, "lssvm: --gamma has \"inf\", which is not a finite number"},
      {{"--sigma", "1e400"}, "lssvm: --sigma has \"1e400\", which is not a finite number"},
      {{"--sigma", "two"}, "lssvm: --sigma has \"two\", which is not a number"},
      {{"--sigma", "1x"}, "lssvm: --sigma has \"1x\", which is not a number"},
      {{"--sigma", "1e-200"},
       "lssvm: --sigma has a value too small for the RBF kernel (sigma squared is 0)"},
      {{"--sigma"}, "lssvm: --sigma needs a list of values, such as 1,10,100"},
      {{"--gamma", "1", "--gamma", "2"}, "lssvm: --gamma is given twice"},
      {{"--folds", "1"}, "lssvm: --folds needs a whole number of at least 2"},
      {{"--folds", "x"}, "lssvm: --folds needs a whole number of at least 2"},
      {{"--folds", "13"}, "lssvm: --folds 13 is more than the 12 training points"},
      {{"--folds", "3"},
       "lssvm: the training rows of fold 0 have no label +1 in column 0 (row i is in fold i mod "
       "3)"},
      {{"--rank", "3"}, "lssvm: unknown option --rank"},
  };
  const auto before = tmp.files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"select", "classifier", d, "RBF"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const RunResult r = run("lssvm", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the first line is compared, since the usage text may follow it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    EXPECT_TRUE(tmp.files() == before);
  }
  // The training files' own faults get the eight programs' messages.
  writeFile(tmp.path("lssvm_cy.in"), targetsFile({std::vector<double>(12, 0.5)}));
  const RunResult r = run("lssvm", {"select", "classifier", d, "RBF", "--folds", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR labels other than +1 and -1 : " + tmp.path("lssvm_cy.in") + " !\n");
}

}  // namespace
