// Preconditioned conjugate gradients for several right-hand sides at once:
// one product of the shared kernel matrix and one application of the
// preconditioner per iteration serve every set still running, and each set
// stops by its own rules, those of the eight programs.
//
// Per set v, with A the set's matrix (G = K + D, or Y * G * Y with the set's
// labels y), M^-1 the preconditioner (Y * M^-1 * Y likewise) and B its
// right-hand side, the state is X (solution), R (residual B - A * X, by the
// recurrence), Z = M^-1 * R, P (search direction), rz = R . Z and
// rho = R . R. An iteration, for every set active at its start:
//   W = A * P (one product for all sets, W starting from +0);
//   pAp = sum over i ascending of P_i * W_i;
//   when pAp or rz is exactly 0 the set cannot step and keeps its state;
//   otherwise X_i = (rz * P_i) / pAp + X_i and R_i = R_i - (rz * W_i) / pAp,
//     product and quotient in long double, one rounding when stored;
//   rho = sum over i ascending of R_i * R_i;
//   Z = M^-1 * R (one application for all sets that stepped);
//   rz' = sum over i ascending of R_i * Z_i;
//   P_i = (rz' * P_i) / rz + Z_i, in long double likewise; rz = rz'.
// Then, for every set: Fi = -(sum over i ascending of X_i * (R_i + B_i)) * 0.5,
// deltaFi = | |Fi| - |previous Fi| |; a set stops when deltaFi < deltaStop
// or sqrt(rho) < eps * sqrt(V . V) (the true, unpreconditioned residual; V
// is the set's reference vector, B unless it names another), or when it
// could not step. The sums are in double, each term rounded.
#ifndef LSSVM_ENGINE_PCG_H
#define LSSVM_ENGINE_PCG_H

#include <memory>
#include <vector>

#include "classifiermatrix.h"
#include "engine/lowrank.h"
#include "engine/setproduct.h"
#include "solveroutput.h"

namespace engine {

// The products a run needs, per set: W = A_v * P and z = M_v^-1 * r. One
// call serves every listed vector of an iteration; sets[q] names the set of
// vectors[q].
class SetOperators : public SetProduct {
 public:
  virtual void precondition(const Woodbury::Vector* vectors, const int* sets, int count) = 0;
};

// Every set with the one shared matrix (with the set's labels) and the one
// preconditioner: the sets of one training.
class SharedOperators : public SetOperators {
 public:
  SharedOperators(ClassifierKernelMatrix& matrix, Woodbury& preconditioner)
      : _matrix(matrix), _preconditioner(preconditioner) {}
  void multiply(const SymmetricProduct::Vector* vectors, const int*, int count) override {
    _matrix.multiply(vectors, count);
  }
  void precondition(const Woodbury::Vector* vectors, const int*, int count) override {
    _preconditioner.apply(vectors, count);
  }

 private:
  ClassifierKernelMatrix& _matrix;
  Woodbury& _preconditioner;
};

class BlockPCG {
 public:
  struct Set {
    const double* b;       // right-hand side, N values
    const double* labels;  // N values of +1 or -1, or null
    // The vector whose norm, times eps, is the residual rule's threshold
    // (b when null).
    const double* reference = nullptr;
  };
  BlockPCG(long n, const std::vector<Set>& sets, double eps, double deltaStop,
           SetOperators& operators);

  // The fresh start: X = 0, R = B, Z = M^-1 R, P = Z, every set running.
  void startFresh();
  // A resumed start: the caller has filled X, P, R, previousFi, stopped and
  // the iteration count; rho, Z and rz are formed from R as every iteration
  // forms them.
  void startResumed();

  // Iterations while the count is below kMax and a set is running; the
  // first one runs whatever the count (as the eight programs do) when a set
  // is running. afterIteration(context) follows each iteration's evaluation
  // (none when null).
  // The progress table goes to output (its table only: the caller keeps the
  // iteration log).
  void run(int kMax, SolverOutput& output, void (*afterIteration)(void* context), void* context);

  int sets() const { return _sets; }
  long size() const { return _n; }
  int& count() { return _k; }
  double* X(int v) { return _X.get() + v * _n; }
  double* P(int v) { return _P.get() + v * _n; }
  double* R(int v) { return _R.get() + v * _n; }
  const double* B(int v) const { return _info[static_cast<std::size_t>(v)].b; }
  double& previousFi(int v) { return _previousFi[v]; }
  bool& stopped(int v) { return _stopped[v]; }
  double Fi(int v) const { return _Fi[v]; }
  double rho(int v) const { return _rho[v]; }
  bool anyRunning() const;

 private:
  bool iterate(int kMax);
  // Z = M^-1 R for the sets marked in `which`.
  void precondition(const bool* which);

  long _n;
  int _sets;
  std::vector<Set> _info;
  double _deltaStop;
  SetOperators& _operators;
  SolverOutput* _output = nullptr;  // during run()
  int _k = 0;
  std::unique_ptr<double[]> _X, _R, _P, _Z, _W;
  std::unique_ptr<double[]> _rho, _rz, _previousFi, _Fi, _threshold;
  std::unique_ptr<bool[]> _stopped, _active, _noStep, _stepped;
  std::unique_ptr<SymmetricProduct::Vector[]> _products;
  std::unique_ptr<Woodbury::Vector[]> _applies;
  std::unique_ptr<int[]> _setOf;  // the set of each listed vector
};

}  // namespace engine

#endif
