/*
 * Adds saving, resuming and warm starts to the conjugate-gradient solver. Construction with a
 * restart file loads the whole iteration state, so the solve continues where it stopped. The
 * initial-guess start keeps only the loaded solution X, rebuilds the residual from it with one
 * matrix product and begins counting again at zero. Both routes then run the base iterations and
 * end by writing the state back in the layout that loading expects.
 */
#include "cgsolvex.h"

#include <cmath>
#include <cstdint>
#include <iostream>

namespace {

// The count, then X, P and R of m * n doubles each, then two arrays of m: m = 2 and n = 3 give 8 *
// (1 + 18 + 4) = 184 bytes. The casts keep the products in 64 bits.
std::int64_t restartLength(int m, long n) {
  return 8 * (1 + 3 * static_cast<std::int64_t>(m) * n + 2 * static_cast<std::int64_t>(m));
}

// Opens a restart file and checks its length and iteration count; returns the
// count truncated toward zero. The values themselves are checked by the caller.
int openRestartFile(binfile::InputFile& file, const std::string& path, int m, long n) {
  if (!file.open(path)) binfile::fail("Error opening input file : " + path + " !\n");
  if (file.length() != restartLength(m, n))
    binfile::failFile("wrong length for this training set", path);
  const double count = file.readDouble();
  // The upper bound keeps the cast to int in range. Truncation comes before the comparison, so
  // 12.7 is taken as 12 and -0.5 as 0.
  if (!std::isfinite(count) || std::trunc(count) < 0.0 || std::trunc(count) > 2147483646.0)
    binfile::failFile("bad iteration count", path);
  return static_cast<int>(count);
}

}  // namespace

void CGSolverExtended::checkRestartFile(const std::string& path, int numberOfVectors, long size) {
  binfile::InputFile file;
  openRestartFile(file, path, numberOfVectors, size);
  const std::int64_t count = 3 * static_cast<std::int64_t>(numberOfVectors) * size +
                             2 * static_cast<std::int64_t>(numberOfVectors);
  // Read in pieces so that the check needs no memory of the file's size.
  double buffer[4096];
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t piece = count - done < 4096 ? count - done : 4096;
    file.readDoubles(buffer, piece);
    binfile::requireFinite(buffer, piece, path);
    done += piece;
  }
}

CGSolverExtended::CGSolverExtended(int numberOfVectors, long size, double* vectorsB, double eps,
                                   double deltaStop, long kMax, SolverOutput& output,
                                   const char* restartValuesFile)
    : CGSolver(numberOfVectors, size, vectorsB, eps, deltaStop, kMax, output) {
  if (restartValuesFile == nullptr) {
    _startIteration = 0;
    return;
  }
  loadRestartFile(restartValuesFile, kMax);
}

void CGSolverExtended::loadRestartFile(const char* path, long kMax) {
  const int m = _numberOfVectors;
  const long n = _size;
  const std::int64_t total = static_cast<std::int64_t>(m) * n;
  binfile::InputFile file;
  const int count = openRestartFile(file, path, m, n);
  // The reading order must match the writing order in saveRestartFile; the length check cannot
  // detect swapped blocks.
  file.readDoubles(_vectorsX.get(), total);
  file.readDoubles(_vectorsP.get(), total);
  file.readDoubles(_vectorsR.get(), total);
  file.readDoubles(_rho.get(), m);
  file.readDoubles(_previousFi.get(), m);
  file.close();
  if (!binfile::allFinite(_vectorsX.get(), total) || !binfile::allFinite(_vectorsP.get(), total) ||
      !binfile::allFinite(_vectorsR.get(), total) || !binfile::allFinite(_rho.get(), m) ||
      !binfile::allFinite(_previousFi.get(), m))
    binfile::failFile("value not finite", path);
  _k = count;
  _startIteration = _k;
  // kMax counts further iterations on top of the loaded ones, capped at n in total: count 30, kMax
  // 50 and n 60 give 80, lowered to 60.
  std::int64_t limit = static_cast<std::int64_t>(_k) + kMax;
  if (limit > n) {
    output().iterationLimitLowered(n);
    limit = n;
  }
  _kMax = static_cast<int>(limit);
}

CGSolverExtended::~CGSolverExtended() {
  // Runs before the base destructor, which ends the log record, and leaves in _k only this run's
  // iterations: resumed at 30 and stopped at 45 gives 15.
  _k -= _startIteration;
}

