/*
 * Solves several linear systems side by side by preconditioned conjugate gradients, each set with
 * its own columns of X, R, P, Z and W and its own stopping state. The constructor only prepares
 * memory and thresholds, so startFresh() or startResumed() must come before run(), which repeats
 * iterate(). An iteration makes one joint matrix product and one joint preconditioner call for the
 * sets still going; the vector updates between them run set by set, and flag arrays carry each
 * set's state from phase to phase.
 */
#include "engine/pcg.h"

#include <cmath>

#include "binfile.h"
#include "engine/ordereddot.h"
#include "extendedstep.h"
#include "parallel.h"

namespace engine {

namespace {

// Below this many vector elements a step's sets run on the calling thread:
// handing them to the pool would cost more than it saves.
constexpr long kParallelElements = 1 << 15;

// f(v) for v = 0 ... sets - 1, the sets dealt out among the pool's threads
// (each set's loop on one thread, so its numbers do not depend on them).
template <class F>
void forEachSet(int sets, long n, F f) {
  // A lone set stays on the calling thread whatever its length. With 4 sets, n = 8191 gives 32764
  // elements and stays here, while n = 8192 gives 32768 and goes to the pool.
  if (static_cast<long>(sets) * n < kParallelElements || sets < 2) {
    for (int v = 0; v < sets; ++v) f(v);
    return;
  }
  auto job = [&](int thread, int threads) {
    for (int v = thread; v < sets; v += threads) f(v);
  };
  runJob(job, sets);
}

}  // namespace

BlockPCG::BlockPCG(long n, const std::vector<Set>& sets, double eps, double deltaStop,
                   SetOperators& operators)
    : _n(n),
      _sets(static_cast<int>(sets.size())),
      _info(sets),
      _deltaStop(deltaStop),
      _operators(operators) {
  const std::int64_t total = static_cast<std::int64_t>(_sets) * n;
  const char* what = "the solver's vectors";
  _X = binfile::allocate<double>(total, what);
  _R = binfile::allocate<double>(total, what);
  _P = binfile::allocate<double>(total, what);
  _Z = binfile::allocate<double>(total, what);
  _W = binfile::allocate<double>(total, what);
  _rho = binfile::allocate<double>(_sets, what);
  _rz = binfile::allocate<double>(_sets, what);
  _previousFi = binfile::allocate<double>(_sets, what);
  _Fi = binfile::allocate<double>(_sets, what);
  _threshold = binfile::allocate<double>(_sets, what);
  _stopped = binfile::allocate<bool>(_sets, what);
  _active = binfile::allocate<bool>(_sets, what);
  _noStep = binfile::allocate<bool>(_sets, what);
  _stepped = binfile::allocate<bool>(_sets, what);
  _products = binfile::allocate<SymmetricProduct::Vector>(_sets, what);
  _applies = binfile::allocate<Woodbury::Vector>(_sets, what);
  _setOf = binfile::allocate<int>(_sets, what);
  for (int v = 0; v < _sets; ++v) {
    const Set& set = _info[static_cast<std::size_t>(v)];
    const double* reference = set.reference != nullptr ? set.reference : set.b;
    // A reference of (3, 4) with eps = 0.001 gives 0.005. An all-zero reference gives 0, which no
    // norm is below, so the residual rule cannot stop that set.
    _threshold[v] = std::sqrt(orderedDot(reference, reference, n)) * eps;
    _stopped[v] = false;
    _previousFi[v] = 0.0;
    _Fi[v] = 0.0;
  }
}

bool BlockPCG::anyRunning() const {
  for (int v = 0; v < _sets; ++v)
    if (!_stopped[v]) return true;
  return false;
}

void BlockPCG::precondition(const bool* which) {
  int count = 0;
  for (int v = 0; v < _sets; ++v)
    if (which == nullptr || which[v]) {
      // The chosen sets are packed without gaps, so _setOf must record which set each packed place
      // belongs to.
      _setOf[count] = v;
      _applies[count++] = {R(v), _Z.get() + v * _n, _info[static_cast<std::size_t>(v)].labels};
    }
  if (count > 0) _operators.precondition(_applies.get(), _setOf.get(), count);
}

void BlockPCG::startFresh() {
  const std::int64_t total = static_cast<std::int64_t>(_sets) * _n;
  for (std::int64_t i = 0; i < total; ++i) _X[i] = 0.0;
  for (int v = 0; v < _sets; ++v) {
    const double* b = B(v);
    double* r = R(v);
    for (long i = 0; i < _n; ++i) r[i] = b[i];
  }
  _k = 0;
  startResumed();
  // The first search direction is the preconditioned residual, so this copy has to follow
  // startResumed(), which fills Z.
  for (std::int64_t i = 0; i < total; ++i) _P[i] = _Z[i];
}

// Derives Z, rho and rz from R alone. X, P and _k must already hold the state to continue from; P
// is left as it is because overwriting it would lose the direction built up so far.
void BlockPCG::startResumed() {
  precondition(nullptr);
  for (int v = 0; v < _sets; ++v) {
    _rho[v] = orderedDot(R(v), R(v), _n);
    _rz[v] = orderedDot(R(v), _Z.get() + v * _n, _n);
  }
}

void BlockPCG::run(int kMax, SolverOutput& output, void (*afterIteration)(void* context),
                   void* context) {
  _output = &output;
  output.tableHeader(kMax, _deltaStop, _threshold.get(), _sets);
  if (!anyRunning()) return;
  bool more = true;
  do {
    more = iterate(kMax);
    if (afterIteration != nullptr) afterIteration(context);
  } while (more);
  if (_k == kMax) output.iterationLimitReached();
}

bool BlockPCG::iterate(int kMax) {
  const long n = _n;
  int count = 0;
  // Fixed for the whole iteration: a set that stops at the end still gets its table row and drops
  // out from the next iteration on.
  for (int v = 0; v < _sets; ++v) _active[v] = !_stopped[v];
  // +0 to start from: a row labelled -1 must not start from -0.
  forEachSet(_sets, n, [&](int v) {
    if (!_active[v]) return;
    double* w = _W.get() + v * n;
    for (long i = 0; i < n; ++i) w[i] = 0.0;
  });
  for (int v = 0; v < _sets; ++v) {
    if (!_active[v]) continue;
    _setOf[count] = v;
    _products[count++] = {P(v), _W.get() + v * n, _info[static_cast<std::size_t>(v)].labels};
  }
  _operators.multiply(_products.get(), _setOf.get(), count);

  forEachSet(_sets, n, [&](int v) {
    _noStep[v] = false;
    if (!_active[v]) return;
    const double* p = P(v);
    const double* w = _W.get() + v * n;
    const double pAp = orderedDot(p, w, n);
    const double rz = _rz[v];
    // Either zero would become a divisor, pAp in the step and rz in the next direction. The set
    // keeps its X and R and is stopped below.
    if (pAp == 0.0 || rz == 0.0) {
      _noStep[v] = true;
      return;
    }
    double* x = X(v);
    double* r = R(v);
    for (long i = 0; i < n; ++i) x[i] = extendedStep(rz, p[i], pAp, x[i]);
    for (long i = 0; i < n; ++i) r[i] = extendedStepSubtract(rz, w[i], pAp, r[i]);
    _rho[v] = orderedDot(r, r, n);
  });
  // The sets that stepped get their new Z, rz and P.
  bool* stepped = _stepped.get();
  for (int v = 0; v < _sets; ++v) stepped[v] = _active[v] && !_noStep[v];
  precondition(stepped);
  forEachSet(_sets, n, [&](int v) {
    if (!stepped[v]) return;
    const double* r = R(v);
    const double* z = _Z.get() + v * n;
    double* p = P(v);
    const double rzNew = orderedDot(r, z, n);
    const double rz = _rz[v];
    // Divides by the old rz, which is therefore replaced only after the loop.
    for (long i = 0; i < n; ++i) p[i] = extendedStep(rzNew, p[i], rz, z[i]);
    _rz[v] = rzNew;
  });
  forEachSet(_sets, n, [&](int v) {
    const double* x = X(v);
    const double* r = R(v);
    const double* b = B(v);
    double Fi = 0.0;
    for (long i = 0; i < n; ++i) {
      // With r = b - A * x, the sum is 2 * b^T x - x^T A x, so Fi = x^T A x / 2 - b^T x without
      // another matrix product. For A = 2, b = 4, x = 2: r = 0 and Fi = -(2 * 4) / 2 = -4.
      const double temp = r[i] + b[i];
      const double term = x[i] * temp;
      Fi = term + Fi;
    }
    _Fi[v] = (-Fi) * 0.5;
  });

  ++_k;
  _output->iterationNumber(_k);
  bool first = true;
  bool running = false;
  for (int v = 0; v < _sets; ++v) {
    const double Fi = _Fi[v];
    const double tempFi = Fi >= 0 ? Fi : -Fi;
    // The change is taken between absolute values; after a fresh start the first one is measured
    // against 0.
    double deltaFi = tempFi - _previousFi[v];
    if (deltaFi < 0) deltaFi = -deltaFi;
    _previousFi[v] = tempFi;
    const double norm = std::sqrt(_rho[v]);
    if (_active[v]) {
      _output->tableRow(first, v, Fi, deltaFi, norm);
      first = false;
      const bool costRule = deltaFi < _deltaStop;
      const bool residualRule = norm < _threshold[v];
      // Several rules can hold at once, and the reason reported is the first of cost, residual and
      // no progress.
      if (costRule || residualRule || _noStep[v]) {
        _stopped[v] = true;
        _output->stopped(v,
                         costRule       ? SolverOutput::Stop::CostFunction
                         : residualRule ? SolverOutput::Stop::Residual
                                        : SolverOutput::Stop::NoProgress,
                         costRule ? _deltaStop : _threshold[v]);
      }
    }
    running = running || !_stopped[v];
  }
  _output->endOfIteration();
  return _k < kMax && running;
}

}  // namespace engine
