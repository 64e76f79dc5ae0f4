/*
 * Holds one matrix without labels for the classifier systems of several output columns and
 * multiplies it by many vectors in one pass. The constructor prepares the reciprocals, the
 * optional packed triangle and the product object; multiply() then hands that object one callback
 * for row segments and one for blocks, with this object as context. Labels enter only with the
 * vectors. In a distributed run the cluster calls take over setup and product, and neither _matrix
 * nor _product is created.
 */
#include "classifiermatrix.h"

#include "binfile.h"
#include "packed.h"
#include "systemrows.h"

#ifdef LSSVM_MPI
#include "mpi/cluster.h"
#endif

ClassifierKernelMatrix::ClassifierKernelMatrix(int size, Kernel* kernel, const double* gamma,
                                               bool weightedGamma, bool memoryIntensive,
                                               int vectors)
    : _kernel(kernel), _memoryIntensive(memoryIntensive), _sz(size), _total(packed::total(size)) {
  // The same reciprocals as each column's solver holds.
  _gammaExpMin1 = binfile::allocate<double>(size, "the regularisation constants");
  for (int q = 0; q < size; ++q) _gammaExpMin1[q] = 1.0 / (weightedGamma ? gamma[q] : gamma[0]);
#ifdef LSSVM_MPI
  if (cluster::distributed()) {
    // The rows, and with the cache its rows, are shared out among the ranks.
    cluster::setupSharedMatrix(this, size, vectors, kernel, _gammaExpMin1.get(), memoryIntensive);
    return;
  }
#endif
  if (memoryIntensive)
    _matrix = packed::build(
        _sz,
        [](void* context, long row, double* out) {
          const auto* self = static_cast<const ClassifierKernelMatrix*>(context);
          self->computeRow(row, row, self->_sz, out);
        },
        this);
  _product = std::make_unique<SymmetricProduct>(size, vectors, memoryIntensive);
}

ClassifierKernelMatrix::~ClassifierKernelMatrix() {
#ifdef LSSVM_MPI
  cluster::releaseSystem(this);
#endif
}

void ClassifierKernelMatrix::computeRow(long row, long colBegin, long colEnd, double* out) const {
  // Null labels leave out the y factors. Putting them back later as a factor on the whole element
  // works only for +1 and -1: with label 2, K = 1 and 1/gamma = 0.25 the diagonal must be 4.25,
  // but 4 times the 1.25 held here is 5.
  systemrows::classifierRow(_kernel, nullptr, _gammaExpMin1.get(), row, colBegin, colEnd, out);
}

void ClassifierKernelMatrix::computeBlock(long rowBegin, long rowEnd, long colBegin, long colEnd,
                                          double* out, long stride) const {
  systemrows::classifierBlock(_kernel, nullptr, _gammaExpMin1.get(), rowBegin, rowEnd, colBegin,
                              colEnd, out, stride);
}

void ClassifierKernelMatrix::multiply(const SymmetricProduct::Vector* vectors, int count) {
#ifdef LSSVM_MPI
  // Has to return true in a distributed run, because _product is null then.
  if (cluster::multiplyLabelled(this, vectors, count)) return;
#endif
  _product->multiply(
      [](void* context, long row, long colBegin, long colEnd, double* scratch) {
        const auto* self = static_cast<const ClassifierKernelMatrix*>(context);
        if (self->_memoryIntensive)
          return packed::rowSegment(self->_matrix.get(), self->_total, self->_sz, row, colBegin,
                                    colEnd, scratch);
        self->computeRow(row, colBegin, colEnd, scratch);
        // The cast gives both returns the same type, which a lambda with a deduced return type
        // requires.
        return static_cast<const double*>(scratch);
      },
      [](void* context, long rowBegin, long rowEnd, long colBegin, long colEnd, double* out,
         long stride) {
        static_cast<const ClassifierKernelMatrix*>(context)->computeBlock(
            rowBegin, rowEnd, colBegin, colEnd, out, stride);
      },
      this, vectors, count);
}
