// The conjugate-gradient solver and its restartable form, driven through a
// small subclass whose matrix is given explicitly: solutions against a direct
// solve, the progress table byte for byte, the order of the element fetches,
// the iteration log, and saving, resuming and refusing restart files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binfile.h"
#include "cgsolvex.h"
#include "harness.h"
#include "heldoutput.h"

using harness::Bytes;
using harness::fmt;
using harness::TempDir;

namespace {

// ---------------------------------------------------------------------------
// Matrices and a direct solve

// A dense symmetric matrix of order n, row-major.
struct Matrix {
  long n = 0;
  // Must hold n * n values before the first access, because operator() computes its index without
  // a bounds check.
  std::vector<double> a;
  double operator()(long r, long c) const { return a[static_cast<std::size_t>(r * n + c)]; }
};

// The order is taken from the number of rows and the rows are appended one after another. Each row
// must therefore have as many elements as there are rows; a shorter one would shift everything
// behind it.
Matrix fromRows(const std::vector<std::vector<double>>& rows) {
  Matrix m;
  m.n = static_cast<long>(rows.size());
  for (const auto& r : rows) m.a.insert(m.a.end(), r.begin(), r.end());
  return m;
}

// Deterministic numbers in [-1, 1).
class Numbers {
 public:
  // The state depends on the seed alone, so a matrix or block can be rebuilt identically in every
  // run. The unsigned arithmetic wraps modulo 2^64, which is well defined.
  explicit Numbers(std::uint64_t seed) : _s(seed * 2862933555777941757ULL + 3037000493ULL) {}
  double next() {
    _s = _s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the upper 53 bits, an integer below 2^53 that a double holds exactly.
    // Division by 2^52 maps it to [0, 2) and the subtraction to [-1, 1); a shifted value of 2^52,
    // for instance, gives 0.
    return static_cast<double>(_s >> 11) / 4503599627370496.0 - 1.0;  // 2^52
  }

 private:
  std::uint64_t _s;
};

// M M^T / n + I: symmetric positive definite with eigenvalues between 1 and a few.
Matrix spdMatrix(long n, std::uint64_t seed) {
  Numbers rnd(seed);
  std::vector<double> m(static_cast<std::size_t>(n * n));
  for (double& x : m) x = rnd.next();
  Matrix a;
  a.n = n;
  a.a.assign(static_cast<std::size_t>(n * n), 0.0);
  for (long i = 0; i < n; ++i)
    for (long j = 0; j < n; ++j) {
      // The sums for (i, j) and (j, i) add the same products in the same order, so the matrix is
      // symmetric to the last bit. A product that reads only the upper triangle relies on that.
      double s = 0.0;
      for (long k = 0; k < n; ++k)
        s += m[static_cast<std::size_t>(i * n + k)] * m[static_cast<std::size_t>(j * n + k)];
      a.a[static_cast<std::size_t>(i * n + j)] = s / static_cast<double>(n) + (i == j ? 1.0 : 0.0);
    }
  return a;
}

// The bordered kind: 0 in the corner, ones on the border, a positive definite
// block of order `inner` inside.
Matrix borderedMatrix(long inner, std::uint64_t seed) {
  const Matrix k = spdMatrix(inner, seed);
  Matrix a;
  a.n = inner + 1;
  // Everything starts as 1, so only the corner and the inner block have to be written afterwards;
  // what they leave untouched is the border.
  a.a.assign(static_cast<std::size_t>(a.n * a.n), 1.0);
  a.a[0] = 0.0;
  for (long i = 0; i < inner; ++i)
    for (long j = 0; j < inner; ++j) a.a[static_cast<std::size_t>((i + 1) * a.n + j + 1)] = k(i, j);
  return a;
}

// Draws the numbers for a whole vector block in one sequence, vector after vector. The callers
// pass the number of vectors times the order as count, and a seed other than the matrix's, so that
// the two are unrelated.
std::vector<double> randomBlock(std::size_t count, std::uint64_t seed) {
  Numbers rnd(seed);
  std::vector<double> v(count);
  for (double& x : v) x = rnd.next();
  return v;
}

// Gaussian elimination with partial pivoting in extended precision.
std::vector<double> directSolve(const Matrix& a, const double* b) {
  const long n = a.n;
  std::vector<std::vector<long double>> m(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    for (long j = 0; j < n; ++j) m[i].push_back(a(i, j));
    // The right-hand side becomes column n of its row, so the swaps and eliminations below carry
    // it along. This is why the elimination loop runs to j <= n.
    m[i].push_back(b[i]);
  }
  for (long c = 0; c < n; ++c) {
    long p = c;
    // The row swap is needed for more than accuracy: the bordered matrices have 0 in the corner,
    // and without a swap the first elimination step would divide by it.
    for (long r = c + 1; r < n; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[p][c])) p = r;
    std::swap(m[c], m[p]);
    for (long r = c + 1; r < n; ++r) {
      const long double f = m[r][c] / m[c][c];
      for (long j = c; j <= n; ++j) m[r][j] -= f * m[c][j];
    }
  }
  std::vector<double> x(static_cast<std::size_t>(n));
  // Back substitution runs from the last unknown upwards, because row i needs every x[j] with j >
  // i. The sum stays in extended precision, while the x[j] it uses have already been rounded to
  // double.
  for (long i = n - 1; i >= 0; --i) {
    long double s = m[i][n];
    for (long j = i + 1; j < n; ++j) s -= m[i][j] * x[j];
    x[i] = static_cast<double>(s / m[i][i]);
  }
  return x;
}

// ---------------------------------------------------------------------------
// The solver under test and a captured run of it

// The console and the log file of one solver, made before it.
struct OwnOutput {
  explicit OwnOutput(const std::string& log) : ownOutput(log) {}
  ConsoleOutput ownOutput;
};

class ExplicitSolver : private OwnOutput, public CGSolverExtended {
 public:
  ExplicitSolver(const Matrix& a, int m, double* b, double eps, double deltaStop, long kMax,
                 const std::string& log, const char* restartIn, bool byRows = false)
      : OwnOutput(log),
        CGSolverExtended(m, a.n, b, eps, deltaStop, kMax, ownOutput, restartIn),
        _a(a),
        _byRows(byRows) {}

  // Every (row, column) asked for through getElementOfA, in order.
  std::vector<std::pair<long, long>> calls;

 protected:
  double getElementOfA(long row, long column) override {
    // Only this path is recorded; getRowOfA leaves the list untouched. A shorter list in a byRows
    // run therefore shows that whole segments were taken.
    calls.emplace_back(row, column);
    return _a(row, column);
  }
  // With byRows the solver may take whole row segments instead (the faster
  // product that the system classes use); it must give the same bytes.
  const double* getRowOfA(long row, long colBegin, long colEnd, double* scratch) override {
    // The segment starts at scratch[0] whatever colBegin is, so scratch needs room for colEnd -
    // colBegin values. Column 15 of a segment that begins at 15 goes to scratch[0].
    for (long c = colBegin; c < colEnd; ++c) scratch[c - colBegin] = _a(row, c);
    return scratch;
  }
  bool providesRows() const override { return _byRows; }

 private:
  const Matrix& _a;
  const bool _byRows;
};

struct Console {
  std::string out;
  std::string err;
};

// Runs f with std::cout and std::cerr going to strings.
template <class F>
Console capture(F&& f) {
  // These buffers live in this stack frame, so both streams must have their old buffers back
  // before it is left, also when f throws. Otherwise std::cout and std::cerr would go on pointing
  // at destroyed objects.
  std::ostringstream out, err;
  std::streambuf* const oldOut = std::cout.rdbuf(out.rdbuf());
  std::streambuf* const oldErr = std::cerr.rdbuf(err.rdbuf());
  try {
    f();
  } catch (...) {
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    throw;
  }
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  return {out.str(), err.str()};
}

// The input of one run. The order comes from a.n, and b must hold m * a.n values. With eps left at
// 0 the residual rule cannot stop a set, since no norm is below 0.
struct Problem {
  Matrix a;
  int m = 1;
  std::vector<double> b;  // vector block: element i of vector v at i + v * n
  double eps = 0.0;
  double deltaStop = 0.0;
  long kMax = 0;
  bool byRows = false;
};

// When refused is true, x, calls and saved still have their defaults, because they are filled only
// after solve has returned. Tests therefore look at refused before the rest.
struct Outcome {
  Console console;
  std::vector<double> x;
  std::vector<std::pair<long, long>> calls;
  bool saved = false;
  bool refused = false;
};

