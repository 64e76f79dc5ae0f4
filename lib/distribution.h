// Where the work runs: in this one process, or with the help of further MPI
// ranks. The two builds differ only behind this interface, each linking its
// own implementation of it: the programs' library the one-process one
// (oneprocess.cpp), the MPI library the ranks' one (mpi/distribution.cpp).
//
// In a run on several ranks rank 0 runs the program as in one process; the
// others wait for its commands, hold a share of the system's rows (and of its
// cache) and of every evaluation's new points, and send back only vectors.
// The results are the same bytes for any number of ranks.
#ifndef LSSVM_DISTRIBUTION_H
#define LSSVM_DISTRIBUTION_H

#include <memory>

class Kernel;

namespace distribution {

// Runs program(context) and returns its exit status. On several ranks, rank
// 0 runs it while the others follow its commands, and every rank ends with
// its status.
int run(int* argc, char*** argv, int (*program)(void* context), void* context);

// True on rank 0 of a run on several ranks: systems and evaluations are then
// shared out among them.
bool severalRanks();

// The training set and kernel of the model that the systems and evaluations
// use, sent to the other ranks when they first need them (the ranks build
// their kernel from it). The arrays must stay valid until the program ends.
// Until it is set, nothing is shared out. Nothing to do in one process.
void setModel(const char* kernelType, double sigma, int points, int dimX, const double* samples);

enum class SystemKind {
  Classifier,  // order N: (y_i * y_j) * K(i, j) plus 1/gamma_i on the diagonal
  Estimator,   // order N + 1: the bordered function-estimation system
};

// A system matrix whose rows the ranks share. Destroying it releases the
// ranks' share.
class SharedSystem {
 public:
  virtual ~SharedSystem() = default;
  // W_v += A * P_v for every vector v with active[v] (all when active is
  // null), each W_v[i] taking its terms P_v[j] * A(i, j) in ascending j.
  virtual void multiply(const double* P, double* W, const bool* active) = 0;
};

// Shares out a system of order n with m right-hand sides among the ranks; null
// in one process or before setModel (the caller then computes it itself).
// kernel must be the model's training kernel. labels: the classifier's N labels (null: all +1, the
// kernel matrix plus 1/gamma on its diagonal), null for the estimator;
// gammaReciprocals: the N values 1/gamma_i. With stored, each rank builds its
// part of the packed cache at once; otherwise the rows are shared out at the
// first product. Prints the one-process memory message and throws
// binfile::Failure when a rank cannot get its memory.
std::unique_ptr<SharedSystem> shareSystem(SystemKind kind, long n, int m, Kernel* kernel,
                                          const double* labels, const double* gammaReciprocals,
                                          bool stored);

// The sums of an evaluation (see evaluation.h) with the new points shared
// out among the ranks: out[s + r * count] for the count points and the
// outputs. Returns false when the caller is to compute them itself (one
// process, or nothing to share).
bool evaluate(int count, const double* points, const double* coefficients, int outputs,
              const double* b, double* out);

}  // namespace distribution

#endif
