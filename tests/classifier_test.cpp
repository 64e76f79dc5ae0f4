// Classifier training end to end: train_classifier, train_classifier_more,
// train_classifier_from_guess and classify_points on small sets, their
// console, iteration log, restart files, coefficient and label files, the
// solution against a dense solve, and every refusal of training.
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

// Each test fills a ClassifierSet, has write() put its three input files into a TempDir, runs the
// real programs there and compares exit status, console text and the files left behind. The
// directory is the shared state: a training leaves restart files that the resuming and guess
// programs then load, and a coefficient file that classification uses, so the order of runs
// matters. runSequence drives that chain and keeps a snapshot per step. The refusal tests first
// damage the inputs, or block an output name with a directory. They also run the program with both
// streams merged, which shows where an error falls between the lines of normal output.
struct ClassifierSet {
  Points x;
  std::vector<std::vector<double>> y;  // y[t][i]: column t of point i
  double sigma = 1.2;
  int flag = 0;
  // One entry shared by the whole set when flag is 0, one entry per point when flag is 1. write()
  // stores the list as it stands, so its length has to suit the flag.
  std::vector<double> gammas{5.0};
  // With eps and deltaStop both at zero, the tests on kPoints count on training to reach maxIter,
  // which makes the expected iteration counts exact.
  double eps = 0.0;
  double deltaStop = 0.0;
  int maxIter = 3;

  int n() const { return static_cast<int>(x.size()); }
  // Counts columns, not labels: an empty y gives 0 outputs, while y = {{}} gives one output with
  // no targets. Two tests below depend on that difference.
  int m() const { return static_cast<int>(y.size()); }
  void write(const TempDir& tmp) const {
    writeFile(tmp.path("lssvm_cx.in"), samplesFile(x));
    writeFile(tmp.path("lssvm_cy.in"), targetsFile(y));
    writeFile(tmp.path("lssvm_cpar.in"), paramsFile(sigma, flag, gammas, eps, deltaStop, maxIter));
  }
  // The index matters only when flag is 1; otherwise point i takes the single shared value.
  double gamma(int i) const { return flag == 1 ? gammas[static_cast<std::size_t>(i)] : gammas[0]; }
};

// Eight points, so n = 8 is also the ceiling that training puts on maxIter. The sizes expected
// below follow from it, such as 6 * 8 + 5 = 53 doubles in a restart file.
const Points kPoints = {{0.1, 0.9},   {0.8, 0.2}, {-0.5, 0.4},  {0.3, -0.7},
                        {-0.9, -0.1}, {0.6, 0.6}, {-0.2, -0.8}, {0.95, -0.35}};

// The columns each hold four +1 and four -1 in different patterns. The other settings keep the
// struct's defaults, and callers change them on the returned copy.
ClassifierSet threeColumns() {
  ClassifierSet s;
  s.x = kPoints;
  s.y = {{1, 1, -1, -1, -1, 1, -1, 1}, {1, -1, 1, -1, 1, 1, -1, -1}, {-1, 1, 1, -1, -1, 1, 1, -1}};
  return s;
}

// 100 * (t + 1) / 3 at six significant digits, which is why the last line reads 100 with no
// decimals.
const char* const kProgress3[] = {"33.3333% completed!\n\n", "66.6667% completed!\n\n",
                                  "100% completed!\n\n"};

// The console of a training after the banner, cut into one piece per column,
// each ending with its progress line. Returns false when the progress lines
// are not there in order or text follows the last one.
bool splitColumns(const std::string& out, const std::vector<std::string>& progress,
                  std::vector<std::string>& columns) {
  columns.clear();
  const std::string b = banner(true);
  if (out.compare(0, b.size(), b) != 0) return false;
  std::size_t p = b.size();
  for (const std::string& line : progress) {
    // The search starts where the previous piece ended, so a progress line that comes too early is
    // not found and the split fails.
    const std::size_t at = out.find(line, p);
    if (at == std::string::npos) return false;
    // The piece runs from the end of the previous one through this progress line, so any stray
    // text between two columns lands in a piece and can be checked there.
    columns.push_back(out.substr(p, at + line.size() - p));
    p = at + line.size();
  }
  // With an empty progress list this is true only if the output is the banner alone.
  return p == out.size();
}

// An empty result turns into NaN, which compares unequal to any count, so the caller's EXPECT_EQ
// fails instead of reading past the end.
double firstDouble(const std::string& bytes) {
  const auto v = doublesOf(bytes);
  return v.empty() ? std::nan("") : v[0];
}

std::string restartName(int t) {
  return "cl_tmp" + std::to_string(t);
}

struct Step {
  RunResult result;
  // Kept by value because the next program in the same directory overwrites these files.
  std::map<std::string, std::string> files;  // the directory after the run
};

