// The kernel between a point of one sample set and a point of another. Both
// sets are feature-major sample matrices: feature z of point i at i + z * size.
#ifndef LSSVM_KERNEL_H
#define LSSVM_KERNEL_H

class Kernel {
 public:
  virtual ~Kernel();
  // k(x1, x2) for point x1 of set 1 and point x2 of set 2.
  virtual double getKernel(int x1, int x2) = 0;

  // k(x1, x2) for x2 = x2Begin ... x2End - 1, into out[0 ...]. Each value is
  // the same double that getKernel gives; the subclasses compute several
  // values side by side, each summing its own features in ascending order.
  virtual void getKernelRow(int x1, int x2Begin, int x2End, double* out);

  // k(x1, x2) for x1 = x1Begin ... x1End - 1 and x2 = x2Begin ... x2End - 1,
  // into out[(x1 - x1Begin) * stride + (x2 - x2Begin)]; the same doubles as
  // getKernel. The subclasses load each feature of set 2 once for up to
  // eight points of set 1.
  virtual void getKernelBlock(int x1Begin, int x1End, int x2Begin, int x2End, double* out,
                              long stride);
};

#endif
