// The fast row-by-row, vectorised and multi-threaded paths give the same
// bits as the literal element-by-element computation: the solver's product
// with and without the cache, the cache itself, the initial-guess residual,
// whole solves, and the evaluation of new points; and a whole run gives the
// same console bytes and files on one core as on all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cgsolver_lssvma.h"
#include "cgsolver_lssvmc.h"
#include "classifiermatrix.h"
#include "harness.h"
#include "lssvm.h"
#include "parallel.h"
#include "simd.h"

using namespace harness;

namespace {

const long kSizes[] = {1, 2, 15, 16, 17, 33, 1001};
const char* const kKernels[] = {"LIN", "RBF", "3"};

std::vector<SimdLevel> levels() {
  std::vector<SimdLevel> result;
  for (int l = 0; l <= static_cast<int>(simdSupportedLevel()); ++l)
    result.push_back(static_cast<SimdLevel>(l));
  return result;
}

// Restores the best instruction set when a test ends.
struct LevelGuard {
  ~LevelGuard() { setSimdLevel(simdSupportedLevel()); }
};

struct CoutCapture {
  std::ostringstream text;
  std::streambuf* old;
  CoutCapture() : old(std::cout.rdbuf(text.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old); }
};

bool sameBits(const double* a, const double* b, std::size_t count) {
  return std::memcmp(a, b, count * sizeof(double)) == 0;
}

// Points in [-2, 2]^d, with a repeated point (RBF value exactly 1 off the
// diagonal) and a far one (RBF values that underflow to 0).
std::vector<double> randomPoints(long n, int d, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<std::vector<double>> p(static_cast<std::size_t>(n), std::vector<double>(d));
  for (auto& point : p)
    for (double& x : point) x = u(rng);
  if (n > 3) p[3] = p[1];
  if (n > 5) p[5][0] = 40.0;
  std::vector<double> x(static_cast<std::size_t>(n * d));
  for (long i = 0; i < n; ++i)
    for (int z = 0; z < d; ++z)
      x[static_cast<std::size_t>(i + z * n)] = p[static_cast<std::size_t>(i)][z];
  return x;
}

// Values of several magnitudes, some exactly +0 and -0.
std::vector<double> randomValues(std::size_t count, std::mt19937_64& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_int_distribution<int> e(-8, 8);
  std::vector<double> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    v[i] = std::ldexp(g(rng), e(rng));
    if (i % 11 == 4) v[i] = 0.0;
    if (i % 13 == 6) v[i] = -0.0;
  }
  return v;
}

std::vector<double> labels(long n, bool plusMinusOne, std::mt19937_64& rng) {
  const double others[] = {0.5, -2.0, 3.25, -0.75, 1.0, -1.0};
  std::uniform_int_distribution<int> pick(0, 5);
  std::vector<double> y(static_cast<std::size_t>(n));
  for (double& label : y) {
    const int k = pick(rng);
    label = plusMinusOne ? (k % 2 ? 1.0 : -1.0) : others[k];
  }
  return y;
}

// Exposes the protected row interface; elementOnly turns the fast paths off.
template <class Base>
class Probe : public Base {
 public:
  using Base::Base;
  bool elementOnly = false;
  bool providesRows() const override { return !elementOnly && Base::providesRows(); }
  void fastProduct(const double* P, double* W, const bool* active) {
    this->multiplyByRows(P, W, active);
  }
  double element(long row, long column) { return this->getElementOfA(row, column); }
  long order() const { return this->getSize(); }
};
using ClassifierProbe = Probe<CGSolverForLSSVMClassifier>;
using EstimatorProbe = Probe<CGSolverForLSSVMApprox>;