// Checks the console and the files of one classifier training run.
void expectTrainingRun(const Step& step, const ClassifierSet& set, int firstIteration,
                       int iterations, int savedCount, bool adjusting) {
  SCOPED_TRACE("first iteration " + std::to_string(firstIteration));
  const RunResult& r = step.result;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> columns;
  // The two pointers select the vector's iterator-range constructor, which copies the three
  // strings. A failed ASSERT here leaves only this helper; the calling test goes on to its next
  // step.
  ASSERT_TRUE(splitColumns(r.out, {kProgress3, kProgress3 + 3}, columns)) << r.out;
  for (const std::string& column : columns) {
    // The adjusting line is expected only when maxIter had to be lowered, and then ahead of the
    // table title of each column.
    const std::string start = (adjusting ? adjustingLine(set.n()) : "") + tableTitleLine();
    EXPECT_EQ(column.compare(0, start.size(), start), 0) << column;
    // A second title would mean that another solver's table had slipped into this column's piece.
    EXPECT_EQ(countOf(column, tableTitleLine()), 1u);
    EXPECT_EQ(iterationNumbers(column), range(firstIteration, iterations)) << column;
  }
  ASSERT_TRUE(step.files.count("log_c.tmp"));
  const std::string& log = step.files.at("log_c.tmp");
  std::vector<LogRecord> records;
  // The 2 is the number of right-hand sides solved together for a column: its targets and a vector
  // of ones.
  ASSERT_TRUE(parseLog(log, 2, records));
  ASSERT_EQ(records.size(), 3u);
  for (const LogRecord& rec : records) EXPECT_EQ(rec.count, iterations);
  // A record is a 4-byte count plus two doubles per iteration and right-hand side. Three
  // iterations give 4 + 16 * 3 * 2 = 100 bytes, so 300 for the three columns.
  EXPECT_EQ(log.size(), 3u * (4 + 16 * static_cast<std::size_t>(iterations) * 2));
  for (int t = 0; t < 3; ++t) {
    ASSERT_TRUE(step.files.count(restartName(t)));
    const std::string& restart = step.files.at(restartName(t));
    EXPECT_EQ(restart.size(), 8u * (6 * static_cast<std::size_t>(set.n()) + 5));
    // The first double is the running iteration total, which differs from this run's own count
    // after a resume: 6 saved while the log shows 3.
    EXPECT_EQ(firstDouble(restart), savedCount);
  }
  ASSERT_TRUE(step.files.count("lssvm_tc.out"));
  EXPECT_EQ(step.files.at("lssvm_tc.out").size(), 8u * 3 * (set.n() + 1));
}

// train_classifier, train_classifier_more, train_classifier_from_guess and
// classify_points, one after the other in one directory.
std::vector<Step> runSequence(const TempDir& tmp, const ClassifierSet& set,
                              const Points& toClassify, const std::string& flag) {
  set.write(tmp);
  writeFile(tmp.path("lssvm_cl.in"), pointsFile(toClassify));
  std::vector<Step> steps;
  // The order is needed: the second and third programs refuse to start without the restart files
  // that the training before them leaves.
  for (const char* program :
       {"train_classifier", "train_classifier_more", "train_classifier_from_guess"}) {
    std::vector<std::string> args{tmp.dir(), "RBF"};
    // An empty flag leaves the argument out altogether instead of passing an empty string.
    if (!flag.empty()) args.push_back(flag);
    steps.push_back({run(program, args), {}});
    // Taken after run() has returned, so the snapshot holds this program's output and not the
    // state it started from.
    steps.back().files = tmp.files();
  }
  steps.push_back({run("classify_points", {tmp.dir(), "RBF"}), {}});
  steps.back().files = tmp.files();
  return steps;
}

