/*
 * Fills caller-owned buffers with elements of two system matrices. Kernel values are fetched first
 * and then corrected in place, so the order of the steps decides the result: labels scale a row
 * before the diagonal term is added. The block functions apply the same operations as the row
 * functions to each row, placing rows a stride apart. In the bordered system, index 0 belongs to
 * the border and kernel indices are one lower.
 */
#include "systemrows.h"

#include "simd.h"

namespace systemrows {

void classifierRow(Kernel* kernel, const double* labels, const double* gammaRecip, long row,
                   long colBegin, long colEnd, double* out) {
  kernel->getKernelRow(static_cast<int>(row), static_cast<int>(colBegin), static_cast<int>(colEnd),
                       out);
  if (labels != nullptr)
    labelProductRow(out, labels + colBegin, labels[row], static_cast<int>(colEnd - colBegin));
  // Added after the label product, so the term itself is not scaled. With colBegin 4 and row 6 it
  // lands in out[2].
  if (row >= colBegin && row < colEnd) out[row - colBegin] = out[row - colBegin] + gammaRecip[row];
}

void classifierBlock(Kernel* kernel, const double* labels, const double* gammaRecip, long rowBegin,
                     long rowEnd, long colBegin, long colEnd, double* out, long stride) {
  kernel->getKernelBlock(static_cast<int>(rowBegin), static_cast<int>(rowEnd),
                         static_cast<int>(colBegin), static_cast<int>(colEnd), out, stride);
  const int count = static_cast<int>(colEnd - colBegin);
  for (long row = rowBegin; row < rowEnd; ++row) {
    double* values = out + (row - rowBegin) * stride;
    if (labels != nullptr) labelProductRow(values, labels + colBegin, labels[row], count);
    if (row >= colBegin && row < colEnd)
      values[row - colBegin] = values[row - colBegin] + gammaRecip[row];
  }
}

void borderedRow(Kernel* kernel, const double* gammaRecip, long row, long colBegin, long colEnd,
                 double* out) {
  if (row == 0) {  // the border row
    for (long c = colBegin; c < colEnd; ++c) out[c - colBegin] = c == 0 ? 0.0 : 1.0;
    return;
  }
  // c is the first column left to fill. For colBegin 0 and colEnd 5, kernel columns 0 to 3 go to
  // out[1] to out[4].
  long c = colBegin;
  if (c == 0 && c < colEnd) {  // the border column
    out[0] = 1.0;
    c = 1;
  }
  if (c >= colEnd) return;
  kernel->getKernelRow(static_cast<int>(row - 1), static_cast<int>(c - 1),
                       static_cast<int>(colEnd - 1), out + (c - colBegin));
  if (row >= c && row < colEnd) out[row - colBegin] = out[row - colBegin] + gammaRecip[row - 1];
}

void borderedBlock(Kernel* kernel, const double* gammaRecip, long rowBegin, long rowEnd,
                   long colBegin, long colEnd, double* out, long stride) {
  long row0 = rowBegin;
  if (row0 == 0) {  // the border row
    for (long c = colBegin; c < colEnd; ++c) out[c - colBegin] = c == 0 ? 0.0 : 1.0;
    row0 = 1;
  }
  if (row0 >= rowEnd) return;
  long col0 = colBegin;
  if (col0 == 0) {  // the border column
    for (long row = row0; row < rowEnd; ++row) out[(row - rowBegin) * stride] = 1.0;
    col0 = 1;
  }
  // A block made only of border elements ends here, before an empty range reaches the kernel.
  if (col0 >= colEnd) return;
  kernel->getKernelBlock(static_cast<int>(row0 - 1), static_cast<int>(rowEnd - 1),
                         static_cast<int>(col0 - 1), static_cast<int>(colEnd - 1),
                         out + (row0 - rowBegin) * stride + (col0 - colBegin), stride);
  for (long row = row0; row < rowEnd; ++row)
    if (row >= col0 && row < colEnd) {
      double& element = out[(row - rowBegin) * stride + (row - colBegin)];
      element = element + gammaRecip[row - 1];
    }
}

}  // namespace systemrows
