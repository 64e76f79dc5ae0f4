// The ranks' side of distribution.h, over the rank code of cluster.h.
#include "distribution.h"

#include "mpi/cluster.h"

namespace distribution {

int run(int* argc, char*** argv, int (*program)(void* context), void* context) {
  return cluster::run(argc, argv, program, context);
}

bool severalRanks() {
  return cluster::distributed();
}

// Has to come before shareSystem, which gives no shared system until a model is set.
void setModel(const char* kernelType, double sigma, int points, int dimX, const double* samples) {
  cluster::setModel(kernelType, sigma, points, dimX, samples);
}

std::unique_ptr<SharedSystem> shareSystem(SystemKind kind, long n, int m, Kernel* kernel,
                                          const double* labels, const double* gammaReciprocals,
                                          bool stored) {
  // Null on a single rank, and also on several ranks while no model is set, since the other ranks
  // work from the model's samples and kernel; callers must check for it.
  if (!cluster::distributed() || !cluster::hasModel()) return nullptr;
  // The handle keeps labels and gammaReciprocals as plain pointers, so both arrays must outlive
  // it.
  return std::make_unique<cluster::SharedRows>(kind, n, m, kernel, labels, gammaReciprocals,
                                               stored);
}

// False on a single rank, where the sums are left to the caller.
bool evaluate(int count, const double* points, const double* coefficients, int outputs,
              const double* b, double* out) {
  return cluster::evaluate(count, points, coefficients, outputs, b, out);
}

}  // namespace distribution