TEST(ClassifierTraining, FreshResumedAndInitialGuessRunsThenClassificationLeaveTheirFiles) {
  const ClassifierSet set = threeColumns();
  const Points toClassify = {{0.0, 0.0}, {0.5, 0.5}, {-0.5, -0.5}, {1.0, -1.0}, {-1.0, 1.0}};
  TempDir tmp;
  const std::vector<Step> steps = runSequence(tmp, set, toClassify, "");

  // Fresh: 3 iterations per column, numbered from 1.
  expectTrainingRun(steps[0], set, 1, 3, 3, false);
  // Resumed: the log holds only this run, iterations numbered from 4, the
  // restart files hold the running total.
  expectTrainingRun(steps[1], set, 4, 3, 6, false);
  // Initial guess from a count of 6 with maxIter 3 and n = 8: the limit is
  // lowered to 8 when loading, leaving 2 iterations numbered from 1.
  expectTrainingRun(steps[2], set, 1, 2, 2, true);

  // Classification with the coefficients that the last training left.
  const RunResult& c = steps[3].result;
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(c.out, banner(true) + " Calculating classification of 5 points . . . done! \n\n");
  const std::string labels = steps[3].files.at("lssvm_cl.out");
  // One int32 for the number of outputs, then 5 labels for each of the 3 outputs: 64 bytes.
  ASSERT_EQ(labels.size(), 4u + 4 * 5 * 3);
  const auto ints = int32sOf(labels);
  EXPECT_EQ(ints[0], 3);
  const auto coef = doublesOf(steps[2].files.at("lssvm_tc.out"));
  ASSERT_EQ(coef.size(), 3u * 9);
  int decided = 0;
  for (int r = 0; r < 3; ++r) {
    for (int s = 0; s < 5; ++s) {
      // The three bias terms come first, then eight support values per output. Output 1 therefore
      // starts from coef[1] and adds terms from coef[3 + 8] onwards.
      double value = coef[static_cast<std::size_t>(r)];
      for (int g = 0; g < set.n(); ++g)
        value += coef[3 + static_cast<std::size_t>(r * set.n() + g)] * set.y[r][g] *
                 rbf(toClassify[s], set.x[g], set.sigma);
      // So close to zero, rounding could give the program and this sum different signs, so the
      // label is not compared.
      if (std::fabs(value) < 1e-9) continue;
      ++decided;
      // Labels are stored output by output: output 1, point 2 is at 1 + 2 + 5 * 1 = 8.
      EXPECT_EQ(ints[1 + static_cast<std::size_t>(s + 5 * r)], value >= 0 ? 1 : -1)
          << "output " << r << " point " << s;
    }
  }
  // At least 11 of the 15 labels must really have been compared, so the skip above cannot empty
  // the check.
  EXPECT_GT(decided, 10);
  // Nothing else is left in the directory (no temporary files).
  std::vector<std::string> names;
  // The map iterates in key order, so the expected list has to be sorted by name as well.
  for (const auto& f : steps[3].files) names.push_back(f.first);
  EXPECT_EQ(names, (std::vector<std::string>{"cl_tmp0", "cl_tmp1", "cl_tmp2", "log_c.tmp",
                                             "lssvm_cl.in", "lssvm_cl.out", "lssvm_cpar.in",
                                             "lssvm_cx.in", "lssvm_cy.in", "lssvm_tc.out"}));
}

TEST(ClassifierTraining, TheMemoryFlagChangesNoByteOfConsoleOrFilesInAnyMode) {
  const ClassifierSet set = threeColumns();
  const Points toClassify = {{0.2, -0.3}, {-0.7, 0.7}, {0.9, 0.9}};
  TempDir plain;
  const std::vector<Step> reference = runSequence(plain, set, toClassify, "");
  // "Mfoo" shows that text after the letter is accepted and changes nothing either.
  for (const std::string flag : {"m", "M", "Mfoo"}) {
    TempDir tmp;
    const std::vector<Step> steps = runSequence(tmp, set, toClassify, flag);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("flag " + flag + " step " + std::to_string(i));
      EXPECT_EQ(steps[i].result.status, reference[i].result.status);
      EXPECT_EQ(steps[i].result.out, reference[i].result.out);
      EXPECT_EQ(steps[i].result.err, reference[i].result.err);
      // Compares names and contents of the whole snapshot at every step, so a difference in an
      // intermediate log or restart file is caught even if a later run would overwrite it.
      EXPECT_TRUE(steps[i].files == reference[i].files);
    }
  }
}