// The product of the specified traversal: 15 x 15 blocks, one element per
// pair with column >= row, applied to both symmetric positions.
template <class S>
void elementProduct(S& solver, int m, const double* P, double* W, const bool* active) {
  const long n = solver.order();
  const long block = n < 15 ? n : 15;
  for (long baseRow = 0; baseRow < n; baseRow += block)
    for (long baseColumn = 0; baseColumn < n; baseColumn += block)
      for (long row = baseRow; row < std::min(baseRow + block, n); ++row)
        for (long col = baseColumn; col < std::min(baseColumn + block, n); ++col) {
          if (col < row) continue;
          const double a = solver.element(row, col);
          for (int v = 0; v < m; ++v) {
            if (active != nullptr && !active[v]) continue;
            const long off = v * n;
            double delta = P[off + col] * a;
            W[off + row] = delta + W[off + row];
            if (col > row) {
              delta = P[off + row] * a;
              W[off + col] = delta + W[off + col];
            }
          }
        }
}

// One random system of either kind, with its solver and the element-only twin.
struct SystemCase {
  const char* kernelType;
  bool classifier;
  bool cache;
  int m;              // right-hand sides (the classifier always has 2)
  long n;             // training points
  bool plusMinusOne;  // classifier labels
};

std::string describe(const SystemCase& c) {
  std::ostringstream s;
  s << (c.classifier ? "classifier" : "estimator") << " kernel " << c.kernelType << " cache "
    << c.cache << " m " << c.m << " n " << c.n
    << (c.plusMinusOne ? " labels +-1" : " labels other");
  return s.str();
}

struct System {
  System(const SystemCase& c, const std::string& dir, std::mt19937_64& rng) : setup(c) {
    const int d = c.n % 2 ? 3 : 7;
    x = randomPoints(c.n, d, rng);
    kernel = createKernel(c.kernelType, 1.5, static_cast<int>(c.n), static_cast<int>(c.n), d,
                          x.data(), x.data());
    std::uniform_real_distribution<double> g(0.5, 20.0);
    gamma.resize(static_cast<std::size_t>(c.n));
    for (double& value : gamma) value = g(rng);
    order = c.classifier ? c.n : c.n + 1;
    m = c.classifier ? 2 : c.m;
    if (c.classifier) {
      rhs = labels(c.n, c.plusMinusOne, rng);
      rhs.resize(static_cast<std::size_t>(2 * c.n), 1.0);
    } else {
      rhs = randomValues(static_cast<std::size_t>(m * order), rng);
      for (int v = 0; v < m; ++v) rhs[static_cast<std::size_t>(v * order)] = 0.0;
    }
    log = dir + "log.tmp";
  }

  // A solver of this system; restart: a restart file to load, or empty.
  template <class S>
  std::unique_ptr<S> solver(bool elementOnly, int kMax, const std::string& restart = "") {
    const char* r = restart.empty() ? nullptr : restart.c_str();
    std::unique_ptr<S> s;
    if constexpr (std::is_same_v<S, ClassifierProbe>)
      s = std::make_unique<S>(static_cast<int>(setup.n), rhs.data(), kernel.get(), gamma.data(),
                              true, 1e-12, 1e-30, kMax, newOutput(), setup.cache, r);
    else
      s = std::make_unique<S>(m, static_cast<int>(order), rhs.data(), kernel.get(), gamma.data(),
                              true, 1e-12, 1e-30, kMax, newOutput(), setup.cache, r);
    s->elementOnly = elementOnly;
    return s;
  }

  SystemCase setup;
  std::vector<double> x;
  std::unique_ptr<Kernel> kernel;
  std::vector<double> gamma;
  std::vector<double> rhs;
  long order = 0;
  int m = 0;
  std::string log;
  // Each solver's output, with the log as it is named when the solver is made.
  std::vector<std::unique_ptr<ConsoleOutput>> outputs;
  ConsoleOutput& newOutput() {
    outputs.push_back(std::make_unique<ConsoleOutput>(log));
    return *outputs.back();
  }
};

