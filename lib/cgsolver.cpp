/*
 * Solves several linear systems that share one symmetric matrix by conjugate gradients, with
 * separate step lengths and stopping decisions per right-hand side. The constructor sets the
 * starting state, and solve() then repeats beginIteration, calculatePtAP and finishIteration until
 * the latter returns false. A caller may instead drive the loop itself: beginSolve, then the
 * beginIteration that hands out vector pointers, its own product added into W, then
 * finishIteration, which forms the missing p^T A p. Vector v occupies elements v * size onwards in
 * B, X, R, P and W, and the flags in _active decide which vectors take part in an iteration.
 */
#include "cgsolver.h"

#include <cmath>
#include <cstdint>

#include "extendedstep.h"

// Starting from X = 0 makes the residual equal to B, so R and P begin as copies of B and rho as
// its squared norm. B itself is not copied for the evaluation pass, which reads it through the
// pointer in each iteration, so the caller must keep it alive and unchanged.
CGSolver::CGSolver(int numberOfVectors, long size, double* vectorsB, double eps, double deltaStop,
                   long kMax, SolverOutput& output)
    : _output(output) {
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
  _epsTimesNormB = binfile::allocate<double>(m, "the solver's vectors");
  _deltaStop = deltaStop;
  _accurateEnough = binfile::allocate<bool>(m, "the solver's vectors");
  // These flags have no values yet: beginIteration fills _active, and finishIteration fills
  // _noStep before reading it.
  _active = binfile::allocate<bool>(m, "the solver's vectors");
  _noStep = binfile::allocate<bool>(m, "the solver's vectors");
  for (int v = 0; v < m; ++v) _accurateEnough[v] = false;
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
    // The residual limit is relative to the right-hand side: B = (3, 4) gives rho = 25, and eps =
    // 0.001 gives a limit of 0.005.
    _epsTimesNormB[v] = std::sqrt(rho) * eps;
  }
  _previousFi = binfile::allocate<double>(m, "the solver's vectors");
  for (int v = 0; v < m; ++v) _previousFi[v] = 0.0;
  resetVectors(_vectorsX.get());

  _k = 0;
  // In exact arithmetic conjugate gradients need at most size steps, so a larger limit is cut:
  // kMax = 1000 with size = 200 becomes 200.
  _kMax = static_cast<int>(kMax > size ? size : kMax);
  if (kMax > size) _output.iterationLimitLowered(size);
  _output.beginLogRecord();
}

CGSolver::~CGSolver() {
  _output.endLogRecord(_k);
}

void CGSolver::resetVectors(double* vectors) {
  const long total = static_cast<long>(_numberOfVectors) * _size;
  for (long i = 0; i < total; ++i) vectors[i] = 0.0;
}

// The result need not lie in scratch, so callers must read through the returned pointer; its
// element 0 is column colBegin.
const double* CGSolver::getRowOfA(long row, long colBegin, long colEnd, double* scratch) {
  for (long c = colBegin; c < colEnd; ++c) scratch[c - colBegin] = getElementOfA(row, c);
  return scratch;
}

// Fills just the part on or right of the diagonal and leaves the other places of out untouched.
// With rowBegin = 4 and colBegin = 5, row 6 starts at column 6, which is place 1 of its line.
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

// The test comes after the work, so at least one iteration runs. The returned solution stays owned
// by the solver.
double* CGSolver::solve() {
  beginSolve();
  do {
    beginIteration();
    // a. W = A * P and p^T A p.
    _pTAp = calculatePtAP();
  } while (finishIteration());
  return _vectorsX.get();
}

void CGSolver::beginSolve() {
  _output.tableHeader(_kMax, _deltaStop, _epsTimesNormB.get(), _numberOfVectors);
  _previousRhoStore = binfile::allocate<double>(_numberOfVectors, "the solver's vectors");
}

// _active is frozen for the whole iteration, while finishIteration updates _accurateEnough. W must
// be zero because the products add into it.
void CGSolver::beginIteration() {
  for (int v = 0; v < _numberOfVectors; ++v) _active[v] = !_accurateEnough[v];
  resetVectors(_vectorsW.get());
}

// Packs the active vectors without gaps: if vector 1 of three has stopped, entries 0 and 1 refer
// to vectors 0 and 2 and the result is 2. The array needs room for all vectors.
int CGSolver::beginIteration(SymmetricProduct::Vector* vectors, const double* labels) {
  beginIteration();
  int count = 0;
  for (int v = 0; v < _numberOfVectors; ++v)
    if (_active[v])
      vectors[count++] = {_vectorsP.get() + v * _size, _vectorsW.get() + v * _size, labels};
  return count;
}

