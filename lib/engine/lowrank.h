// The preconditioner of the engine: a partial pivoted Cholesky factor L of
// the kernel matrix K (K ~ L * L^T) and the inverse of M = L * L^T + D,
// D = diag(1 / gamma_i), applied through the Woodbury identity.
//
// Order of operations (every number below is computed by one thread in the
// order written, so the factor, the preconditioner and everything the solver
// does with them are the same bytes on any number of threads and at any SIMD
// level; lanes only ever hold values of different rows or columns):
//
// Factor. d_i = K(i, i) for every point i. Column j: the pivot p_j is the
// point with the largest d_i among those not chosen yet, the lowest index
// winning a tie; l = sqrt(d_p). For every row i: c_i = K(p, i), then
// c_i = c_i - L(i, k) * L(p, k) for k = 0 ... j - 1 in that order (each
// product rounded, then subtracted), then L(i, j) = c_i / l; the pivot rows
// chosen so far get exactly 0 and row p gets exactly l. Then, for every
// point not chosen, d_i = d_i - L(i, j) * L(i, j). The kernel values are the
// kernel's own doubles (K(p, i) through its row interface). The columns are
// computed in panels: one pass over the columns so far carries the
// subtractions of up to 32 likely next pivots (the pivot and the points
// with the next largest d) as far as that pass goes, and each of them that
// does become the next pivot continues from there with the panel's own
// columns: the same operations in the same order, with the factor read once
// for several columns. A rank below the kernel matrix's own ends where the
// largest d is at most N * machine epsilon times the largest diagonal.
//
// Woodbury (L standing for L~ from here on). C = I + L^T * Gamma * L
// (Gamma = diag(gamma_i)), its lower
// triangle C(k, l), l <= k: g_i = gamma_i * L(i, l); the sum of
// L(i, k) * g_i over i = 0 ... N - 1 in order, from +0; then 1 added on the
// diagonal. C = F * F^T by the column form of Cholesky: F(i, j) =
// (C(i, j) - F(i, 0) * F(j, 0) - ... - F(i, j - 1) * F(j, j - 1)) / F(j, j),
// the terms subtracted in that order, F(j, j) = sqrt of the same expression
// for i = j. (It is formed eight columns at a time, the rows in tiles of
// eight, each element's terms still in that order; the first pivot that is
// not a positive finite number ends it.)
//
// The preconditioner keeps the factor in single precision, L~ = L with each
// value rounded to float, and everything below uses L~ (widened to double
// exactly): M = L~ * L~^T + D exactly, with half the memory traffic per
// application. (The rounding perturbs L * L^T by about 1e-7 of the kernel's
// size; where that matters against 1/gamma the rank rule has already
// stopped, or M stays a sound, slightly weaker preconditioner.)
//
// z = M^-1 * r = Gamma * (r - L * C^-1 * L^T * Gamma * r), and for a vector
// with labels y (each +1 or -1): z = Y * M^-1 * (Y * r), the preconditioner
// of the labelled matrix Y * (K + D) * Y:
//   u_i = y_i * r_i;  g_i = gamma_i * u_i;
//   s_k = sum over i ascending of L(i, k) * g_i, from +0;
//   F * w = s forward: w = s; for k ascending: w_k = w_k / F(k, k), then
//     w_i = w_i - F(i, k) * w_k for every i > k;
//   F^T * t = w backward: t = w; for k descending: t_k = t_k / F(k, k), then
//     t_i = t_i - F(k, i) * t_k for every i < k;
//   h_i = sum over k ascending of L(i, k) * t_k, from +0;
//   z_i = y_i * (gamma_i * (u_i - h_i)).
// Without labels y_i is left out (not multiplied by 1). The vectors of one
// application, and those of several forms that share the factor (whatever
// their ranks: each form's r columns are the factor's first r), take each
// pass over the factor together, and the solves go eight columns of F at a
// time for several vectors of a form: every vector's numbers are still
// those above with its own form's r, each sum in its own order (a vector's
// s has r entries, and its h_i stops at k = r - 1; the columns past r are
// not in its sums).
//
// Rows a form ignores (Woodbury::ignoreRows: gamma_i = 0 there) have
// g_i = +0 and z_i = +0. The passes over the factor leave out their terms
// for that form's vectors wherever a whole piece of rows lies inside them;
// a left-out term L(i, k) * g_i is a zero, and a sum that starts from +0
// never changes when a zero is added (+0 + -0 = +0), so every other row's
// numbers are those above.
#ifndef LSSVM_ENGINE_LOWRANK_H
#define LSSVM_ENGINE_LOWRANK_H