// The sizes of kSizes; with threadedCache, also two cached systems large
// enough for the cached product to be shared among threads.
std::vector<SystemCase> systemCases(bool threadedCache = false) {
  std::vector<SystemCase> cases;
  for (const char* k : kKernels)
    for (bool cache : {false, true})
      for (long n : kSizes) {
        cases.push_back({k, true, cache, 2, n, true});
        cases.push_back({k, true, cache, 2, n, false});
        for (int m = 1; m <= 3; ++m) cases.push_back({k, false, cache, m, n, false});
        // Eight and more vectors: whole groups of eight are laid out and
        // multiplied differently from the rest.
        for (int m : {8, 11}) cases.push_back({k, false, cache, m, n, false});
      }
  if (threadedCache) {
    cases.push_back({"RBF", true, true, 2, 4100, false});
    cases.push_back({"LIN", false, true, 3, 4100, false});
    cases.push_back({"3", false, true, 9, 4100, false});
  }
  return cases;
}

// Kernel rows and blocks (up to eight points of set 1 sharing each load of
// set 2) against getKernel, between two sets of different sizes.
TEST(FastKernelRows, RowsAndBlocksEqualGetKernel) {
  LevelGuard guard;
  std::mt19937_64 rng(31);
  const int size1 = 21, size2 = 45;
  for (int d : {1, 3, 10}) {
    const std::vector<double> a = randomPoints(size1, d, rng);
    const std::vector<double> b = randomPoints(size2, d, rng);
    for (const char* type : {"LIN", "RBF", "3", "0", "-2"}) {
      auto kernel = createKernel(type, 1.5, size1, size2, d, a.data(), b.data());
      for (SimdLevel level : levels()) {
        setSimdLevel(level);
        SCOPED_TRACE(std::string(type) + " d " + std::to_string(d) + " level " +
                     std::to_string(static_cast<int>(level)));
        for (int x1Begin : {0, 5})
          for (int x1End : {x1Begin + 1, x1Begin + 8, size1})
            for (int x2Begin : {0, 3})
              for (int x2End : {x2Begin + 1, x2Begin + 17, size2}) {
                const long stride = 50;
                std::vector<double> block(static_cast<std::size_t>(stride * size1), -7.0);
                kernel->getKernelBlock(x1Begin, x1End, x2Begin, x2End, block.data(), stride);
                std::vector<double> row(static_cast<std::size_t>(size2) + 1, -7.0);
                bool same = true;
                for (int x1 = x1Begin; x1 < x1End; ++x1) {
                  kernel->getKernelRow(x1, x2Begin, x2End, row.data());
                  for (int x2 = x2Begin; x2 < x2End; ++x2) {
                    const double expected = kernel->getKernel(x1, x2);
                    same = same &&
                           sameBits(&expected, &row[static_cast<std::size_t>(x2 - x2Begin)], 1) &&
                           sameBits(&expected,
                                    &block[static_cast<std::size_t>((x1 - x1Begin) * stride + x2 -
                                                                    x2Begin)],
                                    1);
                  }
                  // Nothing is written beyond the requested columns.
                  for (long c = x2End - x2Begin; c < stride; ++c)
                    same = same &&
                           block[static_cast<std::size_t>((x1 - x1Begin) * stride + c)] == -7.0;
                  same = same && row[static_cast<std::size_t>(x2End - x2Begin)] == -7.0;
                }
                EXPECT_TRUE(same) << x1Begin << ".." << x1End << " x " << x2Begin << ".." << x2End;
              }
      }
    }
  }
}

