// Function-estimation training end to end: train_estimator,
// train_estimator_more, train_estimator_from_guess and estimate_points, their
// console, iteration log, restart file, coefficient and estimate files, the
// solution against a dense solve, resuming bit for bit, a one-point set
// worked by hand, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "harness.h"
#include "training_fixture.h"

using namespace harness;
using namespace training;

namespace {

// One training problem held in memory until it is written out as the input files of the programs.
// The sizes n and m are read off x and y, so replacing those vectors is enough to change the
// problem. With eps and deltaStop left at 0, the multi-point runs below end at their iteration
// limit, which makes the number of iterations predictable.
struct EstimatorSet {
  Points x;
  // Each output must hold one value per point of x, because the checks below index y by the same i
  // as x.
  std::vector<std::vector<double>> y;  // y[f][i]: output f of point i
  double sigma = 1.1;
  int flag = 0;
  std::vector<double> gammas{8.0};
  double eps = 0.0;
  double deltaStop = 0.0;
  int maxIter = 2;

  int n() const { return static_cast<int>(x.size()); }
  int m() const { return static_cast<int>(y.size()); }
  void write(const TempDir& tmp) const {
    writeFile(tmp.path("lssvm_ax.in"), samplesFile(x));
    writeFile(tmp.path("lssvm_ay.in"), targetsFile(y));
    writeParams(tmp);
  }
  // Kept apart from write so that a test can change maxIter between two runs and leave the
  // samples, the targets and above all the restart file of the first run in place.
  void writeParams(const TempDir& tmp) const {
    writeFile(tmp.path("lssvm_apar.in"), paramsFile(sigma, flag, gammas, eps, deltaStop, maxIter));
  }
  // With flag 1 the list holds one gamma per point and i selects it; otherwise the first entry
  // serves every point and i is ignored.
  double gamma(int i) const { return flag == 1 ? gammas[static_cast<std::size_t>(i)] : gammas[0]; }
  // The count takes one double, three blocks of m * (n + 1) doubles follow, and two values per
  // output close the file. For six points and two outputs that is 1 + 3 * 2 * 7 + 2 * 2 = 47
  // doubles, or 376 bytes.
  std::size_t restartBytes() const {
    return 8u *
           (1 + 3 * static_cast<std::size_t>(m()) * (n() + 1) + 2 * static_cast<std::size_t>(m()));
  }
};

// Six points with two outputs give a bordered system of order 7. That is the number to use for
// coefficient counts (2 * 7 = 14) and for the iteration limit that a larger maxIter is lowered to.
EstimatorSet sixPoints() {
  EstimatorSet s;
  s.x = {{-1.0, 0.5}, {-0.6, -0.2}, {-0.1, 0.9}, {0.3, 0.1}, {0.7, -0.6}, {1.0, 0.4}};
  s.y = {{0.2, -0.5, 1.1, 0.4, -0.9, 0.6}, {1.5, 0.3, -0.7, 2.0, 0.1, -1.2}};
  return s;
}

// The order of this system is 9, so the 2 + 3 iterations of the resuming test stay below it and
// maxIter is not lowered.
EstimatorSet eightPoints() {
  EstimatorSet s;
  s.x = {{0.1, 0.9},   {0.8, 0.2}, {-0.5, 0.4},  {0.3, -0.7},
         {-0.9, -0.1}, {0.6, 0.6}, {-0.2, -0.8}, {0.95, -0.35}};
  s.y = {{1.0, 0.5, -0.25, 2.0, -1.5, 0.75, 0.0, 1.25},
         {-2.0, 1.0, 0.5, 0.25, 3.0, -0.5, 1.5, -1.0}};
  return s;
}

// One line break is printed per output before the closing word, so two outputs give
// "\n\nCompleted!\n\n".
std::string completedTail(int outputs) {
  return std::string(static_cast<std::size_t>(outputs), '\n') + "Completed!\n\n";
}

// The files are copied after each run because the next program in a sequence overwrites several of
// them under the same names.
struct Step {
  RunResult result;
  std::map<std::string, std::string> files;  // the directory after the run
};

// Checks the console and the files of one estimator training run that ends
// at its iteration limit.
void expectTrainingRun(const Step& step, const EstimatorSet& set, int firstIteration,
                       int iterations, int savedCount) {
  // firstIteration is the number shown in the first table row, iterations is how many this run
  // makes, and savedCount is the total that the restart file must hold. They differ for a resumed
  // run: it starts at 3, makes 2 iterations and saves 4.
  SCOPED_TRACE("first iteration " + std::to_string(firstIteration));
  const RunResult& r = step.result;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string start = banner(false) + tableTitleLine();
  EXPECT_EQ(r.out.compare(0, start.size(), start), 0) << r.out;
  const std::string end = std::string(maxIterationsLine()) + completedTail(set.m());
  // Must stop the test here when the output is too short, because the subtraction in the next line
  // would wrap around in unsigned arithmetic.
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
  EXPECT_EQ(iterationNumbers(r.out), range(firstIteration, iterations)) << r.out;

  ASSERT_TRUE(step.files.count("log_a.tmp"));
  const std::string& log = step.files.at("log_a.tmp");
  std::vector<LogRecord> records;
  ASSERT_TRUE(parseLog(log, set.m(), records));
  // A single record shows that each run starts the log afresh, even a resumed one; its count is
  // that of this run and not the running total.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count, iterations);
  // The log holds a 4-byte count and then one pair of doubles per output and iteration. Two
  // iterations of two outputs take 4 + 16 * 4 = 68 bytes.
  EXPECT_EQ(log.size(), 4 + 16 * static_cast<std::size_t>(iterations * set.m()));

  ASSERT_TRUE(step.files.count("app_tmp"));
  const auto restart = doublesOf(step.files.at("app_tmp"));
  EXPECT_EQ(step.files.at("app_tmp").size(), set.restartBytes());
  ASSERT_FALSE(restart.empty());
  EXPECT_EQ(restart[0], savedCount);
  ASSERT_TRUE(step.files.count("lssvm_ta.out"));
  // The coefficient file has no header: m values of b and m * n support values, 8 bytes each.
  EXPECT_EQ(step.files.at("lssvm_ta.out").size(), 8u * set.m() * (set.n() + 1));
}

// Runs the four programs in one directory, in an order that matters: the second and third start
// from the restart file left by the run before them, and estimate_points reads the coefficients of
// the last training. An empty flag means that the third argument is left out altogether, not
// passed as an empty string.
std::vector<Step> runSequence(const TempDir& tmp, const EstimatorSet& set, const Points& toEstimate,
                              const std::string& flag) {
  set.write(tmp);
  writeFile(tmp.path("lssvm_app.in"), pointsFile(toEstimate));
  std::vector<Step> steps;
  for (const char* program : {"train_estimator", "train_estimator_more",
                              "train_estimator_from_guess", "estimate_points"}) {
    std::vector<std::string> args{tmp.dir(), "RBF"};
    if (!flag.empty()) args.push_back(flag);
    steps.push_back({run(program, args), {}});
    // Taken after the run has returned, so that the snapshot includes what this program wrote.
    steps.back().files = tmp.files();
  }
  return steps;
}

TEST(EstimatorTraining, FreshResumedAndInitialGuessRunsThenEstimationLeaveTheirFiles) {
  const EstimatorSet set = sixPoints();
  const Points toEstimate = {{0.0, 0.0}, {0.5, -0.5}, {-0.8, 0.8}};
  TempDir tmp;
  const std::vector<Step> steps = runSequence(tmp, set, toEstimate, "");
  expectTrainingRun(steps[0], set, 1, 2, 2);
  // Resuming adds maxIter further iterations to the saved count of 2, so rows 3 and 4 appear and 4
  // is saved.
  expectTrainingRun(steps[1], set, 3, 2, 4);
  // Initial guess from a count of 4 with maxIter 2 and n = 7: 2 iterations from 1.
  expectTrainingRun(steps[2], set, 1, 2, 2);

  const RunResult& e = steps[3].result;
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out, banner(false) + " Calculating approximation of 3 points . . . done! \n\n");
  const std::string estimates = steps[3].files.at("lssvm_app.out");
  ASSERT_EQ(estimates.size(), 4u + 8 * 3 * 2);
  EXPECT_EQ(int32sOf(estimates.substr(0, 4))[0], 2);
  const auto values = doublesOf(estimates, 4);
  // The third step is the last training before the estimation, so its coefficients are the ones
  // the estimates were made from. The two b values come first, followed by the six support values
  // of output 0 and then those of output 1; hence the index 2 + f * n + g below.
  const auto coef = doublesOf(steps[2].files.at("lssvm_ta.out"));
  ASSERT_EQ(coef.size(), 2u * 7);
  for (int f = 0; f < 2; ++f)
    for (int s = 0; s < 3; ++s) {
      double expected = coef[static_cast<std::size_t>(f)];
      for (int g = 0; g < set.n(); ++g)
        expected += coef[2 + static_cast<std::size_t>(f * set.n() + g)] *
                    rbf(toEstimate[s], set.x[g], set.sigma);
      // Estimates are stored output by output with the points running fastest, so point 1 of
      // output 1 is values[4]. The tolerance allows for rounding, since the sum here need not be
      // formed in the program's order.
      EXPECT_NEAR(values[static_cast<std::size_t>(s + 3 * f)], expected,
                  1e-12 * (1 + std::fabs(expected)))
          << "output " << f << " point " << s;
    }
  std::vector<std::string> names;
  // The map yields its names in sorted order, which is why the expected list is alphabetical.
  // Comparing the whole list also catches a stray file left behind by any of the four programs.
  for (const auto& file : steps[3].files) names.push_back(file.first);
  EXPECT_EQ(names, (std::vector<std::string>{"app_tmp", "log_a.tmp", "lssvm_apar.in",
                                             "lssvm_app.in", "lssvm_app.out", "lssvm_ax.in",
                                             "lssvm_ay.in", "lssvm_ta.out"}));
}