#include <cstdint>
#include <memory>
#include <vector>

class Kernel;

namespace engine {

// When the factor stops growing.
//
// A fixed rank: exactly maxRank columns (fewer only where the kernel
// matrix's own rank is reached). The automatic rank: the factor grows while
// the largest remaining d_i * gamma_i is above `threshold`, and keeps the
// rank r with the lowest predicted training cost
//   factorCost * r^2 + cubicCost * r^3 + iterations(r) * (productCost + applyCost * r),
//   iterations(r) = iterationScale * sqrt(1 + mean(0))
//                   * (mean(r) / mean(0))^exponent,
// mean(r) being the sum of the remaining d_i * gamma_i over N after r
// columns. It stops growing once the cost has risen 5 % above the best one
// seen while the setup's cost (the r^2 and r^3 terms) has reached a
// quarter of it, or the setup's cost alone exceeds it, or maxRank columns are reached (the cost may
// rise for a while before it falls: the first columns of a small set cost more per iteration than
// they save).
struct RankRule {
  long maxRank = 0;
  bool automatic = false;
  double threshold = 0.0;
  double factorCost = 0.0;
  // A further setup cost per r^3 (the Cholesky factors of C that a search
  // forms for every fold and gamma; 0 for one training).
  double cubicCost = 0.0;
  double productCost = 0.0;
  double applyCost = 0.0;
  double iterationScale = 0.0;
  double exponent = 1.0;
  // The growth stops once the predicted cost has risen above rise times
  // the best one seen while the setup takes more than a quarter of that.
  double rise = 1.05;
  // Above 0 (with points, the order N, which the automatic rank sets): the
  // growth also stops, however small the setup's share, once the cost has
  // risen above maxRise times the best one seen while the columns have
  // taken at most twice their share of the diagonal, mean(r) >= (1 - 2 r /
  // N) * mean(0): a kernel matrix close to the identity (each column of the
  // identity's factor takes exactly 1/N of it), which no low rank helps.
  double maxRise = 0.0;
  double points = 0.0;
};

// The automatic rule's choice among the ranks as the columns come: the
// cheapest rank seen, and when to stop growing (see RankRule). Used by the
// factor's growth and by a search that takes prefixes of one factor.
class RankChoice {
 public:
  // first: the mean remaining d_i * gamma_i before any column.
  RankChoice(const RankRule& rule, double first);
  // After column `rank`, with that mean remaining: false once the growth
  // is to stop.
  bool consider(long rank, double mean);
  long best() const { return _best; }
  double bestCost() const { return _bestCost; }

 private:
  bool nearIdentity(long rank, double mean, double cost) const;

  const RankRule& _rule;
  double _first;
  long _best = 0;
  double _bestCost;
};

class LowRankFactor {
 public:
  // Grows the factor of the N x N kernel matrix column by column under the
  // rule. gamma: N values. Prints "ERROR not enough memory for the
  // preconditioner !" and throws binfile::Failure when the N * maxRank
  // numbers cannot be had.
  LowRankFactor(Kernel* kernel, long n, const double* gamma, const RankRule& rule);
  // The factor whose pivots are given (a resumed run): the same columns the
  // growth chose, recomputed. Returns false in ok when the kernel does not
  // give these pivots (another training set).
  LowRankFactor(Kernel* kernel, long n, const double* gamma, const std::int32_t* pivots, long rank,
                bool* ok);