template <class S>
void checkProduct(System& sys, std::mt19937_64& rng) {
  SCOPED_TRACE(describe(sys.setup));
  auto fast = sys.template solver<S>(false, 1);
  auto literal = sys.template solver<S>(true, 1);
  const std::size_t total = static_cast<std::size_t>(sys.m * sys.order);
  const std::vector<double> P = randomValues(total, rng);
  // Onto zeros (the solver's product) and onto other values (the residual's
  // form), with every vector and with only some of them.
  const std::vector<double> start = randomValues(total, rng);
  // Every vector but the second: with 11 vectors, ten stay, eight of them a
  // whole group; with 8, seven stay and none is.
  std::unique_ptr<bool[]> some(new bool[static_cast<std::size_t>(sys.m)]);
  for (int v = 0; v < sys.m; ++v) some[static_cast<std::size_t>(v)] = v != 1;
  for (const bool* active :
       {static_cast<const bool*>(nullptr), static_cast<const bool*>(some.get())}) {
    for (bool zeros : {true, false}) {
      std::vector<double> expected = zeros ? std::vector<double>(total, 0.0) : start;
      elementProduct(*literal, sys.m, P.data(), expected.data(), active);
      for (SimdLevel level : levels()) {
        setSimdLevel(level);
        std::vector<double> W = zeros ? std::vector<double>(total, 0.0) : start;
        fast->fastProduct(P.data(), W.data(), active);
        EXPECT_TRUE(sameBits(W.data(), expected.data(), total))
            << "level " << static_cast<int>(level) << " active " << (active ? "some" : "all")
            << " zeros " << zeros;
      }
    }
  }
}

TEST(FastProduct, EqualsTheElementByElementProductBitForBit) {
  LevelGuard guard;
  TempDir tmp;
  std::mt19937_64 rng(20240607);
  for (const SystemCase& c : systemCases(true)) {
    System sys(c, tmp.dir(), rng);
    if (c.classifier)
      checkProduct<ClassifierProbe>(sys, rng);
    else
      checkProduct<EstimatorProbe>(sys, rng);
  }
}

// The matrix that classifier columns share: with each vector's labels its
// product is that column's own system, bit for bit, the sign of a zero
// included. Seven of the twenty points are the origin (a linear kernel of
// 0 with every point) with P = 0 on their rows, so that their rows' sums are
// exactly zero; every second label is -1 and each point has its own gamma.
TEST(SharedClassifierMatrix, LabelledProductsAreEachColumnsSystemBitForBit) {
  const int n = 20;
  const int d = 2;
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<double> x(static_cast<std::size_t>(n * d));
  std::vector<double> gamma(static_cast<std::size_t>(n));
  std::vector<double> y(static_cast<std::size_t>(n));
  std::vector<double> P(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const bool origin = i % 3 == 0;
    for (int z = 0; z < d; ++z) x[static_cast<std::size_t>(i + z * n)] = origin ? 0.0 : u(rng);
    gamma[static_cast<std::size_t>(i)] = 1.0 + i;
    y[static_cast<std::size_t>(i)] = i % 2 == 0 ? -1.0 : 1.0;
    P[static_cast<std::size_t>(i)] = origin ? 0.0 : u(rng);
  }
  const std::vector<double> ones(static_cast<std::size_t>(n), 1.0);
  auto kernel = createKernel("LIN", 1.0, n, n, d, x.data(), x.data());
  for (const bool cache : {false, true}) {
    ClassifierKernelMatrix matrix(n, kernel.get(), gamma.data(), true, cache, 2);
    std::vector<double> W(static_cast<std::size_t>(n), 0.0);
    std::vector<double> plain(static_cast<std::size_t>(n), 0.0);
    const SymmetricProduct::Vector vectors[2] = {{P.data(), W.data(), y.data()},
                                                 {P.data(), plain.data(), nullptr}};
    matrix.multiply(vectors, 2);
    for (const bool labelled : {true, false}) {
      const double* labels = labelled ? y.data() : ones.data();
      const double* got = labelled ? W.data() : plain.data();
      for (int i = 0; i < n; ++i) {
        // Row i of the column's system, its terms in ascending column order.
        double sum = 0.0;
        for (int j = 0; j < n; ++j) {
          double h = (labels[i] * labels[j]) * kernel->getKernel(std::min(i, j), std::max(i, j));
          if (i == j) h = h + 1.0 / gamma[static_cast<std::size_t>(i)];
          const double term = P[static_cast<std::size_t>(j)] * h;
          sum = term + sum;
        }
        EXPECT_TRUE(sameBits(&got[i], &sum, 1))
            << "cache " << cache << " labels " << (labelled ? "+-1" : "none") << " row " << i
            << ": " << got[i] << " instead of " << sum;
      }
    }
  }
}

