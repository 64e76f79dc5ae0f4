// The elements of the two LS-SVM system matrices, a row segment or a block
// at a time: what the systems' element functions give, computed through the
// kernel's row and block interfaces. The solvers, the shared classifier
// matrix and the ranks of a distributed run all compute their rows here, so
// that every one of them forms exactly the same doubles.
#ifndef LSSVM_SYSTEMROWS_H
#define LSSVM_SYSTEMROWS_H

#include "kernel.h"

namespace systemrows {

// The classifier system: (y_row * y_c) * K(row, c), plus gammaRecip[row] on
// the diagonal. Without labels (nullptr) the matrix is K plus 1/gamma on the
// diagonal, the system of every column whose labels are all +1.
// out[c - colBegin] for c = colBegin ... colEnd - 1.
void classifierRow(Kernel* kernel, const double* labels, const double* gammaRecip, long row,
                   long colBegin, long colEnd, double* out);
// The same for rows rowBegin ... rowEnd - 1: out[(row - rowBegin) * stride + (c - colBegin)].
void classifierBlock(Kernel* kernel, const double* labels, const double* gammaRecip, long rowBegin,
                     long rowEnd, long colBegin, long colEnd, double* out, long stride);

// The bordered function-estimation system of order N + 1: 0 in the corner,
// ones on the border, K(row - 1, c - 1) inside plus gammaRecip[row - 1] on the
// inner diagonal.
void borderedRow(Kernel* kernel, const double* gammaRecip, long row, long colBegin, long colEnd,
                 double* out);
void borderedBlock(Kernel* kernel, const double* gammaRecip, long rowBegin, long rowEnd,
                   long colBegin, long colEnd, double* out, long stride);

}  // namespace systemrows

#endif