  long size() const { return _n; }
  long rank() const { return _rank; }
  // Column k at L() + k * N (until releaseColumns()).
  const double* L() const { return _L.get(); }
  // Frees the columns once the preconditioner has its own copy; the rank
  // and the pivots stay.
  void releaseColumns() {
    _L.reset();
    _parts.reset();
    _packs.reset();
    _capacity = 0;
  }
  const std::int32_t* pivots() const { return _pivots.data(); }
  // max over the points not chosen of d_i * gamma_i after the last column.
  double remainder() const { return _remainder; }
  // The automatic growth's record for every rank r = 0 ... rank(): the
  // largest remaining d_i * gamma_i and the mean of the remaining
  // d_i * gamma_i after r columns (empty for a fixed rank). A shorter factor
  // is a prefix of this one: its first r columns.
  const std::vector<double>& remainders() const { return _remainders; }
  const std::vector<double>& means() const { return _means; }

  // The multiply-adds of a factor of rank r over N points: the columns'
  // updates (N * r * (r - 1) / 2) and the lower triangle of C (N * r * (r + 1) / 2).
  static double workOf(long n, long rank);
  // The rule's predicted cost of a training with this rank and remainder.
  static double predictedCost(const RankRule& rule, long rank, double remainder, double first);
  // Its setup part: factorCost * r^2 + cubicCost * r^3.
  static double setupCost(const RankRule& rule, long rank);

 private:
  void start(Kernel* kernel, long n, long reserve);
  // Room for at least `columns` columns; false when the memory cannot be had.
  bool reserve(long columns);
  // Adds the next column, pivot p (the next known pivots: nextPivots[0 ...
  // known - 1], or null), on every thread of the pool.
  void addColumn(long p, const std::int32_t* nextPivots, long known);
  void computeParts();
  void finishColumn(long p, const double* part);
  // The point not chosen with the largest d (lowest index on ties), -1 when none.
  long nextPivot() const;
  void updateRemainder();

  Kernel* _kernel = nullptr;
  long _n = 0;
  long _rank = 0;
  const double* _gamma = nullptr;
  std::unique_ptr<double[]> _L;
  long _capacity = 0;  // columns _L has room for
  std::unique_ptr<double[]> _d;
  std::unique_ptr<bool[]> _chosen;
  std::vector<std::int32_t> _pivots;
  // The panel: candidate pivots (-1 once used), their parts, and the
  // column up to which the parts are reduced.
  std::vector<long> _candidates;
  std::unique_ptr<double[]> _parts;
  std::vector<double> _pivotRows;    // L(p_q, k) at k * 32 + q
  std::unique_ptr<double[]> _packs;  // per thread: a block of rows packed by eights
  long _partsFrom = 0;
  double _remainder = 0.0;
  std::vector<double> _remainders;
  std::vector<double> _means;
  double _mean = 0.0;   // the sum over the points not chosen of d_i * gamma_i, over N
  double _floor = 0.0;  // d at or below this is round-off: the kernel's rank is reached
};

class Woodbury {
 public:
  // gamma: N values. Builds C and its Cholesky factor. maxVectors: the most
  // vectors one apply serves. rank: the factor's first `rank` columns
  // (a negative rank, or one above the factor's: all of them).
  Woodbury(const LowRankFactor& factor, const double* gamma, int maxVectors, long rank = -1);
  long rank() const { return _r; }

  // The same preconditioner with C given: C = I + scale * G, G being the
  // first `rank` rows and columns of weightedGram (lower triangle,
  // column-major, `stride` numbers per column), which the caller formed as
  // gram() forms L^T * W * L with gamma = scale * W: several
  // preconditioners whose gammas differ by a factor then share one G. They
  // share the single-precision factor too: single holds the factor's
  // columns rounded to float (column k at single + k * N, at least `rank`
  // columns), and must outlive this object. C is factored by factorize(),
  // which must come before apply() and ok(); it allocates nothing and uses
  // no threads, so that several forms may be factored side by side.
  Woodbury(const LowRankFactor& factor, const double* gamma, int maxVectors, long rank,
           const float* single, const double* weightedGram, long stride, double scale);
  void factorize();

  // The lower triangle of L^T * W * L, W = diag(weights), for the n x r
  // single-precision factor L (column-major): out(k, l), l <= k, at
  // out[l * r + k], the sum over i ascending of L(i, k) * (w_i * L(i, l)),
  // from +0, on every thread of the pool (each sum on one thread).
  static void gram(const float* L, long n, long r, const double* weights, double* out);

