#include "cgsolver.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <iostream>

#include "symproduct.h"

namespace {

// x + (rho * p) / divisor with the product and quotient held in extended
// precision; only the stored result is rounded to double.
inline double extendedStep(double rho, double p, double divisor, double x) {
  const long double temp1 = static_cast<long double>(rho) * static_cast<long double>(p);
  const long double temp2 = temp1 / static_cast<long double>(divisor);
  return static_cast<double>(temp2 + static_cast<long double>(x));
}

inline double extendedStepSubtract(double rho, double w, double divisor, double r) {
  const long double temp1 = static_cast<long double>(rho) * static_cast<long double>(w);
  const long double temp2 = temp1 / static_cast<long double>(divisor);
  return static_cast<double>(static_cast<long double>(r) - temp2);
}

}  // namespace

CGSolver::CGSolver() = default;

CGSolver::CGSolver(int numberOfVectors, long size, double* vectorsB, double eps, double deltaStop,
                   long kMax, const char* logFile, bool holdOutput) {
  if (holdOutput) _held = std::make_unique<HeldOutput>();
  _size = size;
  _numberOfVectors = numberOfVectors;
  _vectorsB = vectorsB;
  const std::int64_t total = static_cast<std::int64_t>(numberOfVectors) * size;
  _vectorsR = binfile::allocate<double>(total, "the solver's vectors");
  _vectorsP = binfile::allocate<double>(total, "the solver's vectors");
  _vectorsX = binfile::allocate<double>(total, "the solver's vectors");
  _vectorsW = binfile::allocate<double>(total, "the solver's vectors");
  resetVectors(_vectorsW.get());
  const int m = numberOfVectors;
  _rho = binfile::allocate<double>(m, "the solver's vectors");
  _eps_times_normB = binfile::allocate<double>(m, "the solver's vectors");
  _deltaStop = deltaStop;
  _accurate_enough = binfile::allocate<bool>(m, "the solver's vectors");
  _active = binfile::allocate<bool>(m, "the solver's vectors");
  _noStep = binfile::allocate<bool>(m, "the solver's vectors");
  for (int v = 0; v < m; ++v) _accurate_enough[v] = false;
  for (int v = 0; v < m; ++v) {
    const long off = v * size;
    double rho = 0.0;
    for (long i = 0; i < size; ++i) {
      const double b = vectorsB[off + i];
      const double square = b * b;
      rho = square + rho;
      _vectorsR[off + i] = b;
      _vectorsP[off + i] = b;
    }
    _rho[v] = rho;
    _eps_times_normB[v] = std::sqrt(rho) * eps;
  }
  _previousFi = binfile::allocate<double>(m, "the solver's vectors");
  for (int v = 0; v < m; ++v) _previousFi[v] = 0.0;
  resetVectors(_vectorsX.get());

  _k = 0;
  _kMax = static_cast<int>(kMax > size ? size : kMax);
  if (kMax > size) out() << "Adjusting maximal number of iterations to " << size << " !\n";

  _logFileName = logFile;
  if (_held)
    _held->mark();
  else
    openLog();
}

void CGSolver::openLog() {
  _logFile.reset(std::fopen(_logFileName.c_str(), "ab"));
  if (!_logFile) {
    err() << "Error opening logfile : " << _logFileName << " !\n";
  } else {
    _logOpened = true;
    std::fseek(_logFile.get(), 0, SEEK_END);
    _logStartPos = std::ftell(_logFile.get());
    const std::int32_t dummy = 0;
    std::fwrite(&dummy, sizeof dummy, 1, _logFile.get());
  }
}

CGSolver::~CGSolver() {
  if (_logOpened) {
    _logFile.reset();
    binfile::File log(std::fopen(_logFileName.c_str(), "r+b"));
    if (!log) {
      err() << "Error opening logfile : " << _logFileName << " !\n";
    } else {
      std::fseek(log.get(), _logStartPos, SEEK_SET);
      const std::int32_t numberOfIterations = _k;
      std::fwrite(&numberOfIterations, sizeof numberOfIterations, 1, log.get());
    }
  }
}

void CGSolver::logPair(double Fi, double rho) {
  if (_held) {
    _heldPairs.push_back(Fi);
    _heldPairs.push_back(rho);
  } else if (_logFile) {
    const double pair[2] = {Fi, rho};
    std::fwrite(pair, sizeof(double), 2, _logFile.get());
  }
}

void CGSolver::releaseOutput() {
  if (!_held) return;
  std::unique_ptr<HeldOutput> held = std::move(_held);
  held->replay([](void* solver) { static_cast<CGSolver*>(solver)->openLog(); }, this);
  if (_logFile && !_heldPairs.empty())
    std::fwrite(_heldPairs.data(), sizeof(double), _heldPairs.size(), _logFile.get());
  _heldPairs.clear();
  _heldPairs.shrink_to_fit();
}

void CGSolver::resetVectors(double* vectors) {
  const long total = static_cast<long>(_numberOfVectors) * _size;
  for (long i = 0; i < total; ++i) vectors[i] = 0.0;
}

