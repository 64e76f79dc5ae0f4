/*
 * Supplies row and block evaluation built on the virtual getKernel, so a subclass has to define no
 * more than that one method.
 */
#include "kernel.h"

Kernel::~Kernel() = default;

void Kernel::getKernelRow(int x1, int x2Begin, int x2End, double* out) {
  for (int x2 = x2Begin; x2 < x2End; ++x2) out[x2 - x2Begin] = getKernel(x1, x2);
}

void Kernel::getKernelBlock(int x1Begin, int x1End, int x2Begin, int x2End, double* out,
                            long stride) {
  for (int x1 = x1Begin; x1 < x1End; ++x1)
    getKernelRow(x1, x2Begin, x2End, out + (x1 - x1Begin) * stride);
}
