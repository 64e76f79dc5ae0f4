// The programs on several MPI ranks. Rank 0 runs the program as in one
// process: it alone reads and writes the directory and prints. The other
// ranks wait for rank 0's commands: they receive what they need (samples,
// kernel, the system's labels and regularisation constants, the search
// directions of each iteration, the points to evaluate), compute their share
// and send back only vectors of O(N * m) numbers, never matrix elements.
//
// Every sum keeps its one-process order (see StripProduct), so the results
// are the same bytes for any number of ranks.
#ifndef LSSVM_MPI_CLUSTER_H
#define LSSVM_MPI_CLUSTER_H

#include <cstdint>

#include "distribution.h"

class Kernel;

namespace cluster {

// Starts MPI, runs program(context) on rank 0 and the command loop on the
// other ranks, and ends every rank with rank 0's exit status.
int run(int* argc, char*** argv, int (*program)(void* context), void* context);

// True on rank 0 of a run with more than one rank.
bool distributed();

// The model's training set and kernel, sent to the other ranks when first
// needed. The arrays stay valid until the program ends.
void setModel(const char* kernelType, double sigma, int points, int dimX, const double* samples);
// True once setModel was called.
bool hasModel();

using distribution::SystemKind;

// Rank 0's handle on a system whose rows are shared out among the ranks
// (see distribution::shareSystem). The other ranks hold one system at a
// time: the handle whose product is asked for makes them take its system
// (and give up the one they held); its destruction releases it.
class SharedRows : public distribution::SharedSystem {
 public:
  SharedRows(SystemKind kind, long n, int m, Kernel* kernel, const double* labels,
             const double* gammaReciprocals, bool stored);
  ~SharedRows() override;
  SharedRows(const SharedRows&) = delete;
  SharedRows& operator=(const SharedRows&) = delete;

  // W_v += A * P_v for the active vectors (all when active is null), on
  // every rank.
  void multiply(const double* P, double* W, const bool* active) override;

 private:
  void activate();

  SystemKind _kind;
  long _n;
  int _m;
  Kernel* _kernel;
  const double* _labels;
  const double* _gammaReciprocals;
  bool _stored;
};

// The sums over the training points of the evaluation, the new points split
// among the ranks. False when the run has one rank.
bool evaluate(int count, const double* points, const double* coefficients, int outputs,
              const double* b, double* out);

// Returns on rank 0 when every rank has finished its earlier commands (for
// measurements).
void synchronize();

// Measurements since the start: bytes this rank sent (running sums and
// results), the time it waited for the running sums and the results, and
// the processor time of its products less that of the waits.
std::int64_t bytesSent();
double secondsWaiting();
double secondsWorking();
int rank();
int ranks();

}  // namespace cluster

#endif