const double* CGSolver::getRowOfA(long row, long colBegin, long colEnd, double* scratch) {
  for (long c = colBegin; c < colEnd; ++c) scratch[c - colBegin] = getElementOfA(row, c);
  return scratch;
}

void CGSolver::getBlockOfA(long rowBegin, long rowEnd, long colBegin, long colEnd, double* out,
                           long stride) {
  for (long row = rowBegin; row < rowEnd; ++row) {
    double* target = out + (row - rowBegin) * stride;
    const long from = row > colBegin ? row : colBegin;
    if (from >= colEnd) continue;
    const double* values = getRowOfA(row, from, colEnd, target + (from - colBegin));
    if (values != target + (from - colBegin))
      for (long c = from; c < colEnd; ++c) target[c - colBegin] = values[c - from];
  }
}

void CGSolver::printHeader() {
  std::ostream& cout = out();
  cout << std::setw(10) << "Iteration" << std::setw(10) << "SetEq" << std::setw(17) << "Costfun"
       << std::setw(22) << "Delta costfun" << std::setw(16) << "Rho"
       << "\n";
  cout << std::setw(4) << "(" << _kMax << ")" << std::setw(42) << "(" << _deltaStop << ")"
       << std::setw(12) << "(" << _eps_times_normB[0];
  for (int v = 1; v < _numberOfVectors; ++v) cout << "/" << _eps_times_normB[v];
  cout << ")\n";
  cout << " =========     =====         ========         =============         ===========\n\n";
}

double* CGSolver::solve() {
  beginSolve();
  do {
    beginIteration();
    // a. W = A * P and p^T A p.
    _pTAp = calculate_Pt_A_P();
  } while (finishIteration());
  endSolve();
  return _vectorsX.get();
}

void CGSolver::beginSolve() {
  printHeader();
  _previousRhoStore = binfile::allocate<double>(_numberOfVectors, "the solver's vectors");
}

void CGSolver::beginIteration() {
  for (int v = 0; v < _numberOfVectors; ++v) _active[v] = !_accurate_enough[v];
  resetVectors(_vectorsW.get());
}

bool CGSolver::finishIteration() {
  const int m = _numberOfVectors;
  const long n = _size;
  std::ostream& cout = out();
  double* previousRho = _previousRhoStore.get();
  // p^T A p, unless the product was made by calculate_Pt_A_P.
  if (!_pTAp) _pTAp = sumsOfPtW();
  std::unique_ptr<double[]> pTAp = std::move(_pTAp);
  // A vector whose p^T A p or rho is exactly 0 cannot step: it keeps its state.
  for (int v = 0; v < m; ++v) _noStep[v] = _active[v] && (pTAp[v] == 0.0 || _rho[v] == 0.0);

  // b. and c. New solutions and residuals.
  for (int v = 0; v < m; ++v) {
    if (!_active[v] || _noStep[v]) continue;
    const long off = v * n;
    const double rho = _rho[v];
    const double pAp = pTAp[v];
    double* X = _vectorsX.get() + off;
    const double* P = _vectorsP.get() + off;
    for (long i = 0; i < n; ++i) X[i] = extendedStep(rho, P[i], pAp, X[i]);
  }
  for (int v = 0; v < m; ++v) {
    if (!_active[v] || _noStep[v]) continue;
    const long off = v * n;
    const double rho = _rho[v];
    const double pAp = pTAp[v];
    double* R = _vectorsR.get() + off;
    const double* W = _vectorsW.get() + off;
    for (long i = 0; i < n; ++i) R[i] = extendedStepSubtract(rho, W[i], pAp, R[i]);
  }
  pTAp.reset();

  // d. New rho.
  for (int v = 0; v < m; ++v) previousRho[v] = _rho[v];
  for (int v = 0; v < m; ++v) {
    if (!_active[v] || _noStep[v]) continue;
    const double* R = _vectorsR.get() + v * n;
    double rho = 0.0;
    for (long i = 0; i < n; ++i) {
      const double square = R[i] * R[i];
      rho = square + rho;
    }
    _rho[v] = rho;
  }

  // e. New search directions.
  for (int v = 0; v < m; ++v) {
    if (!_active[v] || _noStep[v]) continue;
    const long off = v * n;
    const double rho = _rho[v];
    const double prev = previousRho[v];
    double* P = _vectorsP.get() + off;
    const double* R = _vectorsR.get() + off;
    for (long i = 0; i < n; ++i) P[i] = extendedStep(rho, P[i], prev, R[i]);
  }

  // f. Iteration number.
  ++_k;
  cout << std::setw(6) << _k;

  // g. Evaluation pass over every vector, stopped ones included.
  bool firstToBeDisplayed = true;
  bool notAccurateEnough = false;
  for (int v = 0; v < m; ++v) {
    const long off = v * n;
    const double* X = _vectorsX.get() + off;
    const double* R = _vectorsR.get() + off;
    const double* B = _vectorsB + off;
    double Fi = 0.0;
    for (long i = 0; i < n; ++i) {
      const double temp = R[i] + B[i];
      const double term = X[i] * temp;
      Fi = term + Fi;
    }
    Fi = (-Fi) * 0.5;

    logPair(Fi, _rho[v]);

    const double tempFi = Fi >= 0 ? Fi : -Fi;
    double deltaFi = tempFi - _previousFi[v];
    if (deltaFi < 0) deltaFi = -deltaFi;
    _previousFi[v] = tempFi;

    const double norm = std::sqrt(_rho[v]);
    if (_active[v]) {
      if (!firstToBeDisplayed) cout << std::setw(6) << " ";
      cout << std::setw(12) << (v + 1) << std::setw(19) << Fi << std::setw(20) << deltaFi
           << std::setw(20) << norm << "\n";
      firstToBeDisplayed = false;
    }

    const bool old = _accurate_enough[v];
    const bool costRule = deltaFi < _deltaStop;
    const bool residualRule = norm < _eps_times_normB[v];
    const bool stuck = _active[v] && _noStep[v];
    _accurate_enough[v] = old || costRule || residualRule || stuck;
    if (!old && _accurate_enough[v]) {
      cout << "                              Calculation stopped for set " << (v + 1) << " : ";
      if (costRule)
        cout << "delta cost function < " << _deltaStop << " !\n";
      else if (residualRule)
        cout << "rho < eps*norm(B)=" << _eps_times_normB[v] << " !\n";
      else
        cout << "no further progress possible !\n";
    }
    notAccurateEnough = notAccurateEnough || !_accurate_enough[v];
  }
  // h. Empty line after every iteration.
  cout << "\n";
  return _k < _kMax && notAccurateEnough;
}