// Rows a vector names as zero (its P is zero there and its W there is not
// used) may be left out of the product; every other row keeps its bytes.
// Against the same product with no rows named: five ranges of rows not cut
// at multiples of eight, the vectors of one range side by side (runs of 2,
// 8 and mixed lengths: the layouts both with and without interleaved groups
// within a range), every second vector labelled, on one thread and on all,
// with and without the cache, at every instruction-set level.
TEST(SharedClassifierMatrix, RowsAVectorLeavesOutChangeNoOtherRow) {
  LevelGuard guard;
  const long n = 2011;
  const int d = 3;
  const long bounds[] = {0, 401, 805, 1207, 1610, 2011};
  std::mt19937_64 rng(4242);
  const std::vector<double> x = randomPoints(n, d, rng);
  const std::vector<double> y = labels(n, true, rng);
  auto kernel = createKernel("RBF", 1.3, static_cast<int>(n), static_cast<int>(n), d, x.data(),
                             x.data());
  const double noDiagonal = 1.0;
  // Vectors per range, range after range.
  const std::vector<std::vector<int>> cases = {
      {2, 2, 2, 2, 2}, {8, 8, 8, 8, 8}, {6, 8, 8, 6, 8}, {1, 0, 0, 0, 2}, {0, 11, 0, 9, 0}};
  for (const auto& perRange : cases) {
    std::vector<long> zeroBegin;
    std::vector<long> zeroEnd;
    for (std::size_t f = 0; f < perRange.size(); ++f)
      for (int q = 0; q < perRange[f]; ++q) {
        zeroBegin.push_back(bounds[f]);
        zeroEnd.push_back(bounds[f + 1]);
      }
    const int m = static_cast<int>(zeroBegin.size());
    std::vector<double> P(static_cast<std::size_t>(m * n));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int v = 0; v < m; ++v)
      for (long i = 0; i < n; ++i)
        P[static_cast<std::size_t>(v * n + i)] =
            i >= zeroBegin[static_cast<std::size_t>(v)] && i < zeroEnd[static_cast<std::size_t>(v)]
                ? 0.0
                : u(rng);
    for (SimdLevel level : levels())
      for (const int threads : {1, 0})
        for (const bool cache : {true, false}) {
          SCOPED_TRACE("level " + std::to_string(static_cast<int>(level)) + ", " +
                       (threads == 1 ? "one thread" : "every thread") + (cache ? ", cache" : "") +
                       ", " + std::to_string(m) + " vectors");
          setSimdLevel(level);
          setThreadLimit(threads);
          ClassifierKernelMatrix matrix(static_cast<int>(n), kernel.get(), &noDiagonal, false,
                                        cache, m);
          std::vector<double> whole(static_cast<std::size_t>(m * n), 0.0);
          std::vector<double> part(static_cast<std::size_t>(m * n), 0.0);
          std::vector<SymmetricProduct::Vector> all;
          std::vector<SymmetricProduct::Vector> leaving;
          for (int v = 0; v < m; ++v) {
            const double* labelled = v % 2 == 1 ? y.data() : nullptr;
            const auto at = static_cast<std::size_t>(v * n);
            all.push_back({P.data() + at, whole.data() + at, labelled});
            leaving.push_back({P.data() + at, part.data() + at, labelled,
                               zeroBegin[static_cast<std::size_t>(v)],
                               zeroEnd[static_cast<std::size_t>(v)]});
          }
          matrix.multiply(all.data(), m);
          matrix.multiply(leaving.data(), m);
          setThreadLimit(0);
          long differing = 0;
          for (int v = 0; v < m; ++v)
            for (long i = 0; i < n; ++i) {
              if (i >= zeroBegin[static_cast<std::size_t>(v)] &&
                  i < zeroEnd[static_cast<std::size_t>(v)])
                continue;
              const auto at = static_cast<std::size_t>(v * n + i);
              differing += sameBits(&whole[at], &part[at], 1) ? 0 : 1;
            }
          EXPECT_EQ(differing, 0);
        }
  }
}