void CGSolverExtended::makeInitialGuessStart() {
  beginInitialGuess();
  if (providesRows()) {
    multiplyByRows(_vectorsP.get(), _vectorsR.get(), nullptr);
  } else {
    // Each element is fetched once and applied to all vectors. This path subtracts A * X directly
    // and does not use the -X held in P.
    const int m = _numberOfVectors;
    const long n = _size;
    double* R = _vectorsR.get();
    const double* X = _vectorsX.get();
    for (long i = 0; i < n; ++i) {
      for (long k = 0; k < n; ++k) {
        const double element = getElementOfA(i, k);
        for (int v = 0; v < m; ++v) {
          const long off = v * n;
          const double product = element * X[off + k];
          R[off + i] = R[off + i] - product;
        }
      }
    }
  }
  finishInitialGuess();
}

// R = B - A * X, each residual element taking its terms in ascending column
// order: r - a * x is r + a * (-x) bit for bit, so the residual is the
// product of A with -X added onto B; P serves for -X.
void CGSolverExtended::beginInitialGuess() {
  const std::int64_t total = static_cast<std::int64_t>(_numberOfVectors) * _size;
  // Turns the total limit back into the iterations still allowed, so it must come before _k is
  // cleared: limit 80 at count 30 leaves 50.
  _kMax -= _k;
  _k = 0;
  double* R = _vectorsR.get();
  const double* X = _vectorsX.get();
  for (std::int64_t i = 0; i < total; ++i) R[i] = _vectorsB[i];
  double* minusX = _vectorsP.get();
  for (std::int64_t i = 0; i < total; ++i) minusX[i] = -X[i];
}

// The entries point into this solver's own P and R, so the caller must complete the product before
// calling finishInitialGuess, which overwrites P.
int CGSolverExtended::beginInitialGuess(SymmetricProduct::Vector* vectors, const double* labels) {
  beginInitialGuess();
  for (int v = 0; v < _numberOfVectors; ++v)
    vectors[v] = {_vectorsP.get() + v * _size, _vectorsR.get() + v * _size, labels};
  return _numberOfVectors;
}

void CGSolverExtended::finishInitialGuess() {
  const int m = _numberOfVectors;
  const long n = _size;
  const std::int64_t total = static_cast<std::int64_t>(m) * n;
  const double* R = _vectorsR.get();
  for (int v = 0; v < m; ++v) {
    const double* Rv = R + v * n;
    double rho = 0.0;
    for (long i = 0; i < n; ++i) {
      const double square = Rv[i] * Rv[i];
      rho = square + rho;
    }
    _rho[v] = rho;
  }
  // The first search direction is the residual itself. P held -X until the product was done, so it
  // can only be replaced now.
  for (std::int64_t i = 0; i < total; ++i) _vectorsP[i] = R[i];
  for (int v = 0; v < m; ++v) _previousFi[v] = 0.0;
  _startIteration = 0;
  if (_kMax > n) {
    output().iterationLimitLowered(n);
    _kMax = static_cast<int>(n);
  }
}

double* CGSolverExtended::solve(const char* restartValuesFile, bool onlyInitialGuess) {
  if (onlyInitialGuess) makeInitialGuessStart();
  CGSolver::solve();
  return finishSolve(restartValuesFile);
}

double* CGSolverExtended::finishSolve(const char* restartValuesFile) {
  saveRestartFile(restartValuesFile);
  return _vectorsX.get();
}

void CGSolverExtended::saveRestartFile(const char* path) {
  const int m = _numberOfVectors;
  const std::int64_t total = static_cast<std::int64_t>(m) * _size;
  // Checked before the file is opened, so a state that is not finite leaves a restart file already
  // at path untouched.
  if (!binfile::allFinite(_vectorsX.get(), total) || !binfile::allFinite(_vectorsP.get(), total) ||
      !binfile::allFinite(_vectorsR.get(), total) || !binfile::allFinite(_rho.get(), m) ||
      !binfile::allFinite(_previousFi.get(), m))
    throw Overflow{};
  binfile::AtomicWriter out;
  // A failed save does not throw: the solution is still returned, and restartSaved() reports the
  // failure.
  if (!out.open(path)) {
    output().err() << "ERROR opening file " << path << " !\n";
    _restartSaved = false;
    return;
  }
  // This is the total count, including iterations loaded from an earlier file, because the
  // destructor subtracts them only later.
  const double count = _k;
  out.writeDoubles(&count, 1);
  out.writeDoubles(_vectorsX.get(), total);
  out.writeDoubles(_vectorsP.get(), total);
  out.writeDoubles(_vectorsR.get(), total);
  out.writeDoubles(_rho.get(), m);
  out.writeDoubles(_previousFi.get(), m);
  if (!out.commit()) {
    output().err() << "ERROR writing " << path << " !\n";
    _restartSaved = false;
  }
}