// Constructs, solves and destroys one solver with the console captured over
// its whole life.
Outcome runSolver(Problem& p, const std::string& log, const std::string& restartOut,
                  const char* restartIn = nullptr, bool onlyInitialGuess = false) {
  Outcome o;
  o.console = capture([&] {
    try {
      // The solver receives a pointer into p.b and a reference to p.a, so neither may be resized
      // or destroyed while s exists.
      ExplicitSolver s(p.a, p.m, p.b.data(), p.eps, p.deltaStop, p.kMax, log, restartIn, p.byRows);
      const double* x = s.solve(restartOut.c_str(), onlyInitialGuess);
      // Copied while the solver is still alive, so the outcome does not depend on how long the
      // returned pointer stays valid.
      o.x.assign(x, x + static_cast<long>(p.m) * p.a.n);
      o.calls = std::move(s.calls);
      o.saved = s.restartSaved();
    } catch (const binfile::Failure&) {
      // Turning the failure into a flag inside the captured function lets the text printed before
      // the refusal come back with the outcome. An exception of another type leaves through
      // capture, which restores the streams on its way.
      o.refused = true;
    }
  });
  return o;
}

// ---------------------------------------------------------------------------
// The expected progress table, built from hand-computed values

enum class Stop { None, Cost, Residual, NoProgress };

// One line of the table for one right-hand side; set counts from 1. deltaFi is |Fi| minus the |Fi|
// of the iteration before, with 0 before the first: costs of -6.75 and then -8.25 give 6.75 and
// then 1.5.
struct Row {
  int set;
  double fi;
  double deltaFi;
  double rho;  // squared residual norm; the table shows its root
  Stop stop = Stop::None;
};

// Holds rows only for the sets still running when the iteration begins. A set that stopped earlier
// is missing here, although the iteration log goes on repeating its last pair.
struct Iteration {
  int k;
  std::vector<Row> rows;
};

// n is the limit after lowering, not the one asked for: a limit of 5 on a system of order 3 is
// announced with 3.
std::string adjusting(long n) {
  return "Adjusting maximal number of iterations to " + std::to_string(n) + " !\n";
}

const char* const kMaxReached =
    "  *** Maximal number of iterations reached ***  Calculation stopped *** \n\n";

// kMax is the limit after any lowering. thresholds has one entry per right-hand side, eps times
// the norm of that side, and is printed with slashes between the entries.
std::string header(long kMax, double deltaStop, const std::vector<double>& thresholds) {
  std::ostringstream s;
  s << std::setw(10) << "Iteration" << std::setw(10) << "SetEq" << std::setw(17) << "Costfun"
    << std::setw(22) << "Delta costfun" << std::setw(16) << "Rho"
    << "\n";
  // std::setw affects only the next output, so these widths pad the opening brackets and not the
  // numbers behind them. shownLimit depends on the first bracket being padded to four characters.
  s << std::setw(4) << "(" << kMax << ")" << std::setw(42) << "(" << fmt(deltaStop) << ")"
    << std::setw(12) << "(";
  for (std::size_t v = 0; v < thresholds.size(); ++v) s << (v ? "/" : "") << fmt(thresholds[v]);
  s << ")\n";
  s << " =========     =====         ========         =============         ===========\n\n";
  return s.str();
}

std::string table(const std::vector<Iteration>& its, double deltaStop,
                  const std::vector<double>& thresholds) {
  std::ostringstream s;
  for (const Iteration& it : its) {
    s << std::setw(6) << it.k;
    for (std::size_t r = 0; r < it.rows.size(); ++r) {
      const Row& row = it.rows[r];
      // The iteration number stands only in front of the first row; later rows get a blank field
      // of the same width, so the set numbers stay in one column.
      if (r > 0) s << std::setw(6) << " ";
      s << std::setw(12) << row.set << std::setw(19) << fmt(row.fi) << std::setw(20)
        << fmt(row.deltaFi) << std::setw(20) << fmt(std::sqrt(row.rho)) << "\n";
      if (row.stop == Stop::None) continue;
      // row.set counts from 1 and thresholds from 0, so the residual wording for set 2 shows
      // thresholds[1]. A row carries a single reason, even where two rules hold at once.
      s << "                              Calculation stopped for set " << row.set << " : ";
      if (row.stop == Stop::Cost) s << "delta cost function < " << fmt(deltaStop) << " !\n";
      if (row.stop == Stop::Residual)
        s << "rho < eps*norm(B)=" << fmt(thresholds[static_cast<std::size_t>(row.set - 1)])
          << " !\n";
      if (row.stop == Stop::NoProgress) s << "no further progress possible !\n";
    }
    s << "\n";
  }
  return s.str();
}

// A record is a 32-bit count followed by one (Fi, rho) pair of doubles per set and iteration,
// which makes 4 + 16 * sets * iterations bytes. Two iterations of three sets take 4 + 96 = 100.
std::string logRecord(std::int32_t count, const std::vector<double>& pairs) {
  return Bytes().i32(count).f64s(pairs).str();
}

// The count is written as a double like all that follows it, so a file for m vectors of order n
// has 8 * (1 + 3 * m * n + 2 * m) bytes. For m = n = 3 that is 8 * 34 = 272.
std::string restartBytes(double count, const std::vector<double>& x, const std::vector<double>& p,
                         const std::vector<double>& r, const std::vector<double>& rho,
                         const std::vector<double>& previousFi) {
  return Bytes().f64(count).f64s(x).f64s(p).f64s(r).f64s(rho).f64s(previousFi).str();
}

// The 3 x 3 system of the hand-computed tables. Every step of conjugate
// gradients on it, with the right-hand sides below, is an exact binary fraction.
Matrix smallMatrix() {
  return fromRows({{1, -1, 1}, {-1, 2, -1}, {1, -1, 2}});
}

// Three right-hand sides that stop by different rules:
//  set 1 (1,1,0): |Fi| = 2 after iteration 1, below deltaStop 4 -> cost rule;
//  set 2 (3,0,0): iteration 1 Fi = -4.5, rho = 18; iteration 2 solves it
//                 (x = (9,3,-3), Fi = -13.5, rho = 0) -> residual rule;
//  set 3 (0,1,1): an eigenvector (eigenvalue 1), solved in iteration 1 with
//                 Fi = -1: both rules hold, the cost wording is printed.
Problem stopRulesProblem() {
  Problem p;
  p.a = smallMatrix();
  p.m = 3;
  p.b = {1, 1, 0, 3, 0, 0, 0, 1, 1};
  // The norms sqrt(2), 3 and sqrt(2) give thresholds of about 0.707, 1.5 and 0.707. Set 1 leaves
  // iteration 1 with a residual norm of sqrt(2), above its threshold, so only the cost rule can
  // stop it there.
  p.eps = 0.5;
  p.deltaStop = 4.0;
  p.kMax = 3;
  return p;
}
const std::vector<double> kStopRulesThresholds = {std::sqrt(2.0) * 0.5, 1.5, std::sqrt(2.0) * 0.5};
// Set 2 is alone in iteration 2. Its cost changes by 13.5 - 4.5 = 9, not below deltaStop 4, which
// leaves the stop to the residual of 0.
const std::vector<Iteration> kStopRulesTable = {
    {1, {{1, -2, 2, 2, Stop::Cost}, {2, -4.5, 4.5, 18}, {3, -1, 1, 0, Stop::Cost}}},
    {2, {{2, -13.5, 9, 0, Stop::Residual}}}};
// Pairs (Fi, rho) of every set in every iteration; stopped sets repeat theirs.
const std::vector<double> kStopRulesLogPairs = {-2, 2, -4.5,  18, -1, 0,  //
                                                -2, 2, -13.5, 0,  -1, 0};

// Two right-hand sides that need all three iterations:
//  (2,2,1): Fi -6.75, -8.25, -10.5; rho 4.5, 4.5, 0; solution (7,4,-1);
//  (1,1,0): Fi -2, -2.5, -3;        rho 2, 1, 0;     solution (4,2,-1).
Problem threeIterationProblem(long kMax, double eps) {
  Problem p;
  p.a = smallMatrix();
  p.m = 2;
  // The first step for (2,2,1): rho = 9, A p = (1,1,2) and p^T A p = 6 give a step length of 1.5.
  // Then x = (3,3,1.5), r = (0.5,0.5,-2), and the new rho is 0.25 + 0.25 + 4 = 4.5.
  p.b = {2, 2, 1, 1, 1, 0};
  p.eps = eps;
  p.deltaStop = 0.0;
  p.kMax = kMax;
  return p;
}
// No row has a stop reason: with eps = deltaStop = 0 the strict comparisons fail even for the
// residual of 0 in iteration 3. Such a run ends by its iteration limit.
const std::vector<Iteration> kThreeIterationTable = {{1, {{1, -6.75, 6.75, 4.5}, {2, -2, 2, 2}}},
                                                     {2, {{1, -8.25, 1.5, 4.5}, {2, -2.5, 0.5, 1}}},
                                                     {3, {{1, -10.5, 2.25, 0}, {2, -3, 0.5, 0}}}};

// count must not exceed its.size(), because the end iterator is formed without a check.
std::vector<Iteration> firstIterations(const std::vector<Iteration>& its, std::size_t count) {
  return std::vector<Iteration>(its.begin(), its.begin() + static_cast<long>(count));
}

