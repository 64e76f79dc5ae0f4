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

#include "symproduct.h"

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

enum class SystemKind { Classifier, Approximator };

// Shares out the rows of a system of order n with m right-hand sides among
// the ranks (and, with stored, each rank's rows of the packed triangle, at
// once; without, when its first product is asked for).
// labels: the classifier's labels (N of them), null for the estimator;
// gammaExpMin1: the N reciprocals of the regularisation constants. On a
// rank that cannot get its memory, prints rank 0's one-process message and
// throws binfile::Failure.
void setupSystem(const void* owner, SystemKind kind, long n, int m, Kernel* kernel,
                 const double* labels, const double* gammaExpMin1, bool stored);
void releaseSystem(const void* owner);

// The kernel matrix that several classifier columns share (the classifier
// system with all labels +1), for products with per-vector labels.
void setupSharedMatrix(const void* owner, long n, int m, Kernel* kernel, const double* gammaExpMin1,
                       bool stored);
// The labelled product of SymmetricProduct::multiply over owner's shared
// matrix on every rank: P and W multiplied by their labels (exactly), the
// product, and each sum of a row labelled -1 negated, as that product does.
// False when owner's matrix is not shared out.
bool multiplyLabelled(const void* owner, const SymmetricProduct::Vector* vectors, int count);

// W_v += A * P_v for the active vectors (all when active is null) of owner's
// system, on every rank. False when owner's system is not shared out.
bool multiply(const void* owner, const double* P, double* W, const bool* active);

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