template <class S>
void checkCache(System& sys) {
  SCOPED_TRACE(describe(sys.setup));
  auto cached = sys.template solver<S>(false, 1);
  bool same = true;
  for (long i = 0; i < sys.order; ++i)
    for (long j = 0; j < sys.order; ++j) {
      const double a = cached->element(i, j);
      const double b = cached->calculateElementOfA(i, j);
      same = same && std::memcmp(&a, &b, sizeof a) == 0;
    }
  EXPECT_TRUE(same);
}

TEST(FastCacheFill, HoldsTheElementsComputedOneByOne) {
  LevelGuard guard;
  TempDir tmp;
  std::mt19937_64 rng(77);
  for (SystemCase c : systemCases()) {
    if (!c.cache) continue;
    for (SimdLevel level : levels()) {
      setSimdLevel(level);
      System sys(c, tmp.dir(), rng);
      if (c.classifier)
        checkCache<ClassifierProbe>(sys);
      else
        checkCache<EstimatorProbe>(sys);
    }
  }
}

// Runs a few iterations with the fast paths and with the element path, from
// scratch and then from the first run's restart file as an initial guess:
// same console, same solutions, same restart files and logs.
template <class S>
void checkSolves(System& sys, const TempDir& tmp) {
  SCOPED_TRACE(describe(sys.setup));
  const int kMax = 4;
  struct Run {
    std::string console, restart, log;
    std::vector<double> solution;
  };
  auto solve = [&](bool elementOnly, const std::string& from, bool guess) {
    Run run;
    const std::string tag = std::string(elementOnly ? "element" : "fast") + (guess ? "_guess" : "");
    sys.log = tmp.path("log_" + tag);
    std::remove(sys.log.c_str());
    const std::string restart = tmp.path("restart_" + tag);
    {
      CoutCapture capture;
      auto s = sys.template solver<S>(elementOnly, kMax, from);
      const double* x = s->solve(restart.c_str(), guess);
      run.solution.assign(x, x + sys.m * sys.order);
      s.reset();
      run.console = capture.text.str();
    }
    run.restart = readFile(restart);
    run.log = readFile(sys.log);
    return run;
  };
  const Run fast = solve(false, "", false);
  const Run literal = solve(true, "", false);
  EXPECT_EQ(fast.console, literal.console);
  EXPECT_TRUE(sameBits(fast.solution.data(), literal.solution.data(), fast.solution.size()));
  EXPECT_TRUE(fast.restart == literal.restart);
  EXPECT_TRUE(fast.log == literal.log);
  // The first run's solution as the initial guess: the residual B - A X.
  const std::string saved = tmp.path("restart_fast");
  const Run fastGuess = solve(false, saved, true);
  const Run literalGuess = solve(true, saved, true);
  EXPECT_EQ(fastGuess.console, literalGuess.console);
  EXPECT_TRUE(fastGuess.restart == literalGuess.restart);
  EXPECT_TRUE(fastGuess.log == literalGuess.log);
}

TEST(FastSolve, IterationsAndInitialGuessStartMatchTheElementPath) {
  TempDir tmp;
  std::mt19937_64 rng(4242);
  for (const SystemCase& c : systemCases()) {
    System sys(c, tmp.dir(), rng);
    if (c.classifier)
      checkSolves<ClassifierProbe>(sys, tmp);
    else
      checkSolves<EstimatorProbe>(sys, tmp);
  }
}