TEST(EstimatorTraining, TheMemoryFlagChangesNoByteOfConsoleOrFilesInAnyMode) {
  const EstimatorSet set = sixPoints();
  const Points toEstimate = {{0.2, 0.2}, {-0.4, 0.6}};
  TempDir plain;
  // The reference and the flagged runs use different directories, so these comparisons hold only
  // while a successful run prints no path and stores none in its files.
  const std::vector<Step> reference = runSequence(plain, set, toEstimate, "");
  for (const std::string flag : {"m", "M", "Mfoo"}) {
    TempDir tmp;
    const std::vector<Step> steps = runSequence(tmp, set, toEstimate, flag);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("flag " + flag + " step " + std::to_string(i));
      EXPECT_EQ(steps[i].result.status, reference[i].result.status);
      EXPECT_EQ(steps[i].result.out, reference[i].result.out);
      EXPECT_EQ(steps[i].result.err, reference[i].result.err);
      EXPECT_TRUE(steps[i].files == reference[i].files);
    }
  }
}

// Covers a single output with an odd number of points. One b and three support values make 4
// doubles or 32 bytes, and the restart file takes 1 + 3 * 4 + 2 = 15 doubles or 120 bytes.
TEST(EstimatorTraining, OneOutputOfThreePointsGivesACoefficientFileOfFourNumbers) {
  EstimatorSet set;
  set.x = {{0.0}, {0.5}, {1.0}};
  set.y = {{1.0, 2.0, 0.5}};
  TempDir tmp;
  set.write(tmp);
  const RunResult r = run("train_estimator", {tmp.dir(), "RBF"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string end = std::string(maxIterationsLine()) + "\nCompleted!\n\n";
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_EQ(readFile(tmp.path("lssvm_ta.out")).size(), 32u);
  EXPECT_EQ(readFile(tmp.path("app_tmp")).size(), 8u * (1 + 3 * 4 + 2));
}

// The bordered system [[0, 1^T], [1, K + diag(1/gamma)]] [b; alpha] = [0; y].
void expectSolvesBorderedSystem(const EstimatorSet& set, const std::string& kernel,
                                const std::vector<double>& coef) {
  // Builds the system densely, solves it for one output at a time and compares the trained
  // coefficients with that solution. The matrix is the same for all outputs; just the right-hand
  // side changes, so A is filled once before the loop.
  const int n = set.n();
  const int m = set.m();
  ASSERT_EQ(coef.size(), static_cast<std::size_t>(m * (n + 1)));
  // The vectors start out as zeros, and A[0][0] relies on that because nothing assigns it later.
  Matrix A(static_cast<std::size_t>(n + 1), std::vector<double>(static_cast<std::size_t>(n + 1)));
  for (int i = 0; i < n; ++i) {
    A[0][i + 1] = A[i + 1][0] = 1.0;
    for (int j = 0; j < n; ++j)
      A[i + 1][j + 1] =
          kernelOf(kernel, set.sigma, set.x[i], set.x[j]) + (i == j ? 1.0 / set.gamma(i) : 0.0);
  }
  for (int f = 0; f < m; ++f) {
    SCOPED_TRACE("output " + std::to_string(f));
    // The leading 0 is the right-hand side of the border row, which makes the support values sum
    // to 0.
    std::vector<double> rhs{0.0};
    for (double v : set.y[static_cast<std::size_t>(f)]) rhs.push_back(v);
    const std::vector<double> exact = denseSolve(A, rhs);
    // Put b in front of the support values to match the order of the unknowns in the dense
    // solution; in the file the b values of all outputs stand together at the start.
    std::vector<double> trained{coef[static_cast<std::size_t>(f)]};
    double sum = 0.0, sumAbs = 0.0;
    for (int i = 0; i < n; ++i) {
      const double alpha = coef[static_cast<std::size_t>(m + f * n + i)];
      trained.push_back(alpha);
      sum += alpha;
      sumAbs += std::fabs(alpha);
    }
    // The bound is relative to the largest exact component, so that small components are not held
    // to an accuracy the solve cannot give them.
    EXPECT_LE(maxAbsDiff(trained, exact), 1e-8 * maxAbs(exact));
    // Scaled by the sum of magnitudes because the sum itself should cancel to nearly 0 and gives
    // no scale of its own.
    EXPECT_LE(std::fabs(sum), 1e-8 * sumAbs);  // the support values sum to 0
  }
}

TEST(EstimatorTraining, ConvergedTrainingSolvesTheBorderedSystemOfEveryOutput) {
  struct Case {
    const char* kernel;
    int flag;
    // One entry per point when flag is 1, so the second case needs six values for the six points.
    std::vector<double> gammas;
  };
  const Case cases[] = {
      {"RBF", 0, {8.0}},
      {"RBF", 1, {1.0, 2.0, 0.5, 4.0, 3.0, 1.5}},
      {"2", 0, {2.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " flag " + std::to_string(c.flag));
    EstimatorSet set = sixPoints();
    set.flag = c.flag;
    set.gammas = c.gammas;
    // A tolerance this small keeps the solver going towards the full solution instead of stopping
    // at a rough one. In exact arithmetic conjugate gradients need at most as many steps as the
    // order of the system, here 7.
    set.eps = 1e-15;
    set.maxIter = 100;  // lowered to n = 7
    TempDir tmp;
    set.write(tmp);
    const RunResult r = run("train_estimator", {tmp.dir(), c.kernel});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The notice about the lowered limit must follow the banner directly, so it is compared at
    // that offset.
    EXPECT_EQ(r.out.compare(banner(false).size(), adjustingLine(7).size(), adjustingLine(7)), 0);
    expectSolvesBorderedSystem(set, c.kernel, doublesOf(readFile(tmp.path("lssvm_ta.out"))));

    // Starts from the converged state left by the run above and rewrites the coefficient file, so
    // the second check shows that restarting from a finished solution does not spoil it.
    const RunResult g = run("train_estimator_from_guess", {tmp.dir(), c.kernel, "M"});
    ASSERT_EQ(g.status, 0) << g.err;
    expectSolvesBorderedSystem(set, c.kernel, doublesOf(readFile(tmp.path("lssvm_ta.out"))));
  }
}

// Position of the first table row of iteration k (set 1 is active throughout).
std::size_t iterationStart(const std::string& out, int k) {
  // The search begins at the line break before the row so that the number is matched at the start
  // of a line, and the 1 added steps past that break. If no such row exists, find returns npos and
  // the sum wraps to 0.
  return out.find("\n" + pad(6, std::to_string(k)) + pad(12, "1")) + 1;
}

TEST(EstimatorTraining, ResumingContinuesBitForBitAndAnInitialGuessCountsFromOne) {
  // The same problem is trained once with 5 iterations and once with 2 followed by 3. Any state
  // missing from the restart file, or rounded on its way through it, would make the two paths
  // differ.
  const int k1 = 2, k2 = 3;
  EstimatorSet set = eightPoints();

  TempDir whole;
  set.maxIter = k1 + k2;
  set.write(whole);
  const RunResult single = run("train_estimator", {whole.dir(), "RBF"});
  ASSERT_EQ(single.status, 0);
  ASSERT_EQ(iterationNumbers(single.out), range(1, k1 + k2));

  TempDir split;
  set.maxIter = k1;
  set.write(split);
  ASSERT_EQ(run("train_estimator", {split.dir(), "RBF"}).status, 0);
  set.maxIter = k2;
  // Just the parameters are rewritten, since app_tmp from the first part has to survive for the
  // resumed run to read.
  set.writeParams(split);
  const RunResult more = run("train_estimator_more", {split.dir(), "RBF", "M"});
  EXPECT_EQ(more.status, 0);
  EXPECT_EQ(more.err, "");
  // Equal restart files mean equal totals of 5 as well as equal solver vectors, so a further
  // resume would start from the same state on both sides.
  EXPECT_EQ(readFile(split.path("app_tmp")), readFile(whole.path("app_tmp")));
  EXPECT_EQ(readFile(split.path("lssvm_ta.out")), readFile(whole.path("lssvm_ta.out")));
  // The resumed console is the single run's without its first k1 iterations
  // (the limit shown is k1 + k2 in both).
  const std::string expected = single.out.substr(0, iterationStart(single.out, 1)) +
                               single.out.substr(iterationStart(single.out, k1 + 1));
  EXPECT_EQ(more.out, expected);
  // The log holds this run's k2 iterations, the same pairs as the last k2 of the single run.
  std::vector<LogRecord> resumed, all;
  ASSERT_TRUE(parseLog(readFile(split.path("log_a.tmp")), 2, resumed));
  ASSERT_TRUE(parseLog(readFile(whole.path("log_a.tmp")), 2, all));
  ASSERT_EQ(resumed.size(), 1u);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(resumed[0].count, k2);
  ASSERT_EQ(resumed[0].pairs.size(), static_cast<std::size_t>(2 * k2));
  // There is one pair per output in each iteration, so with two outputs the first k1 = 2
  // iterations fill 4 pairs, and those are skipped.
  const std::vector<std::pair<double, double>> tail(all[0].pairs.begin() + 2 * k1,
                                                    all[0].pairs.end());
  EXPECT_TRUE(resumed[0].pairs == tail);

  // Initial guess from the running total k1 + k2: iterations numbered from 1.
  set.maxIter = 2;
  set.writeParams(split);
  const RunResult guess = run("train_estimator_from_guess", {split.dir(), "RBF"});
  EXPECT_EQ(guess.status, 0);
  EXPECT_EQ(guess.err, "");
  EXPECT_EQ(iterationNumbers(guess.out), range(1, 2));
  std::vector<LogRecord> records;
  ASSERT_TRUE(parseLog(readFile(split.path("log_a.tmp")), 2, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count, 2);
  // The saved count is 2 and not 5 + 2 = 7, because a run from an initial guess drops the earlier
  // total.
  EXPECT_EQ(doublesOf(readFile(split.path("app_tmp")))[0], 2.0);
}

TEST(EstimatorTraining, NoOutputColumnsOrNoPointsIsRefusedAfterTheBannerWithNothingWritten) {
  struct Case {
    Points x;
    std::vector<std::vector<double>> y;
    const char* file;
    const char* message;
  };
  // The first case has points but no targets, the second an empty output column without points,
  // and the third neither. The third must name the samples file, which fixes that missing points
  // are reported ahead of missing outputs.
  const Case cases[] = {
      {{{0.0}, {1.0}}, {}, "lssvm_ay.in", "no output columns"},
      {{}, {{}}, "lssvm_ax.in", "no training points"},
      {{}, {}, "lssvm_ax.in", "no training points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EstimatorSet set;
    set.x = c.x;
    set.y = c.y;
    TempDir tmp;
    set.write(tmp);
    // Compared with the directory after the run to show that a refused training writes no log,
    // restart or coefficient file.
    const auto before = tmp.files();
    const RunResult r = run("train_estimator", {tmp.dir(), "RBF", "M"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner(false));
    EXPECT_EQ(r.err, "ERROR " + std::string(c.message) + " : " + tmp.path(c.file) + " !\n");
    EXPECT_TRUE(tmp.files() == before);
    int status = 0;
    // A second run with both streams merged shows their order, which the separate captures cannot:
    // the banner comes out before the error. It also leaves out the memory flag, so both ways of
    // calling are refused alike.
    EXPECT_EQ(runMerged("train_estimator", {tmp.dir(), "RBF"}, status), banner(false) + r.err);
  }
}

// One training point with sigma = 1 and gamma = 1 gives the 2 x 2 system
// [0, 1; 1, 2] [b; alpha] = [0; 4], solved exactly by b = 4, alpha = 0.
// CG by hand: p = r = (0, 4), rho = 16, A p = (4, 8), p^T A p = 32, so
// x = (0, 2), r = (-2, 0), rho = 4, p = (-2, 1), Fi = -(0 * -2 + 2 * 4) / 2 = -4;
// then A p = (1, 0), p^T A p = -2, x = (4, 0), r = (0, 0), rho = 0, Fi = -0.
TEST(EstimatorTraining, OnePointIsSolvedExactlyInTwoIterations) {
  EstimatorSet set;
  set.x = {{0.25, -0.5}};
  set.y = {{4.0}};
  set.sigma = 1.0;
  set.gammas = {1.0};
  // Above the order 2 of this system, so the run lowers it to 2 and prints the notice expected
  // below.
  set.maxIter = 10;
  TempDir tmp;
  set.write(tmp);
  writeFile(tmp.path("lssvm_app.in"), pointsFile({{3.0, 1.0}}));
  const RunResult r = run("train_estimator", {tmp.dir(), "RBF"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Each row ends with the root of rho, sqrt(4) = 2 and then 0. The value before it is the size of
  // the change in cost: from 0 to -4 in the first row, and from -4 back to 0 in the second.
  EXPECT_EQ(r.out, banner(false) + adjustingLine(2) + tableHeader(2, 0.0, {0.0}) +
                       tableRow(1, 1, -4.0, 4.0, 2.0) + "\n" + tableRow(2, 1, -0.0, 4.0, 0.0) +
                       "\n" + maxIterationsLine() + completedTail(1));
  std::vector<LogRecord> records;
  ASSERT_TRUE(parseLog(readFile(tmp.path("log_a.tmp")), 1, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count, 2);
  ASSERT_EQ(records[0].pairs.size(), 2u);
  EXPECT_EQ(records[0].pairs[0], std::make_pair(-4.0, 4.0));
  // The pairs hold the cost and rho. A negative zero compares equal to 0.0, so the sign needs the
  // separate signbit check.
  EXPECT_EQ(records[0].pairs[1], std::make_pair(0.0, 0.0));
  EXPECT_TRUE(std::signbit(records[0].pairs[1].first));  // (-0) * 0.5
  // Restart file: count, X, P, R, rho, previous cost.
  EXPECT_EQ(doublesOf(readFile(tmp.path("app_tmp"))),
            (std::vector<double>{2.0, 4.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(doublesOf(readFile(tmp.path("lssvm_ta.out"))), (std::vector<double>{4.0, 0.0}));

  // Every estimate is b + alpha * K = 4.
  const RunResult e = run("estimate_points", {tmp.dir(), "RBF"});
  EXPECT_EQ(e.status, 0);
  // Since alpha is 0, the kernel value of the new point drops out and the result does not depend
  // on where that point lies.
  EXPECT_EQ(readFile(tmp.path("lssvm_app.out")), Bytes().i32(1).f64(4.0).str());
}

// A right-hand side that cannot step stops in its first iteration with the
// no-progress line, no NaN and the zero solution: with gamma = -1 the matrix
// is [0, 1; 1, 0], so p^T A p = 0 (the exact solution b = 4 is not reached);
// with a zero target the residual is 0 from the start (0 is exact).
TEST(EstimatorTraining, AOnePointSystemThatCannotStepStopsWithoutNaN) {
  struct Case {
    double gamma;
    double target;
  };
  // The kernel of a point with itself is 1 whatever sigma is, so gamma = -1 gives the diagonal
  // entry 1 + 1 / -1 = 0. Then p = (0, 4) leads to A p = (4, 0) and p^T A p = 0, and no step
  // length can be formed.
  for (const Case c : {Case{-1.0, 4.0}, Case{1.0, 0.0}}) {
    SCOPED_TRACE("gamma " + fmt(c.gamma) + " target " + fmt(c.target));
    EstimatorSet set;
    set.x = {{0.5}};
    set.y = {{c.target}};
    set.sigma = 2.0;
    set.gammas = {c.gamma};
    set.maxIter = 10;
    TempDir tmp;
    set.write(tmp);
    const RunResult r = run("train_estimator", {tmp.dir(), "RBF"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Stopping without progress still counts as a normal end, with status 0 and the closing text.
    // The row shows the residual norm, which is still the size of the target because no step was
    // taken.
    EXPECT_EQ(r.out, banner(false) + adjustingLine(2) + tableHeader(2, 0.0, {0.0}) +
                         tableRow(1, 1, -0.0, -0.0, std::fabs(c.target)) + noProgressLine(1) +
                         "\n" + completedTail(1));
    std::vector<LogRecord> records;
    ASSERT_TRUE(parseLog(readFile(tmp.path("log_a.tmp")), 1, records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].count, 1);
    ASSERT_EQ(records[0].pairs.size(), 1u);
    // The logged rho is the squared norm of the untouched residual: 16 for the target 4, and 0 for
    // the target 0.
    EXPECT_EQ(records[0].pairs[0].second, c.target * c.target);
    const auto restart = doublesOf(readFile(tmp.path("app_tmp")));
    ASSERT_EQ(restart.size(), 9u);
    for (double v : restart) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(restart[0], 1.0);
    EXPECT_EQ(doublesOf(readFile(tmp.path("lssvm_ta.out"))), (std::vector<double>{0.0, 0.0}));
  }
}

TEST(EstimatorTraining, ATrainingThatOverflowsWritesNoRestartOrCoefficientFile) {
  EstimatorSet set = sixPoints();
  // The largest magnitude becomes 2e200, whose square 4e400 is beyond the double range of about
  // 1.8e308. Output 0 stays in range, so the test also shows that one overflowing output is enough
  // to withhold the results of both.
  for (double& v : set.y[1]) v *= 1e200;  // the squared norm of the targets overflows
  TempDir tmp;
  set.write(tmp);
  // A coefficient file from before must come through a failed training unchanged, so its text is
  // checked again at the end.
  writeFile(tmp.path("lssvm_ta.out"), "an earlier model");
  const RunResult r = run("train_estimator", {tmp.dir(), "RBF", "M"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ERROR numbers overflowed during training : " + tmp.path("lssvm_ax.in") + " !\n");
  EXPECT_EQ(r.out.compare(0, banner(false).size(), banner(false)), 0);
  EXPECT_EQ(r.out.find("Completed!"), std::string::npos);
  int status = 0;
  EXPECT_EQ(runMerged("train_estimator", {tmp.dir(), "RBF"}, status), r.out + r.err);
  EXPECT_FALSE(fileExists(tmp.path("app_tmp")));
  EXPECT_EQ(readFile(tmp.path("lssvm_ta.out")), "an earlier model");
  std::vector<LogRecord> records;
  ASSERT_TRUE(parseLog(readFile(tmp.path("log_a.tmp")), 2, records));
  ASSERT_EQ(records.size(), 1u);
  // The log is the exception to writing nothing: both iterations are still recorded.
  EXPECT_EQ(records[0].count, 2);
}

// Overwrites one double of a file in place; index counts doubles, not bytes, and must lie within
// the file. The length stays the same, so a patched restart file gets past the length check and
// reaches the checks on its values.
void patchDouble(const std::string& path, std::size_t index, double value) {
  std::string bytes = readFile(path);
  std::memcpy(&bytes[8 * index], &value, 8);
  writeFile(path, bytes);
}

TEST(EstimatorTraining, AnUnusableRestartFileIsRefusedBeforeAnyFileIsWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> damage;
    // The open failure has a wording of its own, without the leading "ERROR", so it cannot be
    // built from a message like the others.
    const char* message;  // empty: the open failure
  };
  // Each case damages a valid file in one way. The NaN goes to index 1 + 2 * 2 * 7 = 29: after the
  // count come X and P with 14 doubles each, so 29 is the first entry of R.
  const std::vector<Case> cases = {
      {"missing", [](const TempDir& t) { std::remove(t.path("app_tmp").c_str()); }, ""},
      {"short",
       [](const TempDir& t) {
         const std::string b = readFile(t.path("app_tmp"));
         writeFile(t.path("app_tmp"), b.substr(0, b.size() - 1));
       },
       "wrong length for this training set"},
      {"count too large", [](const TempDir& t) { patchDouble(t.path("app_tmp"), 0, 4294967296.0); },
       "bad iteration count"},
      {"NaN residual",
       [nan](const TempDir& t) { patchDouble(t.path("app_tmp"), 1 + 2 * 2 * 7, nan); },
       "value not finite"},
  };
  for (const char* program : {"train_estimator_more", "train_estimator_from_guess"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + ": " + c.what);
      const EstimatorSet set = sixPoints();
      TempDir tmp;
      set.write(tmp);
      // A complete training first, so that the restart file is valid and the damage done next is
      // the sole reason for the refusal.
      ASSERT_EQ(run("train_estimator", {tmp.dir(), "RBF"}).status, 0);
      c.damage(tmp);
      // Taken after the damage and before the run, so the comparison shows that even the log of
      // the earlier training is left as it was.
      const auto before = tmp.files();
      const RunResult r = run(program, {tmp.dir(), "RBF", "M"});
      const std::string path = tmp.path("app_tmp");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, banner(false));
      EXPECT_EQ(r.err, std::string(c.message).empty()
                           ? "Error opening input file : " + path + " !\n"
                           : "ERROR " + std::string(c.message) + " : " + path + " !\n");
      EXPECT_TRUE(tmp.files() == before);
      int status = 0;
      EXPECT_EQ(runMerged(program, {tmp.dir(), "RBF"}, status), banner(false) + r.err);
    }
  }
}

TEST(EstimatorTraining, FilesThatCannotBeWrittenAreReportedWithTheReferenceRunOtherwiseUnchanged) {
  const EstimatorSet set = sixPoints();
  TempDir refDir;
  set.write(refDir);
  const RunResult ref = run("train_estimator", {refDir.dir(), "RBF"});
  ASSERT_EQ(ref.status, 0);
  const std::string b = banner(false);
  struct Case {
    const char* blocked;  // a directory in the way
    int status;
  };
  // Losing the coefficients or the restart file makes the run fail with status 1, while a missing
  // log is merely reported and the status stays 0.
  for (const Case c : {Case{"lssvm_ta.out", 1}, Case{"app_tmp", 1}, Case{"log_a.tmp", 0}}) {
    SCOPED_TRACE(c.blocked);
    TempDir tmp;
    set.write(tmp);
    // A directory under the file's name makes opening that name for writing fail, and it does so
    // even for a privileged user, unlike removed permissions.
    mkdir(tmp.path(c.blocked).c_str(), 0755);
    const RunResult r = run("train_estimator", {tmp.dir(), "RBF"});
    EXPECT_EQ(r.status, c.status);
    const std::string name = c.blocked;
    int status = 0;
    const std::string merged = runMerged("train_estimator", {tmp.dir(), "RBF"}, status);
    if (name == "lssvm_ta.out") {
      EXPECT_EQ(r.err, "Error opening output file!");
      EXPECT_EQ(r.out, ref.out);
      EXPECT_EQ(merged, ref.out + r.err);
    } else if (name == "app_tmp") {
      // Reported when the solve ends, before the results are taken.
      EXPECT_EQ(r.err, "ERROR opening file " + tmp.path("app_tmp") + " !\n");
      EXPECT_EQ(r.out, ref.out);
      // The restart error falls between the last table output and the closing text, so the
      // reference console is cut just before the line breaks that precede "Completed!".
      const std::size_t tail = ref.out.size() - completedTail(set.m()).size();
      EXPECT_EQ(merged, ref.out.substr(0, tail) + r.err + ref.out.substr(tail));
    } else {
      // The solver reports the log when it is built, before its table.
      EXPECT_EQ(r.err, "Error opening logfile : " + tmp.path("log_a.tmp") + " !\n");
      // The log failure shows up on both streams: a short notice on the console right after the
      // banner, and the path on the error stream after it.
      EXPECT_EQ(r.out, b + "Error resetting logfile.\n" + ref.out.substr(b.size()));
      EXPECT_EQ(merged, b + "Error resetting logfile.\n" + r.err + ref.out.substr(b.size()));
    }
    // The other two files must still be written and match the reference, even when the status is
    // 1. The blocked name is removed from the expectation because the directory listing does not
    // report the directory in its place.
    auto expected = refDir.files();
    expected.erase(name);
    EXPECT_TRUE(tmp.files() == expected);
  }
}

}  // namespace