void CGSolver::endSolve() {
  if (_k == _kMax)
    out() << "  *** Maximal number of iterations reached ***  Calculation stopped *** \n\n";
  _previousRhoStore.reset();
}

// W was cleared by beginIteration.
std::unique_ptr<double[]> CGSolver::calculate_Pt_A_P() {
  if (providesRows())
    productByRows();
  else
    productElementByElement();
  return sumsOfPtW();
}

std::unique_ptr<double[]> CGSolver::sumsOfPtW() {
  const int m = _numberOfVectors;
  const long n = _size;
  auto result = binfile::allocate<double>(m, "the solver's vectors");
  for (int v = 0; v < m; ++v) {
    if (!_active[v]) continue;
    const double* P = _vectorsP.get() + v * n;
    const double* W = _vectorsW.get() + v * n;
    double sum = 0.0;
    for (long p = 0; p < n; ++p) {
      const double term = P[p] * W[p];
      sum = term + sum;
    }
    result[v] = sum;
  }
  return result;
}

// The literal traversal: square blocks of 15 x 15, row blocks outside, column
// blocks inside, one getElementOfA per element of the upper triangle.
void CGSolver::productElementByElement() {
  const int m = _numberOfVectors;
  const long n = _size;
  const long blockSize = n < 15 ? n : 15;
  double* P = _vectorsP.get();
  double* W = _vectorsW.get();
  for (_baseRow = 0; _baseRow < n;) {
    const long toRow = min(_baseRow + blockSize, n);
    for (_baseColumn = 0; _baseColumn < n;) {
      const long toColumn = min(_baseColumn + blockSize, n);
      for (long row = _baseRow; row < toRow; ++row) {
        for (long col = _baseColumn; col < toColumn; ++col) {
          if (col < row) continue;
          const double elementOfA = getElementOfA(row, col);
          for (int v = 0; v < m; ++v) {
            if (!_active[v]) continue;
            const long off = v * n;
            double deltaW = P[off + col] * elementOfA;
            W[off + row] = deltaW + W[off + row];
            if (col > row) {
              deltaW = P[off + row] * elementOfA;
              W[off + col] = deltaW + W[off + col];
            }
          }
        }
      }
      _baseColumn = toColumn;
    }
    _baseRow = toRow;
  }
}

// The same sums in the same order, row by row: every W[i] receives its terms
// P[j] * A(i, j) in ascending j (first the terms of the rows above, then the
// diagonal, then the rest of its own row), each product rounded before it is
// added, exactly as in the blocked traversal.
void CGSolver::productByRows() {
  multiplyByRows(_vectorsP.get(), _vectorsW.get(), _active.get());
}

void CGSolver::multiplyByRows(const double* P, double* W, const bool* active) {
  if (_sharedRows) {
    _sharedRows->multiply(P, W, active);
    return;
  }
  if (!_product)
    _product = std::make_unique<SymmetricProduct>(_size, _numberOfVectors, rowsAreStored());
  _product->multiply(
      [](void* solver, long row, long colBegin, long colEnd, double* scratch) {
        return static_cast<CGSolver*>(solver)->getRowOfA(row, colBegin, colEnd, scratch);
      },
      [](void* solver, long rowBegin, long rowEnd, long colBegin, long colEnd, double* out,
         long stride) {
        static_cast<CGSolver*>(solver)->getBlockOfA(rowBegin, rowEnd, colBegin, colEnd, out,
                                                    stride);
      },
      this, P, W, active);
}