// Takes the contents of a restart file, not its path. The count is the first double; at() throws
// if there is none.
double countOf(const std::string& restartFile) {
  return harness::doublesOf(restartFile).at(0);
}

// Sees only the first record of the log contents it is given. For a later record the caller passes
// the string from that record's first byte on.
std::int32_t logCount(const std::string& log) {
  return harness::int32sOf(log).at(0);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// Solutions

TEST(Solution, MatchesADirectSolveForPositiveDefiniteAndBorderedSystems) {
  struct Case {
    const char* name;
    Matrix a;
    std::vector<double> b;
  };
  std::vector<Case> cases;
  {
    const Matrix a = spdMatrix(20, 1);  // two blocks of the product in each direction
    cases.push_back({"positive definite", a, randomBlock(3 * 20, 2)});
  }
  {
    const Matrix a = borderedMatrix(9, 3);
    std::vector<double> b = randomBlock(3 * 10, 4);
    b[0] = 0.0;  // the function-estimation form (0, y)
    b[10] = 0.0;
    cases.push_back({"bordered", a, b});  // the third one has a non-zero first element
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Problem p;
    p.a = c.a;
    p.m = 3;
    p.b = c.b;
    // A relative threshold: a set stops once its residual norm is below 1e-14 times the norm of
    // its right-hand side.
    p.eps = 1e-14;
    p.deltaStop = 0.0;
    // In exact arithmetic conjugate gradients need at most n steps for order n, so this limit
    // allows a full solution.
    p.kMax = c.a.n;
    const Outcome o = runSolver(p, tmp.path("log"), tmp.path("restart"));
    ASSERT_FALSE(o.refused);
    EXPECT_EQ(o.console.err, "");
    for (int v = 0; v < p.m; ++v) {
      const std::vector<double> want = directSolve(p.a, p.b.data() + v * p.a.n);
      // The tolerance grows with the largest element of the direct solution but starts from 1, so
      // a solution of small numbers is not held to less than 1e-9.
      double scale = 1.0;
      for (double w : want) scale = std::max(scale, std::fabs(w));
      for (long i = 0; i < p.a.n; ++i)
        EXPECT_NEAR(o.x[static_cast<std::size_t>(i + v * p.a.n)], want[static_cast<std::size_t>(i)],
                    1e-9 * scale)
            << "vector " << v << " element " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// The progress table

TEST(ProgressTable, EachRightHandSideStopsByItsOwnRuleWithItsOwnWording) {
  TempDir tmp;
  Problem p = stopRulesProblem();
  const Outcome o = runSolver(p, tmp.path("log"), tmp.path("restart"));
  ASSERT_FALSE(o.refused);
  // All sets stop in iteration 2 of 3: no maximum-iterations message.
  EXPECT_EQ(o.console.out, header(3, 4.0, kStopRulesThresholds) +
                               table(kStopRulesTable, 4.0, kStopRulesThresholds));
  EXPECT_EQ(o.console.err, "");
  // Compared without a tolerance, since every step is an exact binary fraction. Set 1 keeps
  // (2,2,0), the point where the cost rule stopped it, and not the full solution (4,2,-1).
  EXPECT_EQ(o.x, (std::vector<double>{2, 2, 0, 9, 3, -3, 0, 1, 1}));
}

TEST(ProgressTable, IterationLimitHeaderAndMessages) {
  struct Case {
    const char* name;
    long kMax;
    double eps;
    double deltaStop;
    std::string before;  // output of construction
    // The limit as the header prints it, after lowering to n. A limit of 0 is shown as 0 although
    // one iteration runs.
    long shownLimit;
    std::vector<Iteration> iterations;
    // True where the number of iterations performed equals the limit, even if the last one stopped
    // every set. With limit 0 one iteration runs, the two numbers differ, and the message is
    // absent.
    bool maxMessage;
  };
  // With eps = 0.5 the thresholds are 1.5 and about 0.707. The residual norms before the last
  // iteration, about 2.12 for set 1 and at least 1 for set 2, stay above them, so both sets stop
  // only in iteration 3, with 0.
  std::vector<Iteration> lastStopsAll = kThreeIterationTable;
  lastStopsAll[2].rows[0].stop = Stop::Residual;
  lastStopsAll[2].rows[1].stop = Stop::Residual;
  // eps = 1 and deltaStop = 0.5: set 2's residual norm equals its threshold
  // sqrt(2) in iteration 1 and its change equals 0.5 in iteration 2; neither
  // stops it, both rules being strict.
  const std::vector<Iteration> equalToThresholds = {
      {1, {{1, -6.75, 6.75, 4.5, Stop::Residual}, {2, -2, 2, 2}}},
      {2, {{2, -2.5, 0.5, 1, Stop::Residual}}}};
  const Case cases[] = {
      {"limit equal to n", 3, 0.0, 0.0, "", 3, kThreeIterationTable, true},
      {"limit above n is lowered", 5, 0.0, 0.0, adjusting(3), 3, kThreeIterationTable, true},
      {"limit below n", 2, 0.0, 0.0, "", 2, firstIterations(kThreeIterationTable, 2), true},
      {"limit 0 runs one iteration", 0, 0.0, 0.0, "", 0, firstIterations(kThreeIterationTable, 1),
       false},
      {"the last permitted iteration stops every set", 3, 0.5, 0.0, "", 3, lastStopsAll, true},
      {"values equal to a threshold do not stop", 3, 1.0, 0.5, "", 3, equalToThresholds, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Problem p = threeIterationProblem(c.kMax, c.eps);
    p.deltaStop = c.deltaStop;
    // The norm of (2,2,1) is 3 and that of (1,1,0) is sqrt(2), hence these factors; eps = 1 makes
    // the thresholds the norms themselves.
    const std::vector<double> thresholds = {3 * c.eps, std::sqrt(2.0) * c.eps};
    const Outcome o = runSolver(p, tmp.path("log"), tmp.path("restart"));
    ASSERT_FALSE(o.refused);
    EXPECT_EQ(o.console.out, c.before + header(c.shownLimit, c.deltaStop, thresholds) +
                                 table(c.iterations, c.deltaStop, thresholds) +
                                 (c.maxMessage ? kMaxReached : ""));
    EXPECT_EQ(o.console.err, "");
    // The log counts the iterations that ran, not the limit, so the case with limit 0 must show 1
    // here.
    EXPECT_EQ(logCount(harness::readFile(tmp.path("log"))),
              static_cast<std::int32_t>(c.iterations.size()));
  }
}

// ---------------------------------------------------------------------------
// The matrix-vector product

TEST(Product, EachIterationFetchesTheUpperTriangleOnceInBlockOrder) {
  // The orders lie around the block size of 15: 14 and 15 fit into one block, 16 leaves a second
  // block of a single row, and 31 gives two full blocks and a third of one row.
  for (long n : {14L, 15L, 16L, 31L}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    // Expected order: row block, column block, row, column, blocks of 15.
    std::vector<std::tuple<long, long, long, long>> keyed;
    // Tuples compare from left to right, so sorting yields the block order. For n = 16, element
    // (0, 15) has the key (0, 1, 0, 15) and comes after (14, 14) with the key (0, 0, 14, 14),
    // although its row is smaller.
    for (long r = 0; r < n; ++r)
      for (long c = r; c < n; ++c) keyed.emplace_back(r / 15, c / 15, r, c);
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::pair<long, long>> oneIteration;
    for (const auto& k : keyed) oneIteration.emplace_back(std::get<2>(k), std::get<3>(k));

    TempDir tmp;
    Problem p;
    p.a = spdMatrix(n, static_cast<std::uint64_t>(n));
    // Two right-hand sides show that they share each fetch: a separate product for each of them
    // would double the number of calls expected below.
    p.m = 2;
    p.b = randomBlock(static_cast<std::size_t>(2 * n), 7);
    p.kMax = 2;
    const Outcome o = runSolver(p, tmp.path("log"), tmp.path("restart"));
    ASSERT_FALSE(o.refused);
    // The expected list is made for exactly two iterations, so a run that ended early has to be
    // caught first.
    ASSERT_EQ(logCount(harness::readFile(tmp.path("log"))), 2);
    EXPECT_EQ(o.calls.size(), static_cast<std::size_t>(n * (n + 1)));  // n(n+1)/2 per iteration
    EXPECT_EQ(std::count_if(o.calls.begin(), o.calls.end(),
                            [](const std::pair<long, long>& c) { return c.first > c.second; }),
              0);
    std::vector<std::pair<long, long>> expected = oneIteration;
    expected.insert(expected.end(), oneIteration.begin(), oneIteration.end());
    EXPECT_EQ(o.calls, expected);
  }
}

TEST(Product, RowByRowProductGivesTheSameBytes) {
  struct Case {
    const char* name;
    Problem problem;
    bool guess;  // start from a saved solution
  };
  std::vector<Case> cases;
  {
    Problem p;
    p.a = spdMatrix(40, 51);
    p.m = 3;
    p.b = randomBlock(120, 52);
    p.kMax = 12;
    cases.push_back({"positive definite, three blocks", p, false});
    // The same system started from a saved X, which brings the computation of the initial residual
    // into the comparison as well.
    cases.push_back({"initial guess", p, true});
  }
  {
    Problem p;
    p.a = borderedMatrix(30, 53);
    p.m = 2;
    p.b = randomBlock(62, 54);
    // Index 31 is the first element of the second vector, as the bordered system has order 30 + 1.
    // Both vectors thus have the form (0, y).
    p.b[0] = p.b[31] = 0.0;
    p.eps = 1e-14;
    p.kMax = 31;
    cases.push_back({"bordered", p, false});
  }
  {
    Problem p;
    p.a = smallMatrix();
    p.m = 2;
    // The first vector stops in iteration 1 for lack of progress while the second runs on, so the
    // two products are also compared with one set frozen.
    p.b = {0, 0, 0, 2, 2, 1};
    p.kMax = 3;
    cases.push_back({"an all-zero right-hand side", p, false});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const long n = c.problem.a.n;
    const std::size_t mn = static_cast<std::size_t>(c.problem.m * n);
    const std::vector<double> ones(static_cast<std::size_t>(c.problem.m), 1.0);
    // Written for every case with matching dimensions, though only the case with guess set passes
    // it to the solver. P, R, rho and the costs can be arbitrary, since a start from a guess uses
    // only X and the count.
    harness::writeFile(tmp.path("saved"), restartBytes(2, randomBlock(mn, 55), randomBlock(mn, 56),
                                                       randomBlock(mn, 57), ones, ones));
    const std::string saved = tmp.path("saved");
    const char* in = c.guess ? saved.c_str() : nullptr;
    Problem byElements = c.problem, byRows = c.problem;
    byRows.byRows = true;
    const Outcome e = runSolver(byElements, tmp.path("log_e"), tmp.path("out_e"), in, c.guess);
    const Outcome r = runSolver(byRows, tmp.path("log_r"), tmp.path("out_r"), in, c.guess);
    ASSERT_FALSE(e.refused || r.refused);
    EXPECT_LT(r.calls.size(), e.calls.size());  // the rows were used
    EXPECT_EQ(r.console.out, e.console.out);
    EXPECT_EQ(r.console.err, e.console.err);
    // Compared as bytes because == on doubles takes 0 and -0 as equal, and the two products have
    // to agree in the sign as well.
    EXPECT_EQ(Bytes().f64s(r.x).str(), Bytes().f64s(e.x).str());
    EXPECT_EQ(harness::readFile(tmp.path("out_r")), harness::readFile(tmp.path("out_e")));
    EXPECT_EQ(harness::readFile(tmp.path("log_r")), harness::readFile(tmp.path("log_e")));
  }
}

// ---------------------------------------------------------------------------
// The iteration log

TEST(IterationLog, OneRecordPerSolverEachWithItsOwnCount) {
  TempDir tmp;
  // All the solvers below share this path, so the expected contents hold only if each one appends
  // its record behind the earlier ones.
  const std::string log = tmp.path("log");
  Problem first = stopRulesProblem();
  ASSERT_FALSE(runSolver(first, log, tmp.path("r1")).refused);

  // A solver destroyed without solving leaves its placeholder count 0.
  Problem unsolved = threeIterationProblem(3, 0.0);
  const Console quiet = capture([&] {
    ExplicitSolver s(unsolved.a, unsolved.m, unsolved.b.data(), 0.0, 0.0, 3, log, nullptr);
  });
  // The limit 3 equals the order, so construction has no adjustment to announce, and the header
  // does not appear without a call to solve.
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  Problem third = threeIterationProblem(2, 0.0);
  ASSERT_FALSE(runSolver(third, log, tmp.path("r3")).refused);

  const std::string expected = logRecord(2, kStopRulesLogPairs) + logRecord(0, {}) +
                               logRecord(2, {-6.75, 4.5, -2, 2, -8.25, 4.5, -2.5, 1});
  EXPECT_EQ(harness::readFile(log), expected);
}

TEST(IterationLog, ALogThatCannotBeOpenedIsReportedOnceAndTheSolveGoesOn) {
  TempDir tmp;
  const std::string log = tmp.path("logdir");
  // A directory at the path makes opening it for writing fail for every user. A file without write
  // permission would not do, because root could still open it.
  ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
  Problem p = stopRulesProblem();
  const Outcome o = runSolver(p, log, tmp.path("restart"));
  ASSERT_FALSE(o.refused);
  EXPECT_EQ(o.console.err, "Error opening logfile : " + log + " !\n");
  EXPECT_EQ(o.console.out, header(3, 4.0, kStopRulesThresholds) +
                               table(kStopRulesTable, 4.0, kStopRulesThresholds));
  EXPECT_TRUE(o.saved);
  EXPECT_EQ(countOf(harness::readFile(tmp.path("restart"))), 2.0);
}

// ---------------------------------------------------------------------------
// Restart files: saving

TEST(RestartFile, HoldsTheCountThenXPRRhoAndPreviousCosts) {
  TempDir tmp;
  Problem p = stopRulesProblem();
  const Outcome o = runSolver(p, tmp.path("log"), tmp.path("restart"));
  ASSERT_FALSE(o.refused);
  EXPECT_TRUE(o.saved);
  // Set 1 froze after iteration 1: x = 2 b, r = b - A x = (1,-1,0), p = r + (rho/rho) b.
  const std::string expected =
      restartBytes(2, {2, 2, 0, 9, 3, -3, 0, 1, 1}, {2, 0, 0, 0, 0, 0, 0, 0, 0},
                   {1, -1, 0, 0, 0, 0, 0, 0, 0}, {2, 0, 0}, {2, 13.5, 1});
  ASSERT_EQ(expected.size(), 8u * (1 + 3 * 3 * 3 + 2 * 3));
  EXPECT_EQ(harness::readFile(tmp.path("restart")), expected);
  // The name of the temporary file; a successful save must not leave it behind.
  EXPECT_FALSE(harness::fileExists(tmp.path("restart.part")));
}

TEST(RestartFile, ADirectoryAtTheFinalPathIsReportedAndTheSolutionStands) {
  TempDir tmp;
  const std::string restart = tmp.path("restart");
  ASSERT_EQ(mkdir(restart.c_str(), 0755), 0);
  Problem p = stopRulesProblem();
  const Outcome o = runSolver(p, tmp.path("log"), restart);
  ASSERT_FALSE(o.refused);
  EXPECT_EQ(o.console.err, "ERROR opening file " + restart + " !\n");
  EXPECT_EQ(o.console.out, header(3, 4.0, kStopRulesThresholds) +
                               table(kStopRulesTable, 4.0, kStopRulesThresholds));
  // Only the saving has failed by now. The table, the solution and the log must be those of an
  // undisturbed run, and the directory must still be there.
  EXPECT_FALSE(o.saved);
  EXPECT_EQ(o.x, (std::vector<double>{2, 2, 0, 9, 3, -3, 0, 1, 1}));
  EXPECT_TRUE(isDirectory(restart));
  EXPECT_FALSE(harness::fileExists(restart + ".part"));
  EXPECT_EQ(logCount(harness::readFile(tmp.path("log"))), 2);
}

// Runs the solve in a child process whose files may not grow beyond `limit`
// bytes; returns the child's error stream and whether it saved its state.
std::pair<std::string, bool> solveWithFileSizeLimit(Problem& p, const std::string& log,
                                                    const std::string& restart, long limit) {
  int fds[2];
  // Every failure of the helper itself reports "saved" as true and a text of its own, so neither
  // expectation of the caller can pass by accident.
  if (pipe(fds) != 0) return {"pipe failed", true};
  // The size limit holds for a whole process, and an unprivileged one cannot raise its hard limit
  // again. Setting it in a child leaves the test program and the tests that follow unaffected.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // By default this signal ends the process at the first write beyond the limit. When it is
    // ignored, the write returns an error instead, and the solver's own error handling gets to
    // run.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    // The limit concerns regular files and not pipes, so the report below is not restricted by it.
    setrlimit(RLIMIT_FSIZE, &lim);
    const Outcome o = runSolver(p, log, restart);
    // The first character carries the flag and the error text follows. A child that got this far
    // sends at least one byte, so an empty report means that it ended earlier.
    const std::string report = (o.saved ? "1" : "0") + o.console.err;
    if (write(fds[1], report.data(), report.size()) < 0) _exit(1);
    // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent; a
    // normal exit would run them a second time in the child.
    _exit(0);
  }
  // The parent's copy of the write end has to go first: as long as it is open, read sees no end of
  // file and the loop below would not finish.
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t got;
  // The pipe is emptied before waitpid is called. A child whose report exceeds the pipe's buffer
  // would block in write, and a parent already waiting for it would wait forever.
  while ((got = read(fds[0], buf, sizeof buf)) > 0)
    report.append(buf, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (report.empty()) return {"child reported nothing", true};
  return {report.substr(1), report[0] == '1'};
}

TEST(RestartFile, AFailedReplacementKeepsTheEarlierFile) {
  // Values that the solve below cannot produce, so a partly or wholly replaced file differs from
  // this string.
  const std::string earlier =
      restartBytes(1, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2, 2},
                   {3, 3, 3, 3, 3, 3, 3, 3, 3}, {4, 4, 4}, {5, 5, 5});
  {
    SCOPED_TRACE("a directory in the way of the temporary file");
    TempDir tmp;
    const std::string restart = tmp.path("restart");
    harness::writeFile(restart, earlier);
    // The directory occupies the temporary name while the final path stays usable, so the save
    // fails before the earlier file is touched.
    ASSERT_EQ(mkdir((restart + ".part").c_str(), 0755), 0);
    Problem p = stopRulesProblem();
    const Outcome o = runSolver(p, tmp.path("log"), restart);
    ASSERT_FALSE(o.refused);
    EXPECT_EQ(o.console.err, "ERROR opening file " + restart + " !\n");
    EXPECT_FALSE(o.saved);
    EXPECT_EQ(harness::readFile(restart), earlier);
  }
  {
    SCOPED_TRACE("a write that fails (file size limit)");
    TempDir tmp;
    const std::string restart = tmp.path("restart");
    harness::writeFile(restart, earlier);
    Problem p = stopRulesProblem();
    // The log (100 bytes) fits under the limit, the 272-byte restart file does not.
    const auto [err, saved] = solveWithFileSizeLimit(p, tmp.path("log"), restart, 200);
    EXPECT_EQ(err, "ERROR writing " + restart + " !\n");
    EXPECT_FALSE(saved);
    EXPECT_EQ(harness::readFile(restart), earlier);
    EXPECT_FALSE(harness::fileExists(restart + ".part"));
    EXPECT_EQ(harness::readFile(tmp.path("log")), logRecord(2, kStopRulesLogPairs));
  }
}

// ---------------------------------------------------------------------------
// Restart files: resuming and the initial-guess start

// A system large enough that no right-hand side stops before iteration 9 with
// eps = deltaStop = 0.
Problem splitProblem(long kMax) {
  Problem p;
  p.a = spdMatrix(12, 11);
  p.m = 2;
  p.b = randomBlock(24, 12);
  p.kMax = kMax;
  return p;
}

// The part of a progress table from iteration k on.
std::string fromIteration(const std::string& out, int k) {
  std::ostringstream mark;
  // The blank line in front and set number 1 behind tie the match to the start of an iteration, so
  // 5 is not found inside 15 or in a cost. Set 1 must still be running in iteration k.
  mark << "\n\n" << std::setw(6) << k << std::setw(12) << 1;
  const std::size_t at = out.find(mark.str());
  // The text returned for a failed search cannot equal a real table, so the comparison fails and
  // shows the reason. Otherwise at + 2 drops the two line ends, and the result begins with the
  // padded number.
  return at == std::string::npos ? "<iteration " + std::to_string(k) + " not found>"
                                 : out.substr(at + 2);
}

// The iteration limit that the header shows, or -1 when there is none.
long shownLimit(const std::string& out) {
  // The header's first line ends in Rho, and the bracket on the next one is padded to four
  // characters, which gives three blanks here. std::stol then reads the digits and stops at the
  // closing bracket.
  const std::string mark = "Rho\n   (";
  const std::size_t at = out.find(mark);
  if (at == std::string::npos) return -1;
  return std::stol(out.substr(at + mark.size()));
}

std::string headerOf(const std::string& out) {
  // The underline of the last column followed by an empty line ends the header. Adding 3 keeps the
  // equals sign and both line ends, and any adjustment message in front stays included.
  const std::size_t at = out.find("=\n\n");
  return at == std::string::npos ? out : out.substr(0, at + 3);
}

TEST(Resume, SplitRunEqualsOneRunBitForBit) {
  TempDir tmp;
  Problem whole = splitProblem(9);
  const Outcome all = runSolver(whole, tmp.path("log_all"), tmp.path("r_all"));
  Problem first = splitProblem(4);
  const Outcome head = runSolver(first, tmp.path("log_split"), tmp.path("r_split"));
  Problem second = splitProblem(5);
  // The second run loads its state from the path it later saves to, and it appends to the log of
  // the first run.
  const std::string resumeFrom = tmp.path("r_split");
  const Outcome tail =
      runSolver(second, tmp.path("log_split"), tmp.path("r_split"), resumeFrom.c_str());
  ASSERT_FALSE(all.refused || head.refused || tail.refused);

  const std::string restartAll = harness::readFile(tmp.path("r_all"));
  EXPECT_EQ(countOf(restartAll), 9.0);
  EXPECT_EQ(harness::readFile(tmp.path("r_split")), restartAll);  // X, P, R, rho, costs, count
  EXPECT_EQ(tail.x, all.x);

  // The resumed run shows the limit 4 + 5, numbers its iterations 5 to 9 and
  // prints them exactly as the single run did.
  ASSERT_NE(all.console.out.find(kMaxReached), std::string::npos);
  EXPECT_EQ(tail.console.out, headerOf(all.console.out) + fromIteration(all.console.out, 5));
  EXPECT_EQ(tail.console.err, "");

  // Each run's record counts its own iterations; the resumed pairs are those
  // of iterations 5 to 9 of the single run.
  const std::string logAll = harness::readFile(tmp.path("log_all"));
  const std::string logSplit = harness::readFile(tmp.path("log_split"));
  // The size of the first run's record: one count and 4 iterations of 2 sets, 4 + 128 = 132 bytes.
  const std::size_t headRecord = 4 + 16 * 4 * 2;
  ASSERT_EQ(logAll.size(), 4u + 16 * 9 * 2);
  ASSERT_EQ(logSplit.size(), headRecord + 4 + 16 * 5 * 2);
  EXPECT_EQ(logCount(logSplit), 4);
  EXPECT_EQ(logSplit.substr(4, headRecord - 4), logAll.substr(4, headRecord - 4));
  EXPECT_EQ(logCount(logSplit.substr(headRecord)), 5);
  // The single log also has one count at its front, so its iteration 5 begins at byte 132 too. In
  // the split log the second count comes in between, hence the extra 4.
  EXPECT_EQ(logSplit.substr(headRecord + 4), logAll.substr(headRecord));
}

TEST(Resume, StepsAreFormedInExtendedPrecisionAndRoundedOnce) {
  // One resumed iteration on A = [3] from a chosen state. Each of the three
  // right-hand sides has a p and rho for which rounding rho * p (or rho * w)
  // to double, or rounding the quotient before the addition, gives other bits
  // in one of X, R and P.
  using Ld = long double;
  const double a = 3.0;
  const std::vector<double> p = {0x1.00c0000001p+0, 0x1.0010000001p+0, 0x1.001p+0};
  const std::vector<double> rho = {0x1.7be07p+0, 0x1.669c2p+0, 0x1.01eefp+0};
  const double x = 1.0, r = 0.75;
  std::vector<double> wantX, wantR, wantP, wantRho, roundedFirst, productRounded;
  for (std::size_t v = 0; v < 3; ++v) {
    // With order 1, A p and p^T A p are single products in double, with no summation that could
    // blur the result. Differences can then come only from the way the three updates below are
    // rounded.
    const double w = p[v] * a;
    const double pAp = p[v] * w;
    const double newX = static_cast<double>(Ld(rho[v]) * Ld(p[v]) / Ld(pAp) + Ld(x));
    const double newR = static_cast<double>(Ld(r) - Ld(rho[v]) * Ld(w) / Ld(pAp));
    const double newRho = newR * newR;
    const double newP = static_cast<double>(Ld(newRho) * Ld(p[v]) / Ld(rho[v]) + Ld(newR));
    wantX.push_back(newX);
    wantR.push_back(newR);
    wantP.push_back(newP);
    wantRho.push_back(newRho);
    // The same step with one rounding too many.
    const double quotientX = static_cast<double>(Ld(rho[v]) * Ld(p[v]) / Ld(pAp));
    const double quotientR = static_cast<double>(Ld(rho[v]) * Ld(w) / Ld(pAp));
    const double quotientP = static_cast<double>(Ld(newRho) * Ld(p[v]) / Ld(rho[v]));
    const double early[3] = {quotientX + x, r - quotientR, quotientP + newR};
    const double product[3] = {static_cast<double>(Ld(rho[v] * p[v]) / Ld(pAp) + Ld(x)),
                               static_cast<double>(Ld(r) - Ld(rho[v] * w) / Ld(pAp)),
                               static_cast<double>(Ld(newRho * p[v]) / Ld(rho[v]) + Ld(newR))};
    // Only entry v is kept, because each side was chosen to expose one quantity: side 0 shows the
    // extra rounding in X, side 1 in R and side 2 in P.
    roundedFirst.push_back(early[v]);
    productRounded.push_back(product[v]);
  }
  // Where long double is no wider than double the forms need not differ, so this check is left
  // out. The comparison with the solver further down is made in either case.
  if (std::numeric_limits<long double>::digits > std::numeric_limits<double>::digits) {
    // The chosen numbers tell the three forms apart.
    for (std::size_t v = 0; v < 3; ++v) {
      const double want[3] = {wantX[0], wantR[1], wantP[2]};
      EXPECT_NE(roundedFirst[v], want[v]) << v;
      EXPECT_NE(productRounded[v], want[v]) << v;
    }
  }

  TempDir tmp;
  harness::writeFile(tmp.path("state"), restartBytes(0, {x, x, x}, p, {r, r, r}, rho, {0, 0, 0}));
  Problem pr;
  pr.a = fromRows({{a}});
  pr.m = 3;
  pr.b = {1, 1, 1};
  // The state carries the count 0 and the order is 1, so the limit is min(0 + 1, 1) = 1 and
  // exactly one step is taken.
  pr.kMax = 1;
  const std::string in = tmp.path("state");
  const Outcome o = runSolver(pr, tmp.path("log"), tmp.path("out"), in.c_str());
  ASSERT_FALSE(o.refused);
  const std::vector<double> saved = harness::doublesOf(harness::readFile(tmp.path("out")));
  ASSERT_EQ(saved.size(), 1u + 9 + 6);
  // Skips the 8-byte count and takes 12 doubles: X, P, R and rho with three values each. The
  // previous costs behind them are left out, as no expected values were computed for them.
  const std::string bits = Bytes().f64s(saved).str().substr(8, 8 * 12);
  EXPECT_EQ(bits, Bytes().f64s(wantX).f64s(wantP).f64s(wantR).f64s(wantRho).str());
}

TEST(Resume, ResidualStepMultipliesByRhoBeforeDividingByPAP) {
  // One resumed iteration on A = [3] from a state whose p and rho make
  // (rho * w) / pAp and (w / pAp) * rho, both in extended precision, give
  // residuals that round to different doubles.
  using Ld = long double;
  const double a = 3.0, x = 1.0, r = 0.75;
  const double p = 0x1.71889p+0, rho = 0x1.199b2p+0;
  const double w = p * a;
  const double pAp = p * w;
  const double wantX = static_cast<double>(Ld(rho) * Ld(p) / Ld(pAp) + Ld(x));
  const double wantR = static_cast<double>(Ld(r) - Ld(rho) * Ld(w) / Ld(pAp));
  const double wantRho = wantR * wantR;
  const double wantP = static_cast<double>(Ld(wantRho) * Ld(p) / Ld(rho) + Ld(wantR));
  if (std::numeric_limits<long double>::digits > std::numeric_limits<double>::digits) {
    // Here w / pAp is rounded to extended precision before rho multiplies it, whereas wantR rounds
    // the product first. The assertion confirms that the chosen numbers make this visible in
    // double.
    const double quotientFirst = static_cast<double>(Ld(r) - Ld(w) / Ld(pAp) * Ld(rho));
    ASSERT_NE(quotientFirst, wantR);
  }

  TempDir tmp;
  harness::writeFile(tmp.path("state"), restartBytes(0, {x}, {p}, {r}, {rho}, {0}));
  Problem pr;
  pr.a = fromRows({{a}});
  pr.m = 1;
  pr.b = {1};
  pr.kMax = 1;
  const std::string in = tmp.path("state");
  const Outcome o = runSolver(pr, tmp.path("log"), tmp.path("out"), in.c_str());
  ASSERT_FALSE(o.refused);
  const std::string saved = harness::readFile(tmp.path("out"));
  ASSERT_EQ(saved.size(), 8u * (1 + 3 + 2));
  // With one vector of order 1, X, P, R and rho are one double each behind the count, so 8 * 4
  // bytes hold all the computed values.
  EXPECT_EQ(saved.substr(8, 8 * 4), Bytes().f64s({wantX, wantP, wantR, wantRho}).str());
}

TEST(Resume, LimitIsTheLoadedCountPlusKMaxClampedToN) {
  TempDir tmp;
  Problem first = splitProblem(4);
  ASSERT_FALSE(runSolver(first, tmp.path("log0"), tmp.path("saved4")).refused);
  // The same state with the count 0, 12 (= n) and the largest count in place of 4.
  for (const double count : {0.0, 12.0, 2147483646.0}) {
    // Only the first 8 bytes, the count, are exchanged; X, P, R, rho and the costs remain those of
    // iteration 4. The file names end in the count, which is how the cases below refer to them.
    std::string changed = harness::readFile(tmp.path("saved4"));
    std::memcpy(&changed[0], &count, 8);
    harness::writeFile(tmp.path("saved" + std::to_string(static_cast<long>(count))), changed);
  }

  struct Case {
    const char* name;
    const char* file;
    long kMax;
    std::string before;
    // The number of the first iteration printed, one more than the loaded count: 5 for a count of
    // 4, and 13 for a count of 12.
    long firstShown;
    long lastShown;
    bool maxMessage;
  };
  const Case cases[] = {
      // kMax 13 > n: lowered at construction and again after loading.
      {"kMax above n", "saved4", 13, adjusting(12) + adjusting(12), 5, 12, true},
      // 0 + 13 > n: the caller's kMax counts, not the lowered one.
      {"loaded count 0, kMax above n", "saved0", 13, adjusting(12) + adjusting(12), 1, 12, true},
      // 12 + 3 > n: one message; one iteration still runs, past the limit.
      {"loaded count already n", "saved12", 3, adjusting(12), 13, 13, false},
      // The largest count and the largest kMax: the sum needs 64 bits.
      {"largest count and kMax", "saved2147483646", 2147483647, adjusting(12) + adjusting(12),
       2147483647, 2147483647, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = tmp.path(c.file);
    const std::string log = tmp.path(std::string("log_") + c.file);
    Problem p = splitProblem(c.kMax);
    const Outcome o = runSolver(p, log, tmp.path("out"), in.c_str());
    ASSERT_FALSE(o.refused);
    const std::string& out = o.console.out;
    EXPECT_EQ(out.substr(0, c.before.size()), c.before);
    EXPECT_EQ(out.substr(c.before.size(), 10), " Iteration");
    EXPECT_EQ(shownLimit(out), 12);
    // Beyond the expected messages at the front there must be no further one, so the number of
    // adjustments is checked as well as their wording.
    EXPECT_EQ(out.find(adjusting(12), c.before.size()), std::string::npos);
    std::ostringstream firstMark, lastMark, afterMark;
    // The equals sign ties this mark to the end of the header, so no iteration can come before it.
    // A width of 6 is only a minimum, and the ten-digit numbers of the last case are printed in
    // full.
    firstMark << "=\n\n" << std::setw(6) << c.firstShown << std::setw(12) << 1;
    lastMark << "\n\n" << std::setw(6) << c.lastShown << std::setw(12) << 1;
    afterMark << "\n\n" << std::setw(6) << c.lastShown + 1 << std::setw(12) << 1;
    EXPECT_NE(out.find(firstMark.str()), std::string::npos);
    EXPECT_NE(out.find(lastMark.str()), std::string::npos);
    EXPECT_EQ(out.find(afterMark.str()), std::string::npos);
    const bool endsWithMax =
        out.size() >= std::strlen(kMaxReached) &&
        out.compare(out.size() - std::strlen(kMaxReached), std::string::npos, kMaxReached) == 0;
    EXPECT_EQ(endsWithMax, c.maxMessage);
    // The first case runs iterations 5 to 12, that is 12 - 5 + 1 = 8, and its log has 4 + 16 * 2 *
    // 8 = 260 bytes.
    const int performed = static_cast<int>(c.lastShown - c.firstShown + 1);
    const std::string logBytes = harness::readFile(log);
    EXPECT_EQ(logBytes.size(), 4u + 16u * 2u * static_cast<unsigned>(performed));
    EXPECT_EQ(logCount(logBytes), performed);
    // The saved count continues the loaded one and is the last number shown, unlike the log, which
    // counts only this run's iterations.
    EXPECT_EQ(countOf(harness::readFile(tmp.path("out"))), static_cast<double>(c.lastShown));
  }
}

TEST(Resume, FractionalCountIsTruncatedTowardZero) {
  TempDir tmp;
  Problem first = splitProblem(4);
  ASSERT_FALSE(runSolver(first, tmp.path("log0"), tmp.path("saved")).refused);
  std::string fractional = harness::readFile(tmp.path("saved"));
  const double count = 4.75;
  std::memcpy(&fractional[0], &count, 8);
  harness::writeFile(tmp.path("fractional"), fractional);

  const std::string in4 = tmp.path("saved"), in475 = tmp.path("fractional");
  Problem p1 = splitProblem(3), p2 = splitProblem(3);
  const Outcome whole = runSolver(p1, tmp.path("log_a"), tmp.path("out_a"), in4.c_str());
  const Outcome frac = runSolver(p2, tmp.path("log_b"), tmp.path("out_b"), in475.c_str());
  ASSERT_FALSE(whole.refused || frac.refused);
  EXPECT_EQ(frac.console.out, whole.console.out);
  EXPECT_NE(frac.console.out.find("=\n\n     5           1"), std::string::npos);
  EXPECT_EQ(harness::readFile(tmp.path("out_b")), harness::readFile(tmp.path("out_a")));
  // 4 + 3 iterations. Had the fraction been carried along, 7.75 would be stored here.
  EXPECT_EQ(countOf(harness::readFile(tmp.path("out_b"))), 7.0);
  EXPECT_EQ(harness::readFile(tmp.path("log_b")), harness::readFile(tmp.path("log_a")));
}

TEST(InitialGuess, StartsFromTheSavedSolutionWithAFreshResidual) {
  TempDir tmp;
  Problem base = splitProblem(5);
  const Matrix& a = base.a;
  const long n = a.n;
  const int m = base.m;
  const std::vector<double> x0 = randomBlock(static_cast<std::size_t>(m * n), 21);

  // R = B - A X, each element taking its terms in ascending column order.
  std::vector<double> r0(static_cast<std::size_t>(m * n));
  std::vector<double> rho0(static_cast<std::size_t>(m), 0.0);
  for (int v = 0; v < m; ++v)
    for (long i = 0; i < n; ++i) {
      double r = base.b[static_cast<std::size_t>(i + v * n)];
      for (long k = 0; k < n; ++k) {
        const double term = a(i, k) * x0[static_cast<std::size_t>(k + v * n)];
        // Subtracted term by term from the right-hand side, because summing A X first would round
        // differently and the files are compared byte for byte below.
        r = r - term;
      }
      r0[static_cast<std::size_t>(i + v * n)] = r;
    }
  for (int v = 0; v < m; ++v)
    for (long i = 0; i < n; ++i) {
      const double e = r0[static_cast<std::size_t>(i + v * n)];
      const double sq = e * e;
      // The squares are added in ascending element order for the same reason: another order could
      // change the last bits of rho, and with them every later step.
      rho0[static_cast<std::size_t>(v)] = sq + rho0[static_cast<std::size_t>(v)];
    }

  // Two files with the same count and X but different P, R, rho and costs,
  // and the fresh state from X written as a resumable file with count 0.
  const std::vector<double> junkA = randomBlock(static_cast<std::size_t>(m * n), 31);
  const std::vector<double> junkB = randomBlock(static_cast<std::size_t>(m * n), 32);
  harness::writeFile(tmp.path("guessA"), restartBytes(3, x0, junkA, junkB, {5, 6}, {7, 8}));
  harness::writeFile(tmp.path("guessB"), restartBytes(3, x0, junkB, junkA, {0.5, 9}, {1, 2}));
  // The first search direction of conjugate gradients is the residual itself, so r0 is written for
  // P as well as for R.
  harness::writeFile(tmp.path("fresh"), restartBytes(0, x0, r0, r0, rho0, {0, 0}));

  // Limit: min(3 + 5, 12) - 3 = 5 for the guesses, min(0 + 5, 12) for the resume.
  const std::string inA = tmp.path("guessA"), inB = tmp.path("guessB"), inFresh = tmp.path("fresh");
  Problem pA = splitProblem(5), pB = splitProblem(5), pF = splitProblem(5);
  const Outcome gA = runSolver(pA, tmp.path("logA"), tmp.path("outA"), inA.c_str(), true);
  const Outcome gB = runSolver(pB, tmp.path("logB"), tmp.path("outB"), inB.c_str(), true);
  const Outcome rF = runSolver(pF, tmp.path("logF"), tmp.path("outF"), inFresh.c_str(), false);
  ASSERT_FALSE(gA.refused || gB.refused || rF.refused);

  EXPECT_EQ(gA.console.out.substr(0, 10), " Iteration");  // no adjustment message
  EXPECT_EQ(shownLimit(gA.console.out), 5);
  EXPECT_NE(gA.console.out.find("=\n\n     1           1"), std::string::npos);
  EXPECT_EQ(gA.console.out, rF.console.out);
  // A and B differ in all but the count and X, so their agreement with the resumed run shows that
  // nothing else in the file has any influence.
  EXPECT_EQ(gB.console.out, rF.console.out);
  const std::string outF = harness::readFile(tmp.path("outF"));
  EXPECT_EQ(countOf(outF), 5.0);
  EXPECT_EQ(harness::readFile(tmp.path("outA")), outF);
  EXPECT_EQ(harness::readFile(tmp.path("outB")), outF);
  const std::string logF = harness::readFile(tmp.path("logF"));
  EXPECT_EQ(logCount(logF), 5);
  EXPECT_EQ(harness::readFile(tmp.path("logA")), logF);
  EXPECT_EQ(harness::readFile(tmp.path("logB")), logF);

  // The residual asks for every element once, row by row; the iterations
  // then ask only for the upper triangle.
  ASSERT_GE(gA.calls.size(), static_cast<std::size_t>(n * n));
  std::vector<std::pair<long, long>> grid;
  for (long i = 0; i < n; ++i)
    for (long k = 0; k < n; ++k) grid.emplace_back(i, k);
  EXPECT_TRUE(std::equal(grid.begin(), grid.end(), gA.calls.begin()));
  // For n = 12 the residual takes 144 elements and each of the five iterations 12 * 13 / 2 = 78,
  // together 144 + 390 = 534.
  EXPECT_EQ(gA.calls.size(), static_cast<std::size_t>(n * n + 5 * n * (n + 1) / 2));
  EXPECT_EQ(std::count_if(gA.calls.begin() + n * n, gA.calls.end(),
                          [](const std::pair<long, long>& c) { return c.first > c.second; }),
            0);
}

TEST(InitialGuess, LimitIsWhatTheLoadedRunLeftOfTheLimit) {
  // n = 100, kMax = 100, loaded count 30: one adjustment message at
  // construction, then 70 iterations numbered from 1.
  TempDir tmp;
  const long n = 100;
  Problem p;
  p.a = spdMatrix(n, 41);
  p.m = 1;
  p.b = randomBlock(n, 42);
  p.kMax = 100;
  const std::vector<double> x = randomBlock(n, 43);
  const std::vector<double> junk = randomBlock(n, 44);
  harness::writeFile(tmp.path("saved"), restartBytes(30, x, junk, junk, {3}, {4}));
  const std::string in = tmp.path("saved");
  const Outcome o = runSolver(p, tmp.path("log"), tmp.path("out"), in.c_str(), true);
  ASSERT_FALSE(o.refused);
  const std::string& out = o.console.out;
  EXPECT_EQ(out.substr(0, adjusting(100).size() + 10), adjusting(100) + " Iteration");
  // The rule is min(loaded count + kMax, n) minus the loaded count: min(30 + 100, 100) - 30 = 70.
  EXPECT_EQ(shownLimit(out), 70);
  // The one permitted message starts at position 0, so a search from position 1 finds only a
  // second one.
  EXPECT_EQ(out.find("Adjusting", 1), std::string::npos);
  EXPECT_NE(out.find("=\n\n     1           1"), std::string::npos);
  EXPECT_NE(out.find("\n\n    70           1"), std::string::npos);
  EXPECT_EQ(out.find("\n\n    71           1"), std::string::npos);
  const std::string tail = std::string("\n\n") + kMaxReached;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  const std::string log = harness::readFile(tmp.path("log"));
  EXPECT_EQ(log.size(), 4u + 16u * 70u);
  EXPECT_EQ(logCount(log), 70);
  // A start from a guess begins counting anew, so 70 is stored and not 30 + 70.
  EXPECT_EQ(countOf(harness::readFile(tmp.path("out"))), 70.0);
}

// ---------------------------------------------------------------------------
// Restart files that cannot be used

TEST(RestartFile, UnusableFilesAreRefusedWithTheirMessage) {
  TempDir tmp;
  const int m = 3;
  const long n = 3;
  const std::vector<double> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A file of the right length for m = n = 3 whose values are all finite, so that only the count
  // decides whether it is accepted.
  auto valid = [&](double count) {
    return restartBytes(count, nine, nine, nine, {1, 2, 3}, {4, 5, 6});
  };
  // index counts doubles, not bytes: 0 is the count, 1 to 9 X, 10 to 18 P, 19 to 27 R, 28 to 30
  // rho and 31 to 33 the previous costs. The infinity at 1 + 2 * 9 + 4 = 23 thus lies in R, and
  // lastIndex is 33.
  auto withValue = [&](std::size_t index, double value) {
    std::string s = valid(2);
    std::memcpy(&s[8 * index], &value, 8);
    return s;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t lastIndex = 1 + 3 * 9 + 2 * 3 - 1;
  struct Case {
    const char* name;
    std::string bytes;  // the file's contents (unused for "missing" and "directory")
    const char* what;   // which refusal
  };
  const std::string good = valid(2);
  const Case cases[] = {
      {"one double short", good.substr(0, good.size() - 8), "wrong length"},
      {"one double long", good + std::string(8, '\0'), "wrong length"},
      {"short with a NaN count", withValue(0, nan).substr(8), "wrong length"},
      {"count NaN", valid(nan), "bad count"},
      {"count -1", valid(-1), "bad count"},
      {"count infinite", valid(inf), "bad count"},
      {"count 2^31", valid(2147483648.0), "bad count"},
      {"count 2^31 - 1", valid(2147483647.0), "bad count"},
      {"NaN in X", withValue(1, nan), "not finite"},
      {"infinity in R", withValue(1 + 2 * 9 + 4, -inf), "not finite"},
      {"infinity in the last previous cost", withValue(lastIndex, inf), "not finite"},
      {"missing", "", "missing"},
      {"a directory", "", "directory"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a path of its own, so "missing" really finds nothing there and no case sees
    // the file of another.
    const std::string path = tmp.path("restart" + std::to_string(index++));
    const std::string what = c.what;
    std::string message;
    if (what == "missing" || what == "directory") {
      if (what == "directory") {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      }
      message = "Error opening input file : " + path + " !\n";
    } else {
      harness::writeFile(path, c.bytes);
      message = "ERROR " +
                std::string(what == "wrong length" ? "wrong length for this training set"
                            : what == "bad count"  ? "bad iteration count"
                                                   : "value not finite") +
                " : " + path + " !\n";
    }
    bool threw = false;
    const Console checked = capture([&] {
      try {
        // The check is static and needs no solver. The same file then goes through a real run, and
        // both must refuse it with the same single message.
        CGSolverExtended::checkRestartFile(path, m, n);
      } catch (const binfile::Failure&) {
        threw = true;
      }
    });
    EXPECT_TRUE(threw);
    EXPECT_EQ(checked.err, message);
    EXPECT_EQ(checked.out, "");

    // This problem has three vectors of order 3, the dimensions the files were built for, so the
    // dimensions give no other reason for a refusal.
    Problem p = stopRulesProblem();
    const Outcome o = runSolver(p, tmp.path("log"), tmp.path("out"), path.c_str());
    EXPECT_TRUE(o.refused);
    EXPECT_EQ(o.console.err, message);
    // The refusal comes before any progress output, so not even the header may appear.
    EXPECT_EQ(o.console.out, "");
    EXPECT_FALSE(harness::fileExists(tmp.path("out")));
  }

  // The largest count accepted.
  const std::string path = tmp.path("largest");
  // 2^31 - 2 leaves room for one more iteration: the number after it, 2^31 - 1, still fits into 32
  // bits.
  harness::writeFile(path, valid(2147483646.0));
  bool threw = false;
  const Console checked = capture([&] {
    try {
      CGSolverExtended::checkRestartFile(path, m, n);
    } catch (const binfile::Failure&) {
      threw = true;
    }
  });
  EXPECT_FALSE(threw);
  EXPECT_EQ(checked.out + checked.err, "");
}

// ---------------------------------------------------------------------------
// Right-hand sides that cannot take a step

TEST(NoProgress, AnAllZeroRightHandSideStopsAtOnceAndTheOtherConverges) {
  TempDir tmp;
  Problem p;
  p.a = smallMatrix();
  p.m = 2;
  p.b = {0, 0, 0, 2, 2, 1};
  p.kMax = 3;
  const Outcome o = runSolver(p, tmp.path("log"), tmp.path("restart"));
  ASSERT_FALSE(o.refused);
  // Fi = (-0) * 0.5 is -0, and |Fi| - 0 stays -0.
  const std::vector<Iteration> expected = {
      {1, {{1, -0.0, -0.0, 0, Stop::NoProgress}, {2, -6.75, 6.75, 4.5}}},
      {2, {{2, -8.25, 1.5, 4.5}}},
      {3, {{2, -10.5, 2.25, 0}}}};
  EXPECT_EQ(o.console.out, header(3, 0, {0, 0}) + table(expected, 0, {0, 0}) + kMaxReached);
  EXPECT_EQ(o.console.err, "");
  EXPECT_EQ(o.x, (std::vector<double>{0, 0, 0, 7, 4, -1}));
  // Starts at the second vector; the offset 3 is the order of the system.
  const std::vector<double> direct = directSolve(p.a, p.b.data() + 3);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(o.x[3 + i], direct[i], 1e-12);

  const std::vector<double> saved = harness::doublesOf(harness::readFile(tmp.path("restart")));
  ASSERT_EQ(saved.size(), 1u + 3 * 2 * 3 + 2 * 2);
  // A step for the zero vector would divide 0 by 0, and a NaN kept from it would make the saved
  // file unusable for resuming, since values that are not finite are refused.
  for (double v : saved) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(saved, (std::vector<double>{3, 0, 0, 0,   7, 4, -1,  // count, X
                                        0, 0, 0, 0,   0, 0,      // P
                                        0, 0, 0, 0,   0, 0,      // R
                                        0, 0, 0, 10.5}));        // rho, previous costs
  // The offset 4 skips the 32-bit count in front of the pairs.
  const std::vector<double> logged = harness::doublesOf(harness::readFile(tmp.path("log")), 4);
  for (double v : logged) EXPECT_TRUE(std::isfinite(v));
}

TEST(NoProgress, ADirectionWithZeroCurvatureStopsItsRightHandSide) {
  // A = [[0,1],[1,0]]: b = (1,0) gives p^T A p = 0 in iteration 1; b = (1,1)
  // is solved in iteration 1 and has nothing left to step with in iteration 2.
  TempDir tmp;
  Problem p;
  p.a = fromRows({{0, 1}, {1, 0}});
  p.m = 2;
  // For (1,1), A p = (1,1), p^T A p = 2 and rho = 2 give a step length of 1, so x = (1,1), the
  // residual is 0 and Fi = -1. In iteration 2 the direction is zero and the cost change is 1 - 1 =
  // 0.
  p.b = {1, 0, 1, 1};
  p.kMax = 2;
  const Outcome o = runSolver(p, tmp.path("log"), tmp.path("restart"));
  ASSERT_FALSE(o.refused);
  const std::vector<Iteration> expected = {
      {1, {{1, -0.0, -0.0, 1, Stop::NoProgress}, {2, -1, 1, 0}}},
      {2, {{2, -1, 0, 0, Stop::NoProgress}}}};
  // The message appears although both sets have stopped, because the second iteration is also the
  // last one permitted.
  EXPECT_EQ(o.console.out, header(2, 0, {0, 0}) + table(expected, 0, {0, 0}) + kMaxReached);
  EXPECT_EQ(o.x, (std::vector<double>{0, 0, 1, 1}));
  const std::vector<double> saved = harness::doublesOf(harness::readFile(tmp.path("restart")));
  for (double v : saved) EXPECT_TRUE(std::isfinite(v));
  // The first vector took no step, so its X is still 0, while P and R keep the right-hand side
  // (1,0) and rho stays 1.
  EXPECT_EQ(saved, (std::vector<double>{2, 0, 0, 1, 1,  // count, X
                                        1, 0, 0, 0,     // P
                                        1, 0, 0, 0,     // R
                                        1, 0, 0, 1}));  // rho, previous costs
}

// Output held for a later classifier column is printed as if it had been
// printed then: each stream's text on its own stream, in the order of the
// two, the log record begun at its place and its pairs written after.
TEST(HeldOutput, ReleasesEachStreamOnItsOwnStreamInOrder) {
  TempDir tmp;
  {
    HeldOutput held(tmp.path("log"));
    held.out() << "table " << 1 << "\n";
    held.err() << "Error one\n";
    held.beginLogRecord();
    held.logPair(1.5, 2.5);
    held.out() << "table 2\n";
    held.err() << "Error two\n";
    EXPECT_FALSE(harness::fileExists(tmp.path("log")));
    const Console console = capture([&] { held.release(); });
    EXPECT_EQ(console.out, "table 1\ntable 2\n");
    EXPECT_EQ(console.err, "Error one\nError two\n");
    held.logPair(3.5, 4.5);
    held.endLogRecord(2);
  }
  EXPECT_EQ(harness::readFile(tmp.path("log")),
            harness::Bytes().i32(2).f64s({1.5, 2.5, 3.5, 4.5}).str());
  // A log that cannot be opened: its message where the record begins, with
  // the streams joined.
  const std::string log = tmp.path("in_the_way");
  ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
  HeldOutput held(log);
  held.out() << "a";
  held.err() << "b";
  held.beginLogRecord();
  held.out() << "c";
  std::ostringstream joined;
  std::streambuf* const oldOut = std::cout.rdbuf(joined.rdbuf());
  std::streambuf* const oldErr = std::cerr.rdbuf(joined.rdbuf());
  held.release();
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  EXPECT_EQ(joined.str(), "abError opening logfile : " + log + " !\nc");
}

}  // namespace
