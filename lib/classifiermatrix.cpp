/*
 * Multiplies one label-free kernel matrix, with 1/gamma on its diagonal, by several vectors at
 * once, applying each vector's labels around the product. The constructor settles which of two
 * paths every later product takes. If the ranks share the system, the vectors are copied with
 * their labels applied, multiplied there and turned back. Otherwise SymmetricProduct walks the
 * matrix in this process, drawing elements from the packed cache or computing them on demand.
 */
#include "classifiermatrix.h"

#include "binfile.h"
#include "packed.h"
#include "systemrows.h"

ClassifierKernelMatrix::ClassifierKernelMatrix(int size, Kernel* kernel, const double* gamma,
                                               bool weightedGamma, bool memoryIntensive,
                                               int vectors)
    : _kernel(kernel), _size(size), _vectors(vectors) {
  // The same reciprocals as each column's solver holds.
  _gammaReciprocals = binfile::allocate<double>(size, "the regularisation constants");
  // Without weightedGamma only gamma[0] is read, so a single value is enough: gamma[0] = 4 puts
  // 0.25 in every place.
  for (int q = 0; q < size; ++q) _gammaReciprocals[q] = 1.0 / (weightedGamma ? gamma[q] : gamma[0]);
  // On several ranks the rows, and with the cache its rows, are shared out:
  // G is the classifier's system with no labels.
  _shared = distribution::shareSystem(distribution::SystemKind::Classifier, size, vectors, kernel,
                                      nullptr, _gammaReciprocals.get(), memoryIntensive);
  // On this path _cache and _product stay null, so multiply has to test _shared before it touches
  // either.
  if (_shared) {
    // Widened before multiplying, since 50 vectors of 50,000,000 points make 2,500,000,000 values,
    // more than a 32-bit int holds.
    const std::int64_t total = static_cast<std::int64_t>(vectors) * size;
    _sharedP = binfile::allocate<double>(total, "the solver's vectors");
    _sharedW = binfile::allocate<double>(total, "the solver's vectors");
    _sharedActive = binfile::allocate<bool>(vectors, "the solver's vectors");
    return;
  }
  // The row callback reads _gammaReciprocals, so these must be filled before the cache is built.
  if (memoryIntensive)
    _cache = std::make_unique<PackedMatrix>(
        size,
        [](void* context, long row, double* out) {
          const auto* self = static_cast<const ClassifierKernelMatrix*>(context);
          self->computeRow(row, row, self->_size, out);
        },
        this);
  _product = std::make_unique<SymmetricProduct>(size, vectors, memoryIntensive);
}

ClassifierKernelMatrix::~ClassifierKernelMatrix() = default;

void ClassifierKernelMatrix::computeRow(long row, long colBegin, long colEnd, double* out) const {
  systemrows::classifierRow(_kernel, nullptr, _gammaReciprocals.get(), row, colBegin, colEnd, out);
}

void ClassifierKernelMatrix::computeBlock(long rowBegin, long rowEnd, long colBegin, long colEnd,
                                          double* out, long stride) const {
  systemrows::classifierBlock(_kernel, nullptr, _gammaReciprocals.get(), rowBegin, rowEnd, colBegin,
                              colEnd, out, stride);
}

// The labelled product over G's rows on the ranks: P and W enter multiplied
// by their labels (exactly) and the sums leave as SymmetricProduct's
// labelled product turns them back.
void ClassifierKernelMatrix::multiplyOnRanks(const SymmetricProduct::Vector* vectors, int count) {
  const long n = _size;
  // Places from count on still hold values of an earlier product, so they are marked inactive;
  // count must not exceed the constructor's vectors.
  for (int v = 0; v < _vectors; ++v) _sharedActive[v] = v < count;
  for (int v = 0; v < count; ++v) {
    const SymmetricProduct::Vector& vector = vectors[v];
    double* P = _sharedP.get() + v * n;
    double* W = _sharedW.get() + v * n;
    for (long i = 0; i < n; ++i) {
      P[i] = SymmetricProduct::labelledEntry(vector.labels, i, vector.P[i]);
      // W is an input too: the shared product adds to it, so its starting values need the labels
      // as well.
      W[i] = SymmetricProduct::labelledEntry(vector.labels, i, vector.W[i]);
    }
  }
  if (count > 0) _shared->multiply(_sharedP.get(), _sharedW.get(), _sharedActive.get());
  for (int v = 0; v < count; ++v) {
    const SymmetricProduct::Vector& vector = vectors[v];
    const double* W = _sharedW.get() + v * n;
    for (long i = 0; i < n; ++i)
      vector.W[i] = SymmetricProduct::labelledResult(vector.labels, i, W[i]);
  }
}

void ClassifierKernelMatrix::multiply(const SymmetricProduct::Vector* vectors, int count) {
  if (_shared) {
    multiplyOnRanks(vectors, count);
    return;
  }
  _product->multiply(
      [](void* context, long row, long colBegin, long colEnd, double* scratch) {
        const auto* self = static_cast<const ClassifierKernelMatrix*>(context);
        // The elements may lie in the cache or in scratch, so the caller has to read them through
        // the returned pointer.
        if (self->_cache) return self->_cache->rowSegment(row, colBegin, colEnd, scratch);
        self->computeRow(row, colBegin, colEnd, scratch);
        return static_cast<const double*>(scratch);
      },
      [](void* context, long rowBegin, long rowEnd, long colBegin, long colEnd, double* out,
         long stride) {
        static_cast<const ClassifierKernelMatrix*>(context)->computeBlock(
            rowBegin, rowEnd, colBegin, colEnd, out, stride);
      },
      this, vectors, count);
}