// The bordered classifier system [[0, y^T], [y, H]] [b; alfa] = [0; 1].
void expectSolvesBorderedSystem(const ClassifierSet& set, const std::string& kernel,
                                const std::vector<double>& coef) {
  const int n = set.n();
  const int m = set.m();
  ASSERT_EQ(coef.size(), static_cast<std::size_t>(m * (n + 1)));
  for (int t = 0; t < m; ++t) {
    SCOPED_TRACE("column " + std::to_string(t));
    const std::vector<double>& y = set.y[static_cast<std::size_t>(t)];
    // H is the kernel matrix with the sign y_i * y_j on each entry and 1 / gamma added on the
    // diagonal, where flag 1 gives each row its own gamma.
    Matrix H(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        H[i][j] = y[i] * y[j] * kernelOf(kernel, set.sigma, set.x[i], set.x[j]) +
                  (i == j ? 1.0 / set.gamma(i) : 0.0);
    Matrix A(static_cast<std::size_t>(n + 1), std::vector<double>(static_cast<std::size_t>(n + 1)));
    std::vector<double> rhs(static_cast<std::size_t>(n + 1), 1.0);
    // The zero belongs to the constraint y^T alfa = 0 in row 0; the rows below it keep the 1.0
    // that the vector was filled with.
    rhs[0] = 0.0;
    for (int i = 0; i < n; ++i) {
      A[0][i + 1] = A[i + 1][0] = y[i];
      for (int j = 0; j < n; ++j) A[i + 1][j + 1] = H[i][j];
    }
    const std::vector<double> exact = denseSolve(A, rhs);
    // Reorders the file's layout to match the dense solution: bias first, then this column's
    // support values. With m = 3 and n = 8, column 2 takes coef[2] and then coef[19] to coef[26].
    std::vector<double> trained{coef[static_cast<std::size_t>(t)]};
    for (int i = 0; i < n; ++i) trained.push_back(coef[static_cast<std::size_t>(m + t * n + i)]);
    const double scale = maxAbs(exact);
    EXPECT_LE(maxAbsDiff(trained, exact), 1e-8 * scale);
    // The trained coefficients satisfy both block rows themselves.
    const double b = trained[0];
    double yTalfa = 0.0, sumAbs = 0.0;
    for (int i = 0; i < n; ++i) {
      yTalfa += y[i] * trained[i + 1];
      sumAbs += std::fabs(trained[i + 1]);
    }
    // The sum is near zero through cancellation, so the tolerance is taken relative to the size of
    // its terms.
    EXPECT_LE(std::fabs(yTalfa), 1e-8 * sumAbs);
    for (int i = 0; i < n; ++i) {
      double row = y[i] * b;
      for (int j = 0; j < n; ++j) row += H[i][j] * trained[j + 1];
      EXPECT_NEAR(row, 1.0, 1e-8) << "row " << i;
    }
  }
}

TEST(ClassifierTraining, ConvergedTrainingSolvesTheBorderedSystemOfEveryColumn) {
  // Covers three kernels, with shared and with per-point gammas; the per-point lists have eight
  // entries because the set has eight points.
  struct Case {
    const char* kernel;
    int flag;
    std::vector<double> gammas;
  };
  const Case cases[] = {
      {"RBF", 0, {4.0}},
      {"RBF", 1, {1.0, 2.0, 0.5, 4.0, 3.0, 1.5, 0.75, 2.5}},
      {"2", 0, {2.0}},
      {"3", 1, {2.0, 1.0, 4.0, 0.5, 1.0, 3.0, 2.0, 1.25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " flag " + std::to_string(c.flag));
    ClassifierSet set = threeColumns();
    set.flag = c.flag;
    set.gammas = c.gammas;
    // Tight enough for the runs to get within the 1e-8 tolerance of the dense solve. In exact
    // arithmetic, conjugate gradients need at most n = 8 iterations.
    set.eps = 1e-15;
    set.deltaStop = 0.0;
    set.maxIter = 100;  // lowered to n = 8
    TempDir tmp;
    set.write(tmp);
    const RunResult r = run("train_classifier", {tmp.dir(), c.kernel});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The limit is lowered once per column, hence three lines.
    EXPECT_EQ(countOf(r.out, adjustingLine(8)), 3u);
    expectSolvesBorderedSystem(set, c.kernel, doublesOf(readFile(tmp.path("lssvm_tc.out"))));

    // A new start from the converged solution stays on it.
    const RunResult g = run("train_classifier_from_guess", {tmp.dir(), c.kernel, "M"});
    ASSERT_EQ(g.status, 0) << g.err;
    // The second run rewrote the same file, so it has to be read again to check the new
    // coefficients.
    expectSolvesBorderedSystem(set, c.kernel, doublesOf(readFile(tmp.path("lssvm_tc.out"))));
  }
}

TEST(ClassifierTraining, BiasAndSupportValuesAreFormedFromBothSolutionsInAFixedOrder) {
  // The coefficient file against the two CG solutions of every column, which
  // the column's restart file holds after the count: eta (targets), then nu
  // (ones). s = y.eta and etaD2 = 1.eta are summed in index order, b = etaD2 / s
  // and alfa_k = nu_k - (etaD2 * eta_k) / s: product, quotient, difference.
  // After two iterations two support values of this set differ from
  // nu_k - b * eta_k.
  ClassifierSet set = threeColumns();
  // Stopping short of convergence is enough here: the test is about how the coefficients are
  // formed from the two solutions, not about how exact those are.
  set.maxIter = 2;
  TempDir tmp;
  set.write(tmp);
  const RunResult r = run("train_classifier", {tmp.dir(), "RBF"});
  ASSERT_EQ(r.status, 0) << r.err;
  const int n = set.n();
  std::vector<double> bias, alfa;
  int otherBits = 0;  // support values that nu - b * eta would change
  for (int t = 0; t < set.m(); ++t) {
    const std::vector<double> state = doublesOf(readFile(tmp.path(restartName(t))));
    ASSERT_EQ(state.size(), static_cast<std::size_t>(6 * n + 5));
    // Skips the count at index 0: eta fills indexes 1 to 8 and nu 9 to 16.
    const double* eta = state.data() + 1;
    const double* nu = eta + n;
    const std::vector<double>& y = set.y[static_cast<std::size_t>(t)];
    double s = 0.0, etaD2 = 0.0;
    for (int k = 0; k < n; ++k) {
      const double term = y[k] * eta[k];
      // Floating-point addition is not associative, so summing in another order could change the
      // last bits and break the byte comparison at the end.
      s = term + s;
      etaD2 = eta[k] + etaD2;
    }
    const double b = etaD2 / s;
    bias.push_back(b);
    for (int k = 0; k < n; ++k) {
      const double product = etaD2 * eta[k];
      const double quotient = product / s;
      alfa.push_back(nu[k] - quotient);
      const double byBias = b * eta[k];
      // Compared exactly on purpose: a difference in the last bit is what tells the two formulas
      // apart.
      if (nu[k] - byBias != alfa.back()) ++otherBits;
    }
  }
  // Without at least one such value the byte comparison would also pass for nu - b * eta and prove
  // nothing about the order of operations.
  ASSERT_GT(otherBits, 0) << "the set does not tell the two forms apart";
  // All biases come first, then the support values column by column.
  EXPECT_EQ(readFile(tmp.path("lssvm_tc.out")), Bytes().f64s(bias).f64s(alfa).str());
}

TEST(ClassifierTraining, SevenColumnsReportTheirProgressInSevenths) {
  ClassifierSet set;
  set.x = {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}};
  for (int t = 0; t < 7; ++t) {
    std::vector<double> col;
    // Four consecutive values of i + t contain one or two multiples of 3, so each column has both
    // labels. For t = 0 it is +1, -1, -1, +1.
    for (int i = 0; i < 4; ++i) col.push_back(((i + t) % 3 == 0) ? 1.0 : -1.0);
    set.y.push_back(col);
  }
  set.maxIter = 2;
  TempDir tmp;
  set.write(tmp);
  const RunResult r = run("train_classifier", {tmp.dir(), "RBF"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> columns;
  EXPECT_TRUE(
      splitColumns(r.out,
                   {"14.2857% completed!\n\n", "28.5714% completed!\n\n", "42.8571% completed!\n\n",
                    "57.1429% completed!\n\n", "71.4286% completed!\n\n", "85.7143% completed!\n\n",
                    "100% completed!\n\n"},
                   columns))
      << r.out;
  std::vector<LogRecord> records;
  ASSERT_TRUE(parseLog(readFile(tmp.path("log_c.tmp")), 2, records));
  EXPECT_EQ(records.size(), 7u);
  for (int t = 0; t < 7; ++t)
    EXPECT_EQ(readFile(tmp.path(restartName(t))).size(), 8u * (6 * 4 + 5)) << t;
  // Seven biases and 7 * 4 support values make 35 doubles.
  EXPECT_EQ(readFile(tmp.path("lssvm_tc.out")).size(), 8u * 7 * 5);
}

// y stays empty while x has points, so there is no column to solve and no progress line to print.
TEST(ClassifierTraining, NoOutputColumnsGivesTheBannerAnEmptyLogAndAnEmptyCoefficientFile) {
  ClassifierSet set;
  set.x = kPoints;
  TempDir tmp;
  set.write(tmp);
  const RunResult r = run("train_classifier", {tmp.dir(), "RBF", "M"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, banner(true));
  const auto files = tmp.files();
  ASSERT_TRUE(files.count("log_c.tmp"));
  EXPECT_EQ(files.at("log_c.tmp"), "");
  ASSERT_TRUE(files.count("lssvm_tc.out"));
  EXPECT_EQ(files.at("lssvm_tc.out"), "");
  EXPECT_EQ(files.size(), 5u);  // the three inputs, the log and the coefficient file
}

TEST(ClassifierTraining, NoTrainingPointsIsRefusedAfterTheBannerWithNothingWritten) {
  for (const char* program :
       {"train_classifier", "train_classifier_more", "train_classifier_from_guess"}) {
    ClassifierSet set;
    // One column without targets, so that only the points are missing and not the outputs.
    set.y = {{}};
    TempDir tmp;
    set.write(tmp);
    const auto before = tmp.files();
    const RunResult r = run(program, {tmp.dir(), "RBF"});
    EXPECT_EQ(r.status, 1) << program;
    EXPECT_EQ(r.out, banner(true)) << program;
    // The two resuming programs also find no restart files here, yet they report the points, so
    // that check comes first.
    EXPECT_EQ(r.err, "ERROR no training points : " + tmp.path("lssvm_cx.in") + " !\n") << program;
    EXPECT_TRUE(tmp.files() == before) << program;
  }
}

// A directory with the files of a finished three-column training.
void trainedDirectory(const TempDir& tmp, const ClassifierSet& set) {
  set.write(tmp);
  const RunResult r = run("train_classifier", {tmp.dir(), "RBF"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Overwrites one double in place, in the machine's own byte order. The file length stays the same,
// so the damaged value gets past the length check. The file must already hold more than index
// doubles.
void patchDouble(const std::string& path, std::size_t index, double value) {
  std::string bytes = readFile(path);
  std::memcpy(&bytes[8 * index], &value, 8);
  writeFile(path, bytes);
}

TEST(ClassifierTraining, AnUnusableRestartFileIsRefusedBeforeAnyFileIsWritten) {
  const ClassifierSet set = threeColumns();
  const std::size_t last = 6 * 8 + 4;  // index of the last double of a restart file
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> damage;
    int column;           // the file that the message names
    const char* message;  // "ERROR <message> : P !\n", or the open failure when empty
  };
  // Each entry damages a freshly trained directory. Combined faults fix the order of the checks:
  // length before count within a file, and a lower column before a higher one. The count
  // 2147483647 is the largest 32-bit int, so even one more iteration would not fit.
  const std::vector<Case> cases = {
      {"missing", [](const TempDir& t) { std::remove(t.path("cl_tmp1").c_str()); }, 1, ""},
      {"a directory",
       [](const TempDir& t) {
         // mkdir fails on a name that exists, so the file has to go first.
         std::remove(t.path("cl_tmp0").c_str());
         mkdir(t.path("cl_tmp0").c_str(), 0755);
       },
       0, ""},
      {"short",
       [](const TempDir& t) {
         const std::string b = readFile(t.path("cl_tmp2"));
         writeFile(t.path("cl_tmp2"), b.substr(0, b.size() - 8));
       },
       2, "wrong length for this training set"},
      {"long",
       [](const TempDir& t) { writeFile(t.path("cl_tmp2"), readFile(t.path("cl_tmp2")) + "x"); }, 2,
       "wrong length for this training set"},
      {"long with a bad count",
       [](const TempDir& t) {
         // Both faults are in the same file, and only the length may be reported.
         patchDouble(t.path("cl_tmp2"), 0, -1.0);
         writeFile(t.path("cl_tmp2"), readFile(t.path("cl_tmp2")) + "x");
       },
       2, "wrong length for this training set"},
      {"negative count", [](const TempDir& t) { patchDouble(t.path("cl_tmp2"), 0, -1.0); }, 2,
       "bad iteration count"},
      {"count too large", [](const TempDir& t) { patchDouble(t.path("cl_tmp2"), 0, 2147483647.0); },
       2, "bad iteration count"},
      {"count NaN", [nan](const TempDir& t) { patchDouble(t.path("cl_tmp2"), 0, nan); }, 2,
       "bad iteration count"},
      {"count infinite", [inf](const TempDir& t) { patchDouble(t.path("cl_tmp2"), 0, inf); }, 2,
       "bad iteration count"},
      {"NaN solution", [nan](const TempDir& t) { patchDouble(t.path("cl_tmp2"), 1, nan); }, 2,
       "value not finite"},
      {"infinite previous cost",
       [inf, last](const TempDir& t) { patchDouble(t.path("cl_tmp2"), last, -inf); }, 2,
       "value not finite"},
      {"first column wins",
       [nan](const TempDir& t) {
         // Index 3 lies in the first solution. Column 0's bad value must be reported although
         // column 2's file is missing altogether.
         patchDouble(t.path("cl_tmp0"), 3, nan);
         std::remove(t.path("cl_tmp2").c_str());
       },
       0, "value not finite"},
  };
  for (const char* program : {"train_classifier_more", "train_classifier_from_guess"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + ": " + c.what);
      TempDir tmp;
      trainedDirectory(tmp, set);
      c.damage(tmp);
      // Taken after the damage, so the comparison shows only what the refused program changed.
      const auto before = tmp.files();
      const RunResult r = run(program, {tmp.dir(), "RBF"});
      const std::string path = tmp.path(restartName(c.column));
      const std::string expected = std::string(c.message).empty()
                                       ? "Error opening input file : " + path + " !\n"
                                       : "ERROR " + std::string(c.message) + " : " + path + " !\n";
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, banner(true));
      EXPECT_EQ(r.err, expected);
      EXPECT_TRUE(tmp.files() == before);  // log not reset, nothing written
      int status = 0;
      // The directory is unchanged by the first refusal, so a second run must repeat it. The
      // merged stream shows that the banner is out before the error.
      EXPECT_EQ(runMerged(program, {tmp.dir(), "RBF"}, status), banner(true) + expected);
      EXPECT_EQ(status, 1);
    }
  }
}

TEST(ClassifierTraining, AColumnOfZeroTargetsIsRefusedAndTheEarlierCoefficientFileKept) {
  ClassifierSet set = threeColumns();
  // With a zero right-hand side eta stays zero, so s = y.eta is 0 and the bias etaD2 / s cannot be
  // formed.
  set.y[1] = std::vector<double>(8, 0.0);
  TempDir tmp;
  set.write(tmp);
  // Placeholder content that is no valid model; finding it intact later proves that the refused
  // run did not replace it.
  writeFile(tmp.path("lssvm_tc.out"), "an earlier model");
  const RunResult r = run("train_classifier", {tmp.dir(), "RBF"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR column 1 gives s = 0 : " + tmp.path("lssvm_cy.in") + " !\n");
  // Column 0 completes; column 1 runs, its zero right-hand side cannot step,
  // and nothing is printed after the refusal.
  EXPECT_EQ(countOf(r.out, kProgress3[0]), 1u);
  EXPECT_EQ(r.out.find("66.6667"), std::string::npos);
  EXPECT_EQ(r.out.find("100%"), std::string::npos);
  // Everything after column 0's progress line belongs to column 1.
  const std::size_t second = r.out.find(kProgress3[0]) + std::string(kProgress3[0]).size();
  const std::string column1 = r.out.substr(second);
  EXPECT_EQ(countOf(column1, noProgressLine(1)), 1u) << column1;
  EXPECT_EQ(column1.substr(column1.size() - 2), "\n\n");
  // The refusal is the last thing written.
  int status = 0;
  EXPECT_EQ(runMerged("train_classifier", {tmp.dir(), "RBF"}, status), r.out + r.err);
  EXPECT_EQ(readFile(tmp.path("lssvm_tc.out")), "an earlier model");
  // Training stopped at column 1, so column 2 never got as far as its restart file.
  EXPECT_FALSE(fileExists(tmp.path("cl_tmp2")));
  EXPECT_FALSE(fileExists(tmp.path("lssvm_tc.out.part")));
  // Both solvers that ran completed their log records.
  std::vector<LogRecord> records;
  ASSERT_TRUE(parseLog(readFile(tmp.path("log_c.tmp")), 2, records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].count, 3);
  EXPECT_GE(records[1].count, 1);
  // The zero right-hand side stayed at zero, with no NaN anywhere.
  const auto restart = doublesOf(readFile(tmp.path("cl_tmp1")));
  ASSERT_EQ(restart.size(), 6u * 8 + 5);
  for (double v : restart) EXPECT_TRUE(std::isfinite(v));
  // Indexes 1 to 8 are the solution for the targets. The restart file exists because it is written
  // before s is checked.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(restart[1 + static_cast<std::size_t>(i)], 0.0);
}

TEST(ClassifierTraining, AColumnThatOverflowsIsRefusedWithoutItsRestartOrCoefficientFile) {
  ClassifierSet set = threeColumns();
  // 1e200 * 1e200 is 1e400, beyond the largest double of about 1.8e308, so entries become
  // infinite. Only column 1 is scaled, so column 0 still trains normally.
  for (double& v : set.y[1]) v *= 1e200;  // y_i * y_j overflows in the system matrix
  TempDir tmp;
  set.write(tmp);
  writeFile(tmp.path("lssvm_tc.out"), "an earlier model");
  const RunResult r = run("train_classifier", {tmp.dir(), "RBF"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ERROR numbers overflowed during training : " + tmp.path("lssvm_cx.in") + " !\n");
  EXPECT_EQ(r.out.compare(0, banner(true).size(), banner(true)), 0);
  EXPECT_EQ(countOf(r.out, kProgress3[0]), 1u);
  EXPECT_EQ(r.out.find("66.6667"), std::string::npos);
  int status = 0;
  EXPECT_EQ(runMerged("train_classifier", {tmp.dir(), "RBF"}, status), r.out + r.err);
  EXPECT_TRUE(fileExists(tmp.path("cl_tmp0")));
  // Unlike the zero-target column, an overflowing one leaves no restart file, so no later run can
  // resume from its values.
  EXPECT_FALSE(fileExists(tmp.path("cl_tmp1")));
  EXPECT_FALSE(fileExists(tmp.path("cl_tmp2")));
  EXPECT_EQ(readFile(tmp.path("lssvm_tc.out")), "an earlier model");
  std::vector<LogRecord> records;
  ASSERT_TRUE(parseLog(readFile(tmp.path("log_c.tmp")), 2, records));
  ASSERT_EQ(records.size(), 2u);
  // The overflow is reported only after the solve: all three iterations still ran and completed
  // the log record.
  EXPECT_EQ(records[1].count, 3);
}

// A reference run in a clean directory for the write-failure cases.
struct Reference {
  // Owned here, so the reference files stay on disk for comparison until the test ends.
  TempDir tmp;
  RunResult result;
  // gtest's ASSERT macros cannot be used in a constructor, so the tests check result.status
  // themselves before relying on the files.
  explicit Reference(const ClassifierSet& set) {
    set.write(tmp);
    result = run("train_classifier", {tmp.dir(), "RBF"});
  }
};

// Also false when the path does not exist or cannot be read by stat.
bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(ClassifierTraining, ACoefficientFileThatCannotBeCreatedEndsTheRunWithStatusOne) {
  const ClassifierSet set = threeColumns();
  const Reference ref(set);
  ASSERT_EQ(ref.result.status, 0);
  TempDir tmp;
  set.write(tmp);
  // A directory under the output's name makes creating the file fail whatever the user's
  // permissions are.
  mkdir(tmp.path("lssvm_tc.out").c_str(), 0755);
  const RunResult r = run("train_classifier", {tmp.dir(), "RBF"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error opening output file!");
  // The console matches a successful run in full, so the failure comes only after all the columns
  // are trained.
  EXPECT_EQ(r.out, ref.result.out);
  EXPECT_TRUE(isDirectory(tmp.path("lssvm_tc.out")));
  int status = 0;
  EXPECT_EQ(runMerged("train_classifier", {tmp.dir(), "RBF"}, status), r.out + r.err);
  auto expected = ref.tmp.files();
  // The directory takes this name in tmp, so the model is dropped from the expected files. A
  // leftover partial file would still break the comparison.
  expected.erase("lssvm_tc.out");
  EXPECT_TRUE(tmp.files() == expected);
}

TEST(ClassifierTraining, ARestartFileThatCannotBeWrittenStillGivesTheCoefficientFile) {
  const ClassifierSet set = threeColumns();
  const Reference ref(set);
  ASSERT_EQ(ref.result.status, 0);
  TempDir tmp;
  set.write(tmp);
  mkdir(tmp.path("cl_tmp1").c_str(), 0755);
  const RunResult r = run("train_classifier", {tmp.dir(), "RBF"});
  // Training goes on to the end, but the lost restart file still shows in the exit status.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR opening file " + tmp.path("cl_tmp1") + " !\n");
  EXPECT_EQ(r.out, ref.result.out);
  EXPECT_TRUE(isDirectory(tmp.path("cl_tmp1")));
  // The message follows column 1's table, before its progress line.
  const std::size_t at = ref.result.out.find(kProgress3[1]);
  int status = 0;
  // The reference output is split just before column 1's progress line and the error put in
  // between.
  EXPECT_EQ(runMerged("train_classifier", {tmp.dir(), "RBF"}, status),
            ref.result.out.substr(0, at) + r.err + ref.result.out.substr(at));
  auto expected = ref.tmp.files();
  expected.erase("cl_tmp1");
  EXPECT_TRUE(tmp.files() == expected);
}

TEST(ClassifierTraining, ALogThatCannotBeResetIsReportedAndTrainingCompletes) {
  const ClassifierSet set = threeColumns();
  const Reference ref(set);
  ASSERT_EQ(ref.result.status, 0);
  TempDir tmp;
  set.write(tmp);
  mkdir(tmp.path("log_c.tmp").c_str(), 0755);
  const RunResult r = run("train_classifier", {tmp.dir(), "RBF"});
  // A log that cannot be written does not count as a failure, in contrast to a restart file.
  EXPECT_EQ(r.status, 0);
  const std::string b = banner(true);
  EXPECT_EQ(r.out, b + "Error resetting logfile.\n" + ref.result.out.substr(b.size()));
  const std::string openFailure = "Error opening logfile : " + tmp.path("log_c.tmp") + " !\n";
  EXPECT_EQ(r.err, openFailure + openFailure + openFailure);
  // Each column's solver reports the log when it is built, before its table.
  const std::string rest = ref.result.out.substr(b.size());
  std::string joined;
  std::size_t from = 0;
  // Builds the expected merged output from the reference by putting the open failure before each
  // table title. The search resumes at from, just past the title last copied.
  for (std::size_t q = rest.find(tableTitleLine()); q != std::string::npos;
       q = rest.find(tableTitleLine(), from)) {
    joined += rest.substr(from, q - from) + openFailure + tableTitleLine();
    from = q + tableTitleLine().size();
  }
  // The text after the last title, which the loop does not copy.
  joined += rest.substr(from);
  // Confirms that the rebuilt text holds one failure per column before it is used as the expected
  // value.
  EXPECT_EQ(countOf(joined, openFailure), 3u);
  int status = 0;
  EXPECT_EQ(runMerged("train_classifier", {tmp.dir(), "RBF"}, status),
            b + "Error resetting logfile.\n" + joined);
  EXPECT_EQ(status, 0);
  auto expected = ref.tmp.files();
  expected.erase("log_c.tmp");
  EXPECT_TRUE(tmp.files() == expected);
}

}  // namespace