bool CGSolver::finishIteration() {
  const int m = _numberOfVectors;
  const long n = _size;
  double* previousRho = _previousRhoStore.get();
  // p^T A p, unless the product was made by calculatePtAP.
  if (!_pTAp) _pTAp = sumsOfPtW();
  // Moving the sums out leaves _pTAp null, so values from this iteration cannot be taken for those
  // of the next.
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
    // The step length rho / pAp is passed as two numbers, not as a quotient already rounded. This
    // must run before P is replaced below.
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
    // Needs the new R and both rho values: when rho falls from 25 to 1, the old direction enters
    // with weight 0.04. prev cannot be 0 here, since such a vector was marked _noStep.
    for (long i = 0; i < n; ++i) P[i] = extendedStep(rho, P[i], prev, R[i]);
  }

  // f. Iteration number.
  ++_k;
  _output.iterationNumber(_k);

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
    // With R = B - A X this equals X^T A X / 2 - B^T X, the function being minimised, without
    // another matrix product. For A = 2, B = 4, X = 2 the residual is 0 and Fi is -4.
    Fi = (-Fi) * 0.5;

    _output.logPair(Fi, _rho[v]);

    const double tempFi = Fi >= 0 ? Fi : -Fi;
    // Magnitudes are compared, and the stored one starts at 0, so the first iteration yields |Fi|
    // itself; going from -4 to -4.5 yields 0.5.
    double deltaFi = tempFi - _previousFi[v];
    if (deltaFi < 0) deltaFi = -deltaFi;
    _previousFi[v] = tempFi;

    const double norm = std::sqrt(_rho[v]);
    if (_active[v]) {
      _output.tableRow(firstToBeDisplayed, v, Fi, deltaFi, norm);
      firstToBeDisplayed = false;
    }

    const bool old = _accurateEnough[v];
    const bool costRule = deltaFi < _deltaStop;
    const bool residualRule = norm < _epsTimesNormB[v];
    const bool stuck = _active[v] && _noStep[v];
    // Including the old flag makes stopping permanent. Both comparisons are strict, so a
    // _deltaStop of 0 switches the cost rule off.
    _accurateEnough[v] = old || costRule || residualRule || stuck;
    // Reports a vector once, on the iteration it stops; the cost rule is named first when several
    // reasons hold.
    if (!old && _accurateEnough[v]) {
      if (costRule)
        _output.stopped(v, SolverOutput::Stop::CostFunction, _deltaStop);
      else if (residualRule)
        _output.stopped(v, SolverOutput::Stop::Residual, _epsTimesNormB[v]);
      else
        _output.stopped(v, SolverOutput::Stop::NoProgress, 0.0);
    }
    notAccurateEnough = notAccurateEnough || !_accurateEnough[v];
  }
  // h. Empty line after every iteration.
  _output.endOfIteration();
  if (_k < _kMax && notAccurateEnough) return true;
  endSolve();
  return false;
}

void CGSolver::endSolve() {
  if (_k == _kMax) _output.iterationLimitReached();
  _previousRhoStore.reset();
}

// W was cleared by beginIteration.
std::unique_ptr<double[]> CGSolver::calculatePtAP() {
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
    // Entries of stopped vectors stay uninitialised, so readers must check _active first, as
    // finishIteration does.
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
          // Elements below the diagonal are represented by their mirror images, so they are passed
          // over here.
          if (col < row) continue;
          const double elementOfA = getElementOfA(row, col);
          for (int v = 0; v < m; ++v) {
            if (!_active[v]) continue;
            const long off = v * n;
            double deltaW = P[off + col] * elementOfA;
            W[off + row] = deltaW + W[off + row];
            // An element off the diagonal stands for two matrix entries and feeds both W[row] and
            // W[col]; a diagonal one must count once.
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

// _sharedRows takes precedence when set. Otherwise a SymmetricProduct is built on first use and
// kept for later iterations.
void CGSolver::multiplyByRows(const double* P, double* W, const bool* active) {
  if (_sharedRows) {
    _sharedRows->multiply(P, W, active);
    return;
  }
  if (!_product)
    _product = std::make_unique<SymmetricProduct>(_size, _numberOfVectors, rowsAreStored());
  _product->multiply(
      [](void* solver, long row, long colBegin, long colEnd, double* scratch) {
        // The lambdas capture nothing; they get the solver back from the untyped pointer, which is
        // the this passed after them.
        return static_cast<CGSolver*>(solver)->getRowOfA(row, colBegin, colEnd, scratch);
      },
      [](void* solver, long rowBegin, long rowEnd, long colBegin, long colEnd, double* out,
         long stride) {
        static_cast<CGSolver*>(solver)->getBlockOfA(rowBegin, rowEnd, colBegin, colEnd, out,
                                                    stride);
      },
      this, P, W, active);
}