  struct Vector {
    const double* r;
    double* z;
    const double* labels;  // null: no labels
  };
  // z = M^-1 r (or Y M^-1 Y r) for each vector, in the order of operations
  // above; maxVectors of them per pass over the factor.
  void apply(const Vector* vectors, int count);

  // The same for several forms that share the single-precision factor
  // (those of the second constructor with one `single`), each with its own
  // gamma, C, rank and ignored rows: vector q is served by
  // forms[formOf[q]], with exactly the bytes that form's apply() gives it,
  // and every vector takes the same pass over the factor, each column read
  // once for all the vectors whose form's rank reaches it. At most
  // maxVectors vectors of one form, and 256 in all, go into one pass (in
  // the order given); more take further passes. The forms that formOf
  // does not name are not touched.
  static void applyMany(Woodbury* const* forms, const Vector* vectors, const int* formOf,
                        int count);

  // Rows begin ... end - 1 whose gamma_i is 0 and whose z_i the caller
  // does not use (a fold's own rows in a cross-validation): apply() and
  // applyMany() skip their terms where they can and set z_i = +0 there,
  // without reading r_i; every other z_i is the same bytes as without this
  // call (when r_i is finite on these rows). Until it is called, no rows;
  // an empty range ignores none.
  void ignoreRows(long begin, long end);

  // False when C could not be factored (a pivot that is not a positive
  // finite number: the numbers overflowed).
  bool ok() const { return _ok; }
  // F(i, j), the Cholesky factor of C once it is formed (0 above the
  // diagonal).
  double choleskyFactor(long i, long j) const;

 private:
  // The members and their memory, C not yet formed; single: the shared
  // single-precision factor, or null for a copy of this one's own.
  Woodbury(const LowRankFactor& factor, const double* gamma, int maxVectors, long rank,
           const float* single);
  void allocate();
  void buildC();
  void factorC();
  // Where tile t starts: every tile before the last one holds 8 (8 t + 8)
  // values.
  static std::int64_t tileOffset(long t) { return 32 * static_cast<std::int64_t>(t) * (t + 1); }
  // C(k, l), then F(k, l), for l <= k.
  double& tileValue(long k, long l) { return _F[tileOffset(k / 8) + l * 8 + k % 8]; }

  // A vector of a pass, with its form and the places of its g, s (then t)
  // and h in that form's scratch.
  struct Item {
    Woodbury* form;
    const Vector* vector;
    double* g;
    double* s;
    double* h;
  };
  // applyMany's work (formOf null: every vector is forms[0]'s), one batch of
  // vectors at a time.
  static void serve(Woodbury* const* forms, const Vector* vectors, const int* formOf, int count);
  static void applyBatch(const Item* items, int count);
  // t = C^-1 s in place for `count` (at most eight) vectors of this form.
  void solve(double* const* w, int count) const;

  const LowRankFactor& _factor;
  const double* _gamma;
  long _n;
  long _r;
  int _maxVectors;
  const float* _single = nullptr;       // the factor in single precision, column-major
  std::unique_ptr<float[]> _ownSingle;  // _single when it is this object's own
  // F in tiles of eight rows: F(8 t + lane, k) at
  // _F[tileOffset(t) + k * 8 + lane] for k <= 8 t + lane (rows past r: 0);
  // tile t holds the columns k <= 8 t + 7 (the last tile: k < r), and C's
  // lower triangle in the same places until factorize() replaces it.
  std::unique_ptr<double[]> _F;
  std::unique_ptr<double[]> _g;  // maxVectors x N: gamma * u
  std::unique_ptr<double[]> _s;  // maxVectors x r
  std::unique_ptr<double[]> _h;  // maxVectors x N
  int _used = 0;                 // places of the scratch taken in a batch
  long _ignoreBegin = 0;         // the rows ignoreRows() set, within 0 ... N
  long _ignoreEnd = 0;
  bool _ok = true;
};

}  // namespace engine

#endif
