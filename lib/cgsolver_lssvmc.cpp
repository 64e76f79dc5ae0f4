#include "cgsolver_lssvmc.h"

#include <cstring>

namespace packed {

const double* rowSegment(const double* matrix, std::int64_t total, std::int64_t sz, long row,
                         long colBegin, long colEnd, double* scratch) {
  if (colBegin >= row) return matrix + position(total, sz, row, colBegin);
  // Below the diagonal: element (row, c) is stored as (c, row).
  const long lowerEnd = colEnd < row ? colEnd : row;
  for (long c = colBegin; c < lowerEnd; ++c) scratch[c - colBegin] = matrix[position(total, sz, c, row)];
  if (colEnd > row)
    std::memcpy(scratch + (row - colBegin), matrix + position(total, sz, row, row),
                static_cast<std::size_t>(colEnd - row) * sizeof(double));
  return scratch;
}

}  // namespace packed

CGSolverForLSSVMClassifier::CGSolverForLSSVMClassifier() = default;

CGSolverForLSSVMClassifier::CGSolverForLSSVMClassifier(int size, double* vectorsYandD2,
                                                       Kernel* kernel, const double* gamma,
                                                       bool weightedGamma, double eps,
                                                       double deltaStop, int kMax,
                                                       const char* logFile, bool memoryIntensive,
                                                       const char* restartFile)
    : CGSolverExtended(2, size, vectorsYandD2, eps, deltaStop, kMax, logFile, restartFile) {
  _kernel = kernel;
  _gammaExpMin1 = binfile::allocate<double>(size, "the regularisation constants");
  for (int q = 0; q < size; ++q) _gammaExpMin1[q] = 1.0 / (weightedGamma ? gamma[q] : gamma[0]);
  _vectorY = vectorsYandD2;
  _memoryIntensive = memoryIntensive;
  if (memoryIntensive) {
    _sz = size;
    _total = packed::total(_sz);
    _matrixA = binfile::allocate<double>(_total, "the cached system matrix");
    for (long row = 0; row < size; ++row)
      computeRow(row, row, size, _matrixA.get() + packed::position(_total, _sz, row, row));
  }
}

CGSolverForLSSVMClassifier::~CGSolverForLSSVMClassifier() = default;

double CGSolverForLSSVMClassifier::calculateElementOfA(long row, long column) {
  const double K = _kernel->getKernel(static_cast<int>(row), static_cast<int>(column));
  double element = (_vectorY[row] * _vectorY[column]) * K;
  if (row == column) element = element + _gammaExpMin1[row];
  return element;
}

double CGSolverForLSSVMClassifier::getElementOfA(long row, long column) {
  if (!_memoryIntensive) return calculateElementOfA(row, column);
  if (column >= row) return _matrixA[packed::position(_total, _sz, row, column)];
  return _matrixA[packed::position(_total, _sz, column, row)];
}

// The elements of one row segment, each the double that calculateElementOfA gives.
void CGSolverForLSSVMClassifier::computeRow(long row, long colBegin, long colEnd, double* out) {
  _kernel->getKernelRow(static_cast<int>(row), static_cast<int>(colBegin),
                        static_cast<int>(colEnd), out);
  const double yRow = _vectorY[row];
  for (long c = colBegin; c < colEnd; ++c) out[c - colBegin] = (yRow * _vectorY[c]) * out[c - colBegin];
  if (row >= colBegin && row < colEnd) out[row - colBegin] = out[row - colBegin] + _gammaExpMin1[row];
}

const double* CGSolverForLSSVMClassifier::getRowOfA(long row, long colBegin, long colEnd,
                                                    double* scratch) {
  if (_memoryIntensive)
    return packed::rowSegment(_matrixA.get(), _total, _sz, row, colBegin, colEnd, scratch);
  computeRow(row, colBegin, colEnd, scratch);
  return scratch;
}
