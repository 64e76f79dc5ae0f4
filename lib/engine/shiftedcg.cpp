/*
 * Solves, for each set v and shift c_j, the system (S A_v S + c_j I) u = S b on the subspace
 * orthogonal to s, where S = diag(s) and s = sqrt(t), by conjugate gradients that share one Krylov
 * space per set. The constructor sets the state for u = 0, run() repeats iterate(), and solution()
 * turns u back into x. An iteration makes one joint product for the sets still running, advances
 * each set's seed system (shift c_0), then derives the step of each running shift from the seed's
 * scalars and residual, with no further product.
 */
#include "engine/shiftedcg.h"

#include <cmath>

#include "binfile.h"
#include "engine/ordereddot.h"
#include "parallel.h"

namespace engine {

namespace {

// v = Q * v: v_i - mu * s_i with mu = (s . v) / (s . s).
void project(const double* s, double ss, double* v, long n) {
  // The caller passes ss = s . s, which must not be zero, so a set needs at least one positive
  // t[i]. With s = (1, 1) and v = (3, 1), mu is 2 and v becomes (1, -1).
  const double mu = orderedDot(s, v, n) / ss;
  for (long i = 0; i < n; ++i) {
    const double part = mu * s[i];
    v[i] = v[i] - part;
  }
}

}  // namespace

// Starts each pair at u = 0, where the residual is the same for all shifts; hence one r per set,
// factors z of 1 and pj = r. The shifts must not be empty, as the first is the seed. iterate()
// reads b again through the stored set, so b and the product object must outlive this one.
ShiftedCG::ShiftedCG(long n, const std::vector<Set>& sets, const std::vector<double>& shifts,
                     double eps, double deltaStop, SetProduct& product)
    : _n(n),
      _sets(static_cast<int>(sets.size())),
      _shifts(static_cast<int>(shifts.size())),
      _info(sets),
      _c(shifts),
      _deltaStop(deltaStop),
      _product(product) {
  const std::int64_t perSet = static_cast<std::int64_t>(_sets) * n;
  const std::int64_t perShift = perSet * _shifts;
  const char* what = "the solver's vectors";
  _scale = binfile::allocate<double>(perSet, what);
  _r = binfile::allocate<double>(perSet, what);
  _p = binfile::allocate<double>(perSet, what);
  _P = binfile::allocate<double>(perSet, what);
  _W = binfile::allocate<double>(perSet, what);
  _h = binfile::allocate<double>(perSet, what);
  _u = binfile::allocate<double>(perShift, what);
  _pj = binfile::allocate<double>(perShift, what);
  const auto pairs = static_cast<std::size_t>(_sets) * static_cast<std::size_t>(_shifts);
  _rr.assign(static_cast<std::size_t>(_sets), 0.0);
  _ss.assign(static_cast<std::size_t>(_sets), 0.0);
  _threshold.assign(static_cast<std::size_t>(_sets), 0.0);
  _aOld.assign(static_cast<std::size_t>(_sets), 1.0);
  _bOld.assign(static_cast<std::size_t>(_sets), 0.0);
  _z.assign(pairs, 1.0);
  _zOld.assign(pairs, 1.0);
  _previousFi.assign(pairs, 0.0);
  _running.assign(pairs, 1);
  _stepping.assign(static_cast<std::size_t>(_sets), 0);
  _alpha.assign(static_cast<std::size_t>(_sets), 0.0);
  _beta.assign(static_cast<std::size_t>(_sets), 0.0);
  _q.assign(static_cast<std::size_t>(_sets), 0.0);
  _stuck.assign(static_cast<std::size_t>(_sets), 0);
  _count.assign(static_cast<std::size_t>(_shifts), 0);
  _products.resize(static_cast<std::size_t>(_sets));
  _setOf.resize(static_cast<std::size_t>(_sets));
  for (int v = 0; v < _sets; ++v) {
    const Set& set = _info[static_cast<std::size_t>(v)];
    double* s = _scale.get() + v * n;
    double* r = _r.get() + v * n;
    double* p = _p.get() + v * n;
    for (long i = 0; i < n; ++i) {
      // A row with t[i] = 0 gets s[i] = 0, which keeps r, p and u at zero there and so leaves the
      // row out of the set's system.
      s[i] = set.t[i] > 0.0 ? std::sqrt(set.t[i]) : 0.0;
      r[i] = s[i] * set.b[i];
    }
    const double ss = orderedDot(s, s, n);
    _ss[static_cast<std::size_t>(v)] = ss;
    project(s, ss, r, n);
    for (long i = 0; i < n; ++i) p[i] = r[i];
    _rr[static_cast<std::size_t>(v)] = orderedDot(r, r, n);
    _threshold[static_cast<std::size_t>(v)] = std::sqrt(orderedDot(set.b, set.b, n)) * eps;
    for (int j = 0; j < _shifts; ++j) {
      // Pair (v, j) has index v * shifts + j: with 4 shifts, v = 2 and j = 3 give 11, which
      // iterate() splits back by division and remainder. The product is widened to 64 bits because
      // it is then multiplied by n.
      double* u = _u.get() + (static_cast<std::int64_t>(v) * _shifts + j) * n;
      double* pj = _pj.get() + (static_cast<std::int64_t>(v) * _shifts + j) * n;
      for (long i = 0; i < n; ++i) {
        u[i] = 0.0;
        pj[i] = r[i];
      }
    }
  }
}

// A pair's flag is cleared when it meets a stopping test or its set is stuck, so a flag still set
// after run() means the iteration limit ended shift j for some set.
bool ShiftedCG::limitReached(int j) const {
  for (int v = 0; v < _sets; ++v)
    if (_running[static_cast<std::size_t>(v) * _shifts + j]) return true;
  return false;
}

// Since u is orthogonal to s, the entries of x = S u sum to zero up to rounding; rows with t[i] =
// 0 give x[i] = 0.
void ShiftedCG::solution(int v, int j, double* x) const {
  const long n = _n;
  const double* s = _scale.get() + v * n;
  const double* u = _u.get() + (static_cast<std::int64_t>(v) * _shifts + j) * n;
  for (long i = 0; i < n; ++i) x[i] = s[i] * u[i];
}

// The limit is tested after the iteration, so a running pair gets one iteration even when kMax is
// 0.
void ShiftedCG::run(int kMax) {
  bool running = false;
  for (char r : _running) running = running || r != 0;
  while (running) {
    running = iterate();
    if (_k >= kMax) break;
  }
}

bool ShiftedCG::iterate() {
  const long n = _n;
  const int shifts = _shifts;
  int count = 0;
  for (int v = 0; v < _sets; ++v) {
    // A set goes on while any of its shifts runs, even if the seed's own pair has stopped, because
    // the other shifts still need the seed's scalars and residual.
    bool any = false;
    for (int j = 0; j < shifts; ++j)
      any = any || _running[static_cast<std::size_t>(v) * shifts + j] != 0;
    _stepping[static_cast<std::size_t>(v)] = any ? 1 : 0;
    if (!any) continue;
    const double* s = _scale.get() + v * n;
    const double* p = _p.get() + v * n;
    double* P = _P.get() + v * n;
    double* W = _W.get() + v * n;
    for (long i = 0; i < n; ++i) {
      P[i] = s[i] * p[i];
      W[i] = 0.0;
    }
    // Running sets are packed to the front: if sets 0 and 2 run, _setOf starts with 0, 2 and count
    // is 2.
    _setOf[static_cast<std::size_t>(count)] = v;
    _products[static_cast<std::size_t>(count++)] = {P, W, nullptr};
  }
  _product.multiply(_products.data(), _setOf.data(), count);
  ++_k;

  // The seeds' steps, each set on one thread.
  std::vector<double>& alpha = _alpha;
  std::vector<double>& beta = _beta;
  std::vector<double>& q = _q;
  std::vector<char>& stuck = _stuck;
  for (int v = 0; v < _sets; ++v) stuck[static_cast<std::size_t>(v)] = 0;
  const double c0 = _c[0];
  auto seeds = [&](int thread, int threads) {
    for (int v = thread; v < _sets; v += threads) {
      const auto k = static_cast<std::size_t>(v);
      if (!_stepping[k]) continue;
      const double* s = _scale.get() + v * n;
      const double* p = _p.get() + v * n;
      const double* W = _W.get() + v * n;
      double* h = _h.get() + v * n;
      double* r = _r.get() + v * n;
      for (long i = 0; i < n; ++i) {
        // Completes h = Q (S A S + c0 I) p from W = A (S p); the projection below keeps later
        // residuals and directions orthogonal to s.
        const double scaled = s[i] > 0.0 ? s[i] * W[i] : 0.0;
        const double shift = c0 * p[i];
        h[i] = scaled + shift;
      }
      project(s, _ss[k], h, n);
      const double pHp = orderedDot(p, h, n);
      const double rr = _rr[k];
      // Either zero would end in a division by zero here or in the next iteration. The set's pairs
      // are then stopped below with the u they have.
      if (pHp == 0.0 || rr == 0.0) {
        stuck[k] = 1;
        continue;
      }
      const double a = rr / pHp;
      for (long i = 0; i < n; ++i) {
        const double step = a * h[i];
        r[i] = r[i] - step;
      }
      const double rrNew = orderedDot(r, r, n);
      // The squared norm of the residual in unscaled units, r / s. It is summed once per set,
      // since a shift's residual is just z times the seed's.
      double sum = 0.0;
      for (long i = 0; i < n; ++i) {
        if (!(s[i] > 0.0)) continue;
        const double e = r[i] / s[i];
        const double term = e * e;
        sum = term + sum;
      }
      alpha[k] = a;
      beta[k] = rrNew / rr;
      q[k] = sum;
      _rr[k] = rrNew;
    }
  };
  runJob(seeds, _sets);

  // Every running shift of every set, each pair on one thread; a shift
  // running at the start of this iteration counts it.
  const int pairs = _sets * shifts;
  for (int j = 0; j < shifts; ++j)
    for (int v = 0; v < _sets; ++v)
      if (_running[static_cast<std::size_t>(v) * shifts + j])
        _count[static_cast<std::size_t>(j)] = _k;
  // Reads the alpha, beta, q and r that the seed job wrote, so it has to follow that job.
  auto steps = [&](int thread, int threads) {
    for (int pair = thread; pair < pairs; pair += threads) {
      const int v = pair / shifts;
      const int j = pair % shifts;
      const auto k = static_cast<std::size_t>(v);
      const auto m = static_cast<std::size_t>(pair);
      if (!_running[m]) continue;
      if (stuck[k]) {
        _running[m] = 0;
        continue;
      }
      const double a = alpha[k];
      const double d = _c[static_cast<std::size_t>(j)] - c0;
      const double z = _z[m];
      const double zOld = _zOld[m];
      const double aOld = _aOld[k];
      const double bOld = _bOld[k];
      // The residual of shift j stays a multiple z of the seed's, and this recurrence gives the
      // next multiple from the last two. In the first iteration z = zOld = aOld = 1 and bOld = 0,
      // so zNew = 1 / (1 + d * a): a = 0.5 and d = 1 give 2/3, and a step aj of 1/3. For the seed
      // d is 0 and z stays 1.
      const double numerator = (z * zOld) * aOld;
      const double denominator = (a * bOld) * (zOld - z) + (zOld * aOld) * (1.0 + d * a);
      const double zNew = numerator / denominator;
      const double ratio = zNew / z;
      const double aj = a * ratio;
      const double bj = beta[k] * (ratio * ratio);
      const double* r = _r.get() + v * n;
      const double* s = _scale.get() + v * n;
      const double* b = _info[k].b;
      double* u = _u.get() + static_cast<std::int64_t>(pair) * n;
      double* pj = _pj.get() + static_cast<std::int64_t>(pair) * n;
      for (long i = 0; i < n; ++i) {
        const double step = aj * pj[i];
        u[i] = u[i] + step;
      }
      // pj must change after u has used it, as the step goes along the old direction.
      for (long i = 0; i < n; ++i) {
        const double kept = bj * pj[i];
        const double fresh = zNew * r[i];
        pj[i] = fresh + kept;
      }
      _zOld[m] = z;
      _z[m] = zNew;
      // Fi is the objective x'Hx / 2 - x'b, with H = A plus the diagonal c_j / t. Because Hx = b -
      // residual, it equals -x'(b + residual) / 2 and needs no product. For H = 2, b = 2 and x =
      // 0.5 the residual is 1, and both forms give -0.75.
      double Fi = 0.0;
      for (long i = 0; i < n; ++i) {
        if (!(s[i] > 0.0)) continue;
        const double x = s[i] * u[i];
        const double residual = (zNew * r[i]) / s[i];
        const double temp = residual + b[i];
        const double term = x * temp;
        Fi = term + Fi;
      }
      Fi = (-Fi) * 0.5;
      const double magnitude = Fi >= 0 ? Fi : -Fi;
      double deltaFi = magnitude - _previousFi[m];
      if (deltaFi < 0) deltaFi = -deltaFi;
      _previousFi[m] = magnitude;
      const double norm = std::fabs(zNew) * std::sqrt(q[k]);
      // A pair stops when its objective hardly changes, when its unscaled residual falls below eps
      // times the norm of b, or when its factor is no longer finite. The change is measured from 0
      // in the first iteration.
      if (deltaFi < _deltaStop || norm < _threshold[k] || !std::isfinite(zNew)) _running[m] = 0;
    }
  };
  runJob(steps, pairs);

  bool running = false;
  for (int v = 0; v < _sets; ++v) {
    const auto k = static_cast<std::size_t>(v);
    if (!_stepping[k] || stuck[k]) continue;
    double* p = _p.get() + v * n;
    const double* r = _r.get() + v * n;
    const double b = beta[k];
    for (long i = 0; i < n; ++i) {
      const double kept = b * p[i];
      p[i] = r[i] + kept;
    }
    // Saved only now because the shifts' recurrence above needs the previous iteration's alpha and
    // beta.
    _aOld[k] = alpha[k];
    _bOld[k] = b;
  }
  for (char r : _running) running = running || r != 0;
  return running;
}

}  // namespace engine
