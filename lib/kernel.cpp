#include "kernel.h"

Kernel::~Kernel() = default;

void Kernel::getKernelRow(int x1, int x2Begin, int x2End, double* out) {
  for (int x2 = x2Begin; x2 < x2End; ++x2) out[x2 - x2Begin] = getKernel(x1, x2);
}