// Evaluation through the model: the estimates equal the specified sums
// (over training points in order, each term rounded, then the bias) computed
// here with the scalar kernel between each new point and each training point.
TEST(FastEvaluation, EstimatesAndLabelsEqualTheSumsOverTrainingPointsInOrder) {
  LevelGuard guard;
  std::mt19937_64 rng(99);
  struct Case {
    const char* kernelType;
    long n;      // training points
    int points;  // new points
    int outputs;
  };
  std::vector<Case> cases;
  for (const char* k : kKernels) {
    cases.push_back({k, 1, 1, 1});
    cases.push_back({k, 2, 17, 2});
    cases.push_back({k, 33, 65, 3});
    cases.push_back({k, 1001, 130, 2});
    cases.push_back({k, 15, 1001, 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("kernel ") + c.kernelType + " n " + std::to_string(c.n) + " points " +
                 std::to_string(c.points) + " outputs " + std::to_string(c.outputs));
    const int d = 3;
    TempDir tmp;
    const std::vector<double> x = randomPoints(c.n, d, rng);
    const std::vector<double> newPoints = randomPoints(c.points, d, rng);
    std::vector<std::vector<double>> train(static_cast<std::size_t>(c.n), std::vector<double>(d));
    std::vector<std::vector<double>> fresh(static_cast<std::size_t>(c.points),
                                           std::vector<double>(d));
    for (long i = 0; i < c.n; ++i)
      for (int z = 0; z < d; ++z)
        train[static_cast<std::size_t>(i)][z] = x[static_cast<std::size_t>(i + z * c.n)];
    for (long i = 0; i < c.points; ++i)
      for (int z = 0; z < d; ++z)
        fresh[static_cast<std::size_t>(i)][z] =
            newPoints[static_cast<std::size_t>(i + z * c.points)];
    std::vector<std::vector<double>> targets;
    for (int r = 0; r < c.outputs; ++r) targets.push_back(labels(c.n, r == 0, rng));
    const std::vector<double> b = randomValues(static_cast<std::size_t>(c.outputs), rng);
    const std::vector<double> alfa = randomValues(static_cast<std::size_t>(c.outputs * c.n), rng);
    for (const char* prefix : {"lssvm_c", "lssvm_a"}) {
      writeFile(tmp.path(std::string(prefix) + "x.in"), samplesFile(train));
      writeFile(tmp.path(std::string(prefix) + "y.in"), targetsFile(targets));
      writeFile(tmp.path(std::string(prefix) + "par.in"), paramsFile(1.5, 0, {1.0}, 1e-6, 1e-9, 5));
    }
    writeFile(tmp.path("coefficients"), Bytes().f64s(b).f64s(alfa).str());
    writeFile(tmp.path("points"), pointsFile(fresh));

    // The sums, with the kernel between new point s (set 1) and training point g (set 2).
    auto kernel = createKernel(c.kernelType, 1.5, c.points, static_cast<int>(c.n), d,
                               newPoints.data(), x.data());
    std::vector<double> estimates(static_cast<std::size_t>(c.points * c.outputs));
    std::vector<std::int32_t> classes(estimates.size());
    for (int s = 0; s < c.points; ++s)
      for (int r = 0; r < c.outputs; ++r) {
        double estimate = 0.0, decision = 0.0;
        for (int g = 0; g < c.n; ++g) {
          const double psi = kernel->getKernel(s, g);
          const double a = alfa[static_cast<std::size_t>(g + r * c.n)];
          estimate = estimate + a * psi;
          decision = decision +
                     (a * targets[static_cast<std::size_t>(r)][static_cast<std::size_t>(g)]) * psi;
        }
        const std::size_t at = static_cast<std::size_t>(s + r * c.points);
        estimates[at] = estimate + b[static_cast<std::size_t>(r)];
        classes[at] = decision + b[static_cast<std::size_t>(r)] >= 0 ? 1 : -1;
      }
    const std::string expectedEstimates = Bytes().i32(c.outputs).f64s(estimates).str();
    Bytes expectedLabels;
    expectedLabels.i32(c.outputs);
    for (std::int32_t label : classes) expectedLabels.i32(label);

    for (SimdLevel level : levels()) {
      setSimdLevel(level);
      CoutCapture capture;
      LSSVM estimator(tmp.path("lssvm_ax.in").c_str(), tmp.path("lssvm_ay.in").c_str(),
                      tmp.path("lssvm_apar.in").c_str(), tmp.dir().c_str(), c.kernelType, false);
      estimator.approximate(tmp.path("coefficients").c_str(), tmp.path("points").c_str());
      EXPECT_TRUE(readFile(tmp.path("lssvm_app.out")) == expectedEstimates)
          << static_cast<int>(level);
      LSSVM classifier(tmp.path("lssvm_cx.in").c_str(), tmp.path("lssvm_cy.in").c_str(),
                       tmp.path("lssvm_cpar.in").c_str(), tmp.dir().c_str(), c.kernelType, false);
      classifier.classify(tmp.path("coefficients").c_str(), tmp.path("points").c_str());
      EXPECT_TRUE(readFile(tmp.path("lssvm_cl.out")) == expectedLabels.str())
          << static_cast<int>(level);
    }
  }
}

// Whole programs on one CPU and on every CPU: the same console bytes, exit
// status and files, for training from scratch, resuming, the initial-guess
// start and evaluation, with and without the cache. Large enough that the
// work is spread over threads.
TEST(Cores, OneCoreAndAllCoresGiveIdenticalRuns) {
  if (usableCores() < 2) GTEST_SKIP() << "needs at least two CPUs";
  std::mt19937_64 rng(5);
  const long n = 4200;
  const int d = 4;
  const std::vector<double> x = randomPoints(n, d, rng);
  std::vector<std::vector<double>> train(static_cast<std::size_t>(n), std::vector<double>(d));
  for (long i = 0; i < n; ++i)
    for (int z = 0; z < d; ++z)
      train[static_cast<std::size_t>(i)][z] = x[static_cast<std::size_t>(i + z * n)];
  const std::vector<double> p = randomPoints(300, d, rng);
  std::vector<std::vector<double>> points(300, std::vector<double>(d));
  for (long i = 0; i < 300; ++i)
    for (int z = 0; z < d; ++z)
      points[static_cast<std::size_t>(i)][z] = p[static_cast<std::size_t>(i + z * 300)];
  std::vector<std::vector<double>> targets;
  for (int r = 0; r < 2; ++r) targets.push_back(labels(n, true, rng));

  struct Step {
    const char* program;
    bool cacheFlag;
  };
  const Step steps[] = {{"train_classifier", true},
                        {"train_classifier_more", false},
                        {"train_classifier_from_guess", true},
                        {"classify_points", false},
                        {"train_estimator", false},
                        {"train_estimator_more", true},
                        {"train_estimator_from_guess", false},
                        {"estimate_points", false}};
  for (const char* kernelType : kKernels) {
    SCOPED_TRACE(kernelType);
    TempDir one, all;
    for (const TempDir* dir : {&one, &all}) {
      for (const char* prefix : {"lssvm_c", "lssvm_a"}) {
        writeFile(dir->path(std::string(prefix) + "x.in"), samplesFile(train));
        writeFile(dir->path(std::string(prefix) + "y.in"), targetsFile(targets));
        writeFile(dir->path(std::string(prefix) + "par.in"),
                  paramsFile(1.5, 0, {2.0}, 1e-9, 1e-12, 6));
      }
      writeFile(dir->path("lssvm_cl.in"), pointsFile(points));
      writeFile(dir->path("lssvm_app.in"), pointsFile(points));
    }
    for (const Step& step : steps) {
      SCOPED_TRACE(step.program);
      std::vector<std::string> args = {"", kernelType};
      if (step.cacheFlag) args.push_back("M");
      args[0] = one.dir();
      RunOptions single;
      single.cpuList = "0";
      const RunResult a = run(step.program, args, single);
      args[0] = all.dir();
      const RunResult b = run(step.program, args);
      EXPECT_EQ(a.status, 0) << a.err;
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.out, b.out);
      EXPECT_EQ(a.err, b.err);
      EXPECT_TRUE(one.files() == all.files());
    }
  }
}

}  // namespace
