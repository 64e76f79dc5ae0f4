#include "engine/select.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "binfile.h"
#include "classifiermatrix.h"
#include "distribution.h"
#include "engine/heapreuse.h"
#include "engine/lowrank.h"
#include "engine/pcg.h"
#include "engine/rankrule.h"
#include "engine/shiftedcg.h"
#include "engine/trainingset.h"
#include "fileformat.h"
#include "kernelchoice.h"
#include "lssvm.h"
#include "parallel.h"
#include "solveroutput.h"

namespace engine {

const char* selectTableName() {
  return "select.csv";
}

const char* bestParametersName(bool classifier) {
  return classifier ? "lssvm_cpar.best" : "lssvm_apar.best";
}

namespace {

// The shortest decimal form that reads back as the same double (whole
// numbers without an exponent).
std::string shortest(double value) {
  char text[64];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

// The progress table of the folds' runs is not shown: one line per
// (sigma, gamma) says what they reached.
class QuietOutput : public SolverOutput {
 public:
  std::ostream& out() override { return _null; }
  std::ostream& err() override { return _null; }
  void beginLogRecord() override {}
  void logPair(double, double) override {}
  void endLogRecord(int) override {}

 private:
  std::ostream _null{nullptr};
};

// The training set with its rows in fold order: fold 0's rows (row i is in
// fold i mod K) in ascending order, then fold 1's, and so on, so that every
// fold is one range of positions, begin[f] ... begin[f + 1] - 1. A fold's
// vectors are then zero on one range: the passes over the preconditioner's
// factor leave it out, and the fold's own rows lie together in memory.
struct FoldOrder {
  FoldOrder(const LSSVM& model, long folds) : n(model.size()), begin(folds + 1, 0) {
    const long dimX = model.dimX();
    const long dimY = model.dimY();
    samples = binfile::allocate<double>(static_cast<std::int64_t>(n) * dimX, "the training set");
    targets = binfile::allocate<double>(static_cast<std::int64_t>(n) * dimY, "the training set");
    gammas = binfile::allocate<double>(n, "the regularisation constants");
    long p = 0;
    for (long f = 0; f < folds; ++f) {
      begin[static_cast<std::size_t>(f)] = p;
      for (long i = f; i < n; i += folds, ++p) {
        for (long z = 0; z < dimX; ++z) samples[p + z * n] = model.samples()[i + z * n];
        for (long t = 0; t < dimY; ++t) targets[p + t * n] = model.targets()[i + t * n];
        gammas[p] = model.weightedGamma() ? model.gammas()[i] : 1.0;
      }
    }
    begin[static_cast<std::size_t>(folds)] = n;
  }
  long first(long f) const { return begin[static_cast<std::size_t>(f)]; }
  long end(long f) const { return begin[static_cast<std::size_t>(f + 1)]; }
  bool inFold(long f, long p) const { return p >= first(f) && p < end(f); }
  long folds() const { return static_cast<long>(begin.size()) - 1; }
  // The number of fold f's training rows (those outside it).
  long trainingRows(long f) const { return n - (end(f) - first(f)); }
  // each(i) for fold f's training rows, ascending.
  template <class F>
  void forTrainingRows(long f, F each) const {
    for (long i = 0; i < first(f); ++i) each(i);
    for (long i = end(f); i < n; ++i) each(i);
  }
  // The sum of v over fold f's training rows, ascending, from +0.
  double trainingSum(const double* v, long f) const {
    double sum = 0.0;
    forTrainingRows(f, [&](long i) { sum = v[i] + sum; });
    return sum;
  }

  long n;
  std::vector<long> begin;            // K + 1 positions
  std::unique_ptr<double[]> samples;  // feature-major, as the model's
  std::unique_ptr<double[]> targets;  // output-major, as the model's
  std::unique_ptr<double[]> gammas;   // the parameter file's gamma_i, or 1 for every point
};

// The product of the whole set's kernel matrix K with vectors of the folds,
// set v belonging to fold v / setsPerFold: each vector is zero on its fold's
// rows, whose W the caller does not use, so the product may leave them
// out. Where a fold has six or seven vectors in a call, or a call has only
// five to seven, vectors of P = 0 fill the SIMD lanes of one more group of
// eight: a group of eight runs faster than the kernels for fewer vectors
// (those of the fold then also leave out its rows together). No other
// vector's numbers change: each vector's W is its own.
class FoldProduct : public SetProduct {
 public:
  FoldProduct(ClassifierKernelMatrix& matrix, const FoldOrder& order, int setsPerFold)
      : _matrix(matrix),
        _order(order),
        _setsPerFold(setsPerFold),
        _spare(static_cast<std::size_t>(added(order.folds()))) {}
  // The most vectors a call adds for `folds` folds.
  static int added(long folds) { return static_cast<int>(2 * folds + 3); }

  void multiply(const SymmetricProduct::Vector* vectors, const int* sets, int count) override {
    _list.clear();
    std::size_t used = 0;
    bool filled = false;
    for (int q = 0; q < count;) {
      const long f = sets[q] / _setsPerFold;
      int end = q;
      for (; end < count && sets[end] / _setsPerFold == f; ++end) {
        SymmetricProduct::Vector v = vectors[end];
        v.zeroBegin = _order.first(f);
        v.zeroEnd = _order.end(f);
        _list.push_back(v);
      }
      const int left = (end - q) % 8;
      if (left >= 6 && used + static_cast<std::size_t>(8 - left) <= _spare.size()) {
        for (int k = left; k < 8; ++k) _list.push_back(spare(used++, f));
        filled = true;
      }
      q = end;
    }
    if (!filled && _list.size() >= 5 && _list.size() < 8 && used + 3 <= _spare.size())
      while (_list.size() < 8) _list.push_back(spare(used++, -1));
    _matrix.multiply(_list.data(), static_cast<int>(_list.size()));
  }

 private:
  // A vector of P = 0 for fold f's rows (none: -1); its W takes +0 terms
  // only and stays +0.
  SymmetricProduct::Vector spare(std::size_t k, long f) {
    const long n = _order.n;
    if (!_zeros) {
      _zeros = binfile::allocate<double>(n, "the solver's vectors");
      for (long i = 0; i < n; ++i) _zeros[i] = 0.0;
    }
    std::unique_ptr<double[]>& W = _spare[k];
    if (!W) {
      W = binfile::allocate<double>(n, "the solver's vectors");
      for (long i = 0; i < n; ++i) W[i] = 0.0;
    }
    SymmetricProduct::Vector v{_zeros.get(), W.get(), nullptr};
    if (f >= 0) {
      v.zeroBegin = _order.first(f);
      v.zeroEnd = _order.end(f);
    }
    return v;
  }

  ClassifierKernelMatrix& _matrix;
  const FoldOrder& _order;
  int _setsPerFold;
  std::vector<std::unique_ptr<double[]>> _spare;
  std::unique_ptr<double[]> _zeros;
  std::vector<SymmetricProduct::Vector> _list;
};

// The systems of the folds over the whole set's kernel matrix K (cached or
// computed, shared by every fold and gamma), for `batch` grid values at
// once. Every fold and output column has one system, the LS-SVM's with its
// bias b (the classifier's in the form x = y * alpha, whose labels then
// appear only in the right-hand side):
//   (K + D_j) x + b * 1 = y,  sum of x_i = 0,
// over the rows outside the fold, D_j = diag(1/gamma_i) of grid value j.
// Conjugate gradients solve it on the subspace sum of x_i = 0: the product
// is A x projected onto that subspace by Q (v_i - mean of v over the
// training rows), and the preconditioner is M^-1 projected along m = M^-1 * 1
// (z - m * (sum of z) / (sum of m), which has sum 0), where M^-1 is the
// Woodbury form of fold f and grid value j. Together they run the iterations
// of conjugate gradients on the system with b eliminated, and the residual
// R = Q (y - A x) is that of the best b. Set v belongs to fold
// f = v / (batch * setsPerFold) and grid value j = v / setsPerFold % batch:
//   W = K * P (the shared product, P being zero on the fold's rows, which
//   it may leave out), then W_i = W_i + P_i * (1/gamma_i) for every row,
//   then W_i = +0 on the fold's rows, then W = Q * W on the others;
//   Z = M^-1 R with the form's gammas 0 on the fold's rows, which it
//   ignores (z_i = +0 there, and no work), then on the others
//   Z_i = Z_i - m_i * c, c = (sum of Z) / (sum of m).
// Every sum runs over the training rows ascending, from +0. So every
// vector of a fold stays exactly zero on the fold's rows, and each fold's
// iterations are those of its own rows' system (zero terms change no sum).
// Every vector's numbers are those of its own set alone: the sets of
// several grid values only share the passes.
class FoldOperators : public SetOperators {
 public:
  // forms[f * batch + j]: fold f's form of grid value j, factored.
  FoldOperators(ClassifierKernelMatrix& matrix, const FoldOrder& order, int setsPerFold, int batch,
                const std::vector<const double*>& gammaReciprocals,
                std::vector<std::unique_ptr<Woodbury>>& forms)
      : _product(matrix, order, batch * setsPerFold),
        _order(order),
        _n(order.n),
        _setsPerFold(setsPerFold),
        _batch(batch),
        _gammaReciprocals(gammaReciprocals) {
    for (const auto& form : forms) _forms.push_back(form.get());
    // Every form's m = M^-1 * 1 (1 on its fold's training rows, 0 on its
    // own), in one pass.
    const long folds = order.folds();
    const std::int64_t n = _n;
    _ones = binfile::allocate<double>(folds * (batch + 1) * n, "the preconditioner");
    double* oneVectors = _ones.get() + folds * batch * n;
    std::vector<Woodbury::Vector> applies;
    std::vector<int> formOf;
    for (long f = 0; f < folds; ++f) {
      double* one = oneVectors + f * n;
      for (long i = 0; i < n; ++i) one[i] = order.inFold(f, i) ? 0.0 : 1.0;
      for (int j = 0; j < batch; ++j) {
        applies.push_back({one, _ones.get() + (f * batch + j) * n, nullptr});
        formOf.push_back(static_cast<int>(f) * batch + j);
      }
    }
    Woodbury::applyMany(_forms.data(), applies.data(), formOf.data(),
                        static_cast<int>(applies.size()));
    for (std::size_t q = 0; q < _forms.size(); ++q)
      _onesSum.push_back(order.trainingSum(_ones.get() + static_cast<std::int64_t>(q) * n,
                                           static_cast<long>(q) / batch));
  }

  void multiply(const SymmetricProduct::Vector* vectors, const int* sets, int count) override {
    // Each vector is zero on its fold's rows, whose W is set to +0 below.
    _product.multiply(vectors, sets, count);
    for (int q = 0; q < count; ++q) {
      const long f = foldOf(sets[q]);
      const double* reciprocals = _gammaReciprocals[static_cast<std::size_t>(valueOf(sets[q]))];
      const double* P = vectors[q].P;
      double* W = vectors[q].W;
      for (long i = 0; i < _n; ++i) {
        const double term = P[i] * reciprocals[i];
        W[i] = W[i] + term;
      }
      for (long i = _order.first(f); i < _order.end(f); ++i) W[i] = 0.0;
      const double mean = _order.trainingSum(W, f) / static_cast<double>(_order.trainingRows(f));
      _order.forTrainingRows(f, [&](long i) { W[i] = W[i] - mean; });
    }
  }

  void precondition(const Woodbury::Vector* vectors, const int* sets, int count) override {
    // Every fold's form of every grid value shares the single-precision
    // factor (their ranks differ): one pass over it serves all the vectors.
    _formOf.resize(static_cast<std::size_t>(count));
    for (int q = 0; q < count; ++q)
      _formOf[static_cast<std::size_t>(q)] =
          static_cast<int>(foldOf(sets[q])) * _batch + valueOf(sets[q]);
    Woodbury::applyMany(_forms.data(), vectors, _formOf.data(), count);
    for (int q = 0; q < count; ++q) {
      const long f = foldOf(sets[q]);
      const int form = _formOf[static_cast<std::size_t>(q)];
      const double* m = _ones.get() + static_cast<std::int64_t>(form) * _n;
      double* z = vectors[q].z;
      const double c = _order.trainingSum(z, f) / _onesSum[static_cast<std::size_t>(form)];
      _order.forTrainingRows(f, [&](long i) {
        const double part = m[i] * c;
        z[i] = z[i] - part;
      });
    }
  }

 private:
  long foldOf(int set) const { return set / (_batch * _setsPerFold); }
  int valueOf(int set) const { return set / _setsPerFold % _batch; }

  FoldProduct _product;
  const FoldOrder& _order;
  long _n;
  int _setsPerFold;
  int _batch;
  std::vector<const double*> _gammaReciprocals;     // per grid value
  std::vector<Woodbury*> _forms;                    // fold f's form of value j at f * batch + j
  std::unique_ptr<double[]> _ones;                  // M^-1 * 1 per form (then the 1s per fold)
  std::vector<double> _onesSum;                     // its sum over the fold's training rows
  std::vector<int> _formOf;                         // the form of each vector of a call
};

// The rank of the preconditioner for grid value gamma = scale * the
// largest: the automatic rule of the factor's growth, applied to the
// factor's record with every d_i * gamma_i scaled (a prefix of the factor
// grown for the largest gamma).
long rankFor(const RankRule& rule, const LowRankFactor& factor, double scale) {
  const std::vector<double>& remainders = factor.remainders();
  const std::vector<double>& means = factor.means();
  if (means.empty()) return factor.rank();
  const double first = means[0] * scale;
  // As the growth: the columns are taken one by one until the remainder is
  // below the threshold (then all of them) or the cost says stop (then the
  // cheapest rank seen).
  RankChoice choice(rule, first);
  long r = 0;
  while (r < factor.rank() && remainders[static_cast<std::size_t>(r)] * scale > rule.threshold) {
    ++r;
    if (!choice.consider(r, means[static_cast<std::size_t>(r)] * scale)) break;
  }
  return remainders[static_cast<std::size_t>(r)] * scale <= rule.threshold ? r : choice.best();
}

struct Row {
  double sigma;
  double gamma;
  std::vector<double> scores;
  double mean;
  double deviation;
  int iterations;
};

[[noreturn]] void refuse(const std::string& message) {
  std::cerr << "lssvm: " << message << "\n";
  throw binfile::Failure();
}

// One (sigma, gamma) search of all folds over the given kernel matrix and
// factor.
class FoldSearch {
 public:
  FoldSearch(const LSSVM& model, const FoldOrder& order, bool classifier, long folds)
      : _model(model), _order(order), _classifier(classifier), _folds(folds) {
    _n = model.size();
    _outputs = model.dimY();
    // One system per fold and output column (see FoldOperators).
    _setsPerFold = _outputs;
    const long n = _n;
    const std::int64_t rhs = static_cast<std::int64_t>(folds) * _setsPerFold * n;
    _rhs = binfile::allocate<double>(rhs, "the right-hand sides");
    _targets = binfile::allocate<double>(rhs, "the right-hand sides");
    const double* targets = order.targets.get();
    for (long f = 0; f < folds; ++f)
      for (int t = 0; t < _outputs; ++t) {
        const std::int64_t at = (f * _setsPerFold + t) * n;
        double* y = _targets.get() + at;
        double* b = _rhs.get() + at;
        for (long i = 0; i < n; ++i) y[i] = order.inFold(f, i) ? 0.0 : targets[t * n + i];
        // The right-hand side Q * y: y less its mean over the training rows.
        const double mean = order.trainingSum(y, f) / static_cast<double>(order.trainingRows(f));
        for (long i = 0; i < n; ++i) b[i] = order.inFold(f, i) ? 0.0 : y[i] - mean;
        // Its residual rule is that of y (the bias takes the mean).
        _sets.push_back({b, nullptr, y});
      }
    const std::int64_t perValue = static_cast<std::int64_t>(mostValues()) * n;
    _gamma = binfile::allocate<double>(perValue, "the regularisation constants");
    _gammaReciprocals = binfile::allocate<double>(perValue, "the regularisation constants");
    _foldGamma = binfile::allocate<double>(folds * perValue, "the regularisation constants");
    _values = binfile::allocate<double>(perValue * folds * _outputs,
                                        "the decision values");
    _coefficients = binfile::allocate<double>(perValue * folds * _outputs,
                                              "the coefficients");
    _bias.resize(static_cast<std::size_t>(folds * _outputs));
    _foldWeights = binfile::allocate<double>(static_cast<std::int64_t>(folds) * n,
                                             "the regularisation constants");
    for (long f = 0; f < folds; ++f)
      for (long i = 0; i < n; ++i)
        _foldWeights[f * n + i] = order.inFold(f, i) ? 0.0 : order.gammas[i];
    _modelGamma = binfile::allocate<double>(n, "the regularisation constants");
    _modelReciprocals = binfile::allocate<double>(n, "the regularisation constants");
  }

  long vectors() const { return _folds * _setsPerFold; }

  // The gammas of grid value g and their reciprocals: g itself, or g times
  // each point's gamma.
  void setGamma(double g, double* gamma, double* reciprocals) const {
    for (long i = 0; i < _n; ++i) {
      gamma[i] = _model.weightedGamma() ? g * _order.gammas[i] : g;
      reciprocals[i] = 1.0 / gamma[i];
    }
  }
  // The most grid values one run takes together: sixteen systems per fold
  // (or one value).
  int mostValues() const { return _setsPerFold >= 16 ? 1 : 16 / _setsPerFold; }
  // The memory a run of grid values with these ranks takes besides the
  // kernel matrix and the factor: every fold's C, factored in place (about
  // r^2 / 2 numbers), its M^-1 * 1, and the solver's five vectors per set.
  std::int64_t runBytes(const std::vector<long>& ranks) const {
    std::int64_t bytes = 0;
    for (long r : ranks)
      bytes += _folds * (static_cast<std::int64_t>(r) * r / 2 + (5 * _setsPerFold + 1) * _n) * 8;
    return bytes;
  }
  // The gammas of grid value g (valid until the next run).
  const double* gammas(double g) {
    setGamma(g, _gamma.get(), _gammaReciprocals.get());
    return _gamma.get();
  }

  // For a new factor: each fold's L^T * W * L over its training rows,
  // W = diag(w_i) with w_i the parameter file's gamma_i (one gamma: 1), so
  // that every gamma g of the grid has C = I + g * L^T * W * L at once. Each
  // fold's own rows' sum P_f (one pass over the factor for all folds), their
  // total T = ((P_0 + P_1) + P_2) + ..., and T - P_f for fold f.
  void prepare(const LowRankFactor& factor) {
    const long n = _n;
    const long r = factor.rank();
    _gramStride = r;
    const std::int64_t rr = static_cast<std::int64_t>(r) * r;
    _single = binfile::allocate<float>(static_cast<std::int64_t>(n) * r, "the preconditioner");
    float* L = _single.get();
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(n) * r; ++i)
      L[i] = static_cast<float>(factor.L()[i]);
    const double* weights = _order.gammas.get();
    _grams = binfile::allocate<double>(_folds * rr, "the preconditioner");
    const long most = (n + _folds - 1) / _folds;
    auto rows = binfile::allocate<float>(static_cast<std::int64_t>(most) * r, "the preconditioner");
    auto rowWeights = binfile::allocate<double>(most, "the preconditioner");
    auto total = binfile::allocate<double>(rr, "the preconditioner");
    for (long l = 0; l < r; ++l)
      for (long k = l; k < r; ++k) total[l * r + k] = 0.0;
    for (long f = 0; f < _folds; ++f) {
      const long first = _order.first(f);
      const long count = _order.end(f) - first;
      for (long k = 0; k < r; ++k)
        for (long a = 0; a < count; ++a) rows[k * count + a] = L[k * n + first + a];
      for (long a = 0; a < count; ++a) rowWeights[a] = weights[first + a];
      double* part = _grams.get() + f * rr;
      Woodbury::gram(rows.get(), count, r, rowWeights.get(), part);
      for (long l = 0; l < r; ++l)
        for (long k = l; k < r; ++k) total[l * r + k] = total[l * r + k] + part[l * r + k];
    }
    for (long f = 0; f < _folds; ++f) {
      double* G = _grams.get() + f * rr;
      for (long l = 0; l < r; ++l)
        for (long k = l; k < r; ++k) G[l * r + k] = total[l * r + k] - G[l * r + k];
    }
  }

  // Solves every fold at the grid values gs (each with the first ranks[j]
  // columns of the prepared factor, all of them in one run: the sets of
  // every fold and value side by side), and scores them. Rows in the order
  // of gs; limitReached[j] for gs[j].
  std::vector<Row> run(double sigma, const std::vector<double>& gs, const std::vector<long>& ranks,
                       ClassifierKernelMatrix& matrix, const LowRankFactor& factor,
                       std::vector<bool>* limitReached) {
    const long n = _n;
    const int batch = static_cast<int>(gs.size());
    const std::int64_t rr = static_cast<std::int64_t>(_gramStride) * _gramStride;
    std::vector<const double*> reciprocals;
    for (int j = 0; j < batch; ++j) {
      double* gamma = _gamma.get() + static_cast<std::int64_t>(j) * n;
      double* reciprocal = _gammaReciprocals.get() + static_cast<std::int64_t>(j) * n;
      setGamma(gs[static_cast<std::size_t>(j)], gamma, reciprocal);
      reciprocals.push_back(reciprocal);
    }
    std::vector<std::unique_ptr<Woodbury>> forms;
    for (long f = 0; f < _folds; ++f)
      for (int j = 0; j < batch; ++j) {
        const double* gamma = _gamma.get() + static_cast<std::int64_t>(j) * n;
        double* gf = _foldGamma.get() + (f * batch + j) * n;
        for (long i = 0; i < n; ++i) gf[i] = _order.inFold(f, i) ? 0.0 : gamma[i];
        forms.push_back(std::make_unique<Woodbury>(
            factor, gf, _setsPerFold, ranks[static_cast<std::size_t>(j)], _single.get(),
            _grams.get() + f * rr, _gramStride, gs[static_cast<std::size_t>(j)]));
        // The fold's own rows: gamma 0, z = +0, no work.
        forms.back()->ignoreRows(_order.first(f), _order.end(f));
      }
    // The Cholesky factors of C side by side, each on one thread.
    const int count = static_cast<int>(forms.size());
    auto factorize = [&](int thread, int threads) {
      for (int q = thread; q < count; q += threads) forms[static_cast<std::size_t>(q)]->factorize();
    };
    runJob(factorize, count);
    for (const auto& form : forms)
      if (!form->ok())
        binfile::failFile("numbers overflowed during training", _model.samplesFile());
    std::vector<BlockPCG::Set> sets;
    for (long f = 0; f < _folds; ++f)
      for (int j = 0; j < batch; ++j)
        for (int s = 0; s < _setsPerFold; ++s)
          sets.push_back(_sets[static_cast<std::size_t>(f * _setsPerFold + s)]);
    FoldOperators operators(matrix, _order, _setsPerFold, batch, reciprocals, forms);
    BlockPCG pcg(n, sets, _model.eps(), _model.deltaStop(), operators);
    pcg.startFresh();
    // A fold's system has the order of its training rows.
    const long order = n - n / _folds;
    const int kMax = _model.maxIter() < order ? _model.maxIter() : static_cast<int>(order);
    // Each value's iterations: those of the joint run while any of its sets
    // was running.
    struct Progress {
      BlockPCG* pcg;
      int batch;
      int perValue;  // sets per fold and value
      long folds;
      std::vector<char> running;
      std::vector<int> iterations;
      bool anyRunning(int j) const {
        for (long f = 0; f < folds; ++f)
          for (int s = 0; s < perValue; ++s)
            if (!pcg->stopped(static_cast<int>((f * batch + j) * perValue + s))) return true;
        return false;
      }
    } progress{&pcg, batch, _setsPerFold, _folds, {}, {}};
    for (int j = 0; j < batch; ++j) progress.running.push_back(progress.anyRunning(j) ? 1 : 0);
    progress.iterations.assign(static_cast<std::size_t>(batch), 0);
    auto afterIteration = [](void* context) {
      auto* p = static_cast<Progress*>(context);
      for (int j = 0; j < p->batch; ++j) {
        if (p->running[static_cast<std::size_t>(j)] != 0)
          p->iterations[static_cast<std::size_t>(j)] = p->pcg->count();
        p->running[static_cast<std::size_t>(j)] = p->anyRunning(j) ? 1 : 0;
      }
    };
    QuietOutput quiet;
    pcg.run(kMax, quiet, afterIteration, &progress);
    limitReached->assign(static_cast<std::size_t>(batch), false);
    for (int j = 0; j < batch; ++j)
      (*limitReached)[static_cast<std::size_t>(j)] = progress.anyRunning(j);
    return score(
        [&](int j, int v, double* c) {
          const int f = v / _setsPerFold;
          const int s = v % _setsPerFold;
          const double* x = pcg.X((f * batch + j) * _setsPerFold + s);
          for (long i = 0; i < n; ++i) c[i] = x[i];
        },
        matrix, sigma, gs, progress.iterations);
  }

  // Solves every fold at every grid value of gs (no preconditioner for any
  // of them) from one Krylov space per set: the systems differ by
  // (1/g) * diag(1/w_i), a shift once scaled by sqrt(w_i). Rows in the order
  // of gs; limitReached[q] for gs[q].
  std::vector<Row> runShifted(double sigma, const std::vector<double>& gs,
                              ClassifierKernelMatrix& matrix, std::vector<bool>* limitReached) {
    const long n = _n;
    // The seed is the largest g (the smallest shift).
    std::vector<std::size_t> order(gs.size());
    for (std::size_t q = 0; q < gs.size(); ++q) order[q] = q;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return gs[a] > gs[b]; });
    std::vector<double> shifts;
    for (std::size_t q : order) shifts.push_back(1.0 / gs[q]);
    std::vector<ShiftedCG::Set> sets;
    for (long f = 0; f < _folds; ++f)
      for (int s = 0; s < _setsPerFold; ++s) {
        const double* y = _targets.get() + (f * _setsPerFold + s) * n;
        sets.push_back({y, _foldWeights.get() + f * n});
      }
    FoldProduct product(matrix, _order, _setsPerFold);
    ShiftedCG cg(n, sets, shifts, _model.eps(), _model.deltaStop(), product);
    // At most the order of the largest fold's system.
    const long largest = n - n / _folds;
    const int kMax = _model.maxIter() < largest ? _model.maxIter() : static_cast<int>(largest);
    cg.run(kMax);
    // The shifts' rows, in the order of the shifts.
    std::vector<double> bySeed;
    std::vector<int> iterations;
    for (std::size_t j = 0; j < order.size(); ++j) {
      bySeed.push_back(gs[order[j]]);
      iterations.push_back(cg.count(static_cast<int>(j)));
    }
    std::vector<Row> sorted = score([&](int j, int v, double* c) { cg.solution(v, j, c); },
                                    matrix, sigma, bySeed, iterations);
    std::vector<Row> rows(gs.size());
    limitReached->assign(gs.size(), false);
    for (std::size_t j = 0; j < order.size(); ++j) {
      rows[order[j]] = std::move(sorted[j]);
      (*limitReached)[order[j]] = cg.limitReached(static_cast<int>(j));
    }
    return rows;
  }

 private:
  // The rows of grid values gs, fill(j, v, c) writing the solution of
  // value j's set v (N numbers) to c: every fold's and output's model, its
  // scores, their mean and deviation. The model of a solution x: the
  // coefficients x (alfa * y for the classifier, alfa for the estimator, 0
  // on the fold's rows), the decision values of every point without b (one
  // product of K with the coefficients of up to mostValues() grid values;
  // its diagonal is K's own, the matrix holds no 1/gamma), and b, the mean
  // over the training rows of y_i - value_i - x_i * (1/gamma_i): the bias
  // that fits the solution best.
  template <class Fill>
  std::vector<Row> score(Fill fill, ClassifierKernelMatrix& matrix, double sigma,
                         const std::vector<double>& gs, const std::vector<int>& iterations) {
    const long n = _n;
    const int count = static_cast<int>(_folds * _outputs);
    const int values = static_cast<int>(gs.size());
    std::vector<Row> rows;
    std::vector<SymmetricProduct::Vector> vectors;
    for (int from = 0; from < values; from += mostValues()) {
      const int to = from + mostValues() < values ? from + mostValues() : values;
      vectors.clear();
      for (int j = from; j < to; ++j)
        for (int v = 0; v < count; ++v) {
          const std::int64_t at = (static_cast<std::int64_t>(j - from) * count + v) * n;
          double* c = _coefficients.get() + at;
          fill(j, v, c);
          double* w = _values.get() + at;
          for (long i = 0; i < n; ++i) w[i] = 0.0;
          vectors.push_back({c, w, nullptr});
        }
      matrix.multiply(vectors.data(), static_cast<int>(vectors.size()));
      for (int j = from; j < to; ++j) {
        const std::int64_t slot = static_cast<std::int64_t>(j - from) * count * n;
        const double g = gs[static_cast<std::size_t>(j)];
        setGamma(g, _modelGamma.get(), _modelReciprocals.get());
        const double* reciprocals = _modelReciprocals.get();
        for (long f = 0; f < _folds; ++f)
          for (int t = 0; t < _outputs; ++t) {
            const std::int64_t at = (f * _outputs + t) * n;
            const double* c = _coefficients.get() + slot + at;
            const double* value = _values.get() + slot + at;
            const double* y = _targets.get() + at;
            double sum = 0.0;
            _order.forTrainingRows(f, [&](long i) {
              const double own = c[i] * reciprocals[i];
              const double e = (y[i] - value[i]) - own;
              sum = e + sum;
            });
            const double b = sum / static_cast<double>(_order.trainingRows(f));
            _bias[static_cast<std::size_t>(f * _outputs + t)] = b;
            if (!std::isfinite(b) || !binfile::allFinite(c, n))
              binfile::failFile("numbers overflowed during training", _model.samplesFile());
          }
        Row row{sigma, g, scores(_values.get() + slot), 0.0, 0.0,
                iterations[static_cast<std::size_t>(j)]};
        double total = 0.0;
        for (double s : row.scores) total = s + total;
        row.mean = total / static_cast<double>(_folds);
        double squares = 0.0;
        for (double s : row.scores) {
          const double d = s - row.mean;
          squares = d * d + squares;
        }
        row.deviation = std::sqrt(squares / static_cast<double>(_folds));
        rows.push_back(std::move(row));
      }
    }
    return rows;
  }

  // The folds' scores of the decision values (without b) at `decisions`,
  // with the biases in _bias.
  std::vector<double> scores(const double* decisions) const {
    const long n = _n;
    const double* targets = _order.targets.get();
    std::vector<double> result;
    for (long f = 0; f < _folds; ++f) {
      const double* values = decisions + f * _outputs * n;
      const double* b = &_bias[static_cast<std::size_t>(f * _outputs)];
      const long first = _order.first(f);
      const long end = _order.end(f);
      const long points = end - first;
      if (_classifier) {
        long right = 0;
        for (long i = first; i < end; ++i) {
          if (_outputs == 1) {
            const double value = values[i] + b[0];
            const double label = value >= 0 ? 1.0 : -1.0;
            right += label == targets[i] ? 1 : 0;
            continue;
          }
          int best = 0;
          double bestValue = values[i] + b[0];
          for (int t = 1; t < _outputs; ++t) {
            const double value = values[static_cast<long>(t) * n + i] + b[t];
            if (value > bestValue) {
              best = t;
              bestValue = value;
            }
          }
          right += targets[static_cast<long>(best) * n + i] == 1.0 ? 1 : 0;
        }
        result.push_back(static_cast<double>(right) / static_cast<double>(points));
        continue;
      }
      double total = 0.0;
      for (int t = 0; t < _outputs; ++t) {
        const double* y = targets + static_cast<long>(t) * n;
        const double* v = values + static_cast<long>(t) * n;
        double sum = 0.0;
        for (long i = first; i < end; ++i) sum = y[i] + sum;
        const double mean = sum / static_cast<double>(points);
        double residual = 0.0;
        double spread = 0.0;
        for (long i = first; i < end; ++i) {
          const double estimate = v[i] + b[t];
          const double e = estimate - y[i];
          residual = e * e + residual;
          const double d = y[i] - mean;
          spread = d * d + spread;
        }
        const double r2 = spread > 0.0 ? 1.0 - residual / spread : (residual == 0.0 ? 1.0 : 0.0);
        total = r2 + total;
      }
      result.push_back(total / static_cast<double>(_outputs));
    }
    return result;
  }

  const LSSVM& _model;
  const FoldOrder& _order;
  bool _classifier;
  long _folds;
  long _n = 0;
  int _outputs = 0;
  int _setsPerFold = 0;
  std::unique_ptr<double[]> _rhs;      // per set: Q * y
  std::unique_ptr<double[]> _targets;  // per set: y, 0 on the fold's rows
  std::unique_ptr<double[]> _modelGamma;
  std::unique_ptr<double[]> _modelReciprocals;
  std::vector<BlockPCG::Set> _sets;
  std::unique_ptr<double[]> _gamma;
  std::unique_ptr<double[]> _gammaReciprocals;
  std::unique_ptr<double[]> _foldGamma;
  std::unique_ptr<double[]> _foldWeights;  // per fold: w_i on its training rows, 0 on its own
  std::unique_ptr<double[]> _values;
  std::unique_ptr<double[]> _coefficients;
  std::vector<double> _bias;
  std::unique_ptr<float[]> _single;  // the factor in single precision, for every fold
  std::unique_ptr<double[]> _grams;  // per fold, _gramStride x _gramStride
  long _gramStride = 0;
};

void writeTable(const std::string& path, const std::vector<Row>& rows, long folds) {
  std::ostringstream text;
  text << "sigma,gamma";
  for (long f = 0; f < folds; ++f) text << ",fold" << f;
  text << ",mean,deviation,iterations\n";
  for (const Row& row : rows) {
    text << shortest(row.sigma) << ',' << shortest(row.gamma);
    for (double s : row.scores) text << ',' << shortest(s);
    text << ',' << shortest(row.mean) << ',' << shortest(row.deviation) << ',' << row.iterations
         << '\n';
  }
  const std::string bytes = text.str();
  binfile::AtomicWriter out;
  if (!out.open(path)) binfile::fail("ERROR opening output file " + path + " !\n");
  out.write(bytes.data(), bytes.size());
  if (!out.commit()) binfile::fail("ERROR writing " + path + " !\n");
}

// The refusals that need the loaded set: folds against the points, and a
// classifier fold whose training rows lack a label of a column.
void checkFolds(const LSSVM& model, bool classifier, long folds) {
  const long n = model.size();
  if (folds > n)
    refuse("--folds " + std::to_string(folds) + " is more than the " + std::to_string(n) +
           " training points");
  if (!classifier) return;
  if (model.dimY() == 0) refuse("the classifier's targets have no output columns");
  if (!model.labelsArePlusMinusOne())
    binfile::failFile("labels other than +1 and -1", model.targetsFile());
  const double* targets = model.targets();
  for (int t = 0; t < model.dimY(); ++t)
    for (long f = 0; f < folds; ++f) {
      bool plus = false;
      bool minus = false;
      for (long i = 0; i < n; ++i) {
        if (i % folds == f) continue;
        const double y = targets[static_cast<long>(t) * n + i];
        plus = plus || y == 1.0;
        minus = minus || y == -1.0;
      }
      if (!plus || !minus)
        refuse("the training rows of fold " + std::to_string(f) + " have no label " +
               (plus ? "-1" : "+1") + " in column " + std::to_string(t) +
               " (row i is in fold i mod " + std::to_string(folds) + ")");
    }
}

int selectLoaded(LSSVM& model, const SelectOptions& options) {
  const bool classifier = options.classifier;
  const fileformat::FileNames& names =
      classifier ? fileformat::kClassifierFiles : fileformat::kEstimatorFiles;
  const long n = model.size();
  if (n == 0) binfile::failFile("no training points", model.samplesFile());
  if (!classifier && model.dimY() == 0) binfile::failFile("no output columns", model.targetsFile());
  const long folds = options.folds;
  checkFolds(model, classifier, folds);
  for (long i = 0; i < (model.weightedGamma() ? n : 1); ++i)
    if (!(model.gammas()[i] > 0.0)) binfile::failFile("gamma not positive", model.parametersFile());

  std::vector<double> sigmas = options.sigmas;
  if (sigmas.empty()) sigmas.push_back(model.sigma());
  std::vector<double> gammas = options.gammas;
  if (gammas.empty()) gammas.push_back(model.weightedGamma() ? 1.0 : model.gammas()[0]);
  double largest = gammas[0];
  for (double g : gammas) largest = g > largest ? g : largest;
  for (double g : gammas)
    for (long i = 0; i < (model.weightedGamma() ? n : 1); ++i)
      if (!std::isfinite(g * model.gammas()[i]) || !(g * model.gammas()[i] > 0.0))
        refuse("gamma " + shortest(g) + " times the parameter file's gammas is not a positive " +
               "finite number");

  const FoldOrder order(model, folds);
  FoldSearch search(model, order, classifier, folds);
  const char* kernelType = options.kernel.c_str();
  std::vector<Row> rows;
  const double noDiagonal = std::numeric_limits<double>::infinity();
  for (double sigma : sigmas) {
    auto kernel = createKernel(kernelType, sigma, static_cast<int>(n), static_cast<int>(n),
                               model.dimX(), order.samples.get(), order.samples.get());
    distribution::setModel(kernelType, sigma, static_cast<int>(n), model.dimX(),
                           order.samples.get());
    // The kernel matrix alone (1/gamma = 0 on its diagonal): each gamma
    // adds its own diagonal.
    ClassifierKernelMatrix matrix(static_cast<int>(n), kernel.get(), &noDiagonal, false,
                                  options.memoryIntensive,
                                  static_cast<int>(search.vectors() * search.mostValues()) +
                                      FoldProduct::added(folds));
    // One factor for every gamma: grown by the automatic rule for the
    // largest one; each smaller gamma takes the prefix the same rule gives.
    RankRule rule = automaticRank(n, static_cast<int>(search.vectors()));
    // Every fold factors its own C of order r for every gamma: r^3 / 3
    // multiply-adds each, at the factor's cost per multiply-add.
    rule.cubicCost = static_cast<double>(folds) * rule.factorCost / static_cast<double>(n) / 3.0;
    // A search tries a factor for a whole grid: where the kernel matrix
    // is close to the identity, it does not wait for the factor's cost to
    // prove it.
    rule.maxRise = 1.25;
    // Its cost is flat past the best rank for the largest gamma, and the
    // columns grown there are thrown away: it stops once the cost has risen
    // by 2 %.
    rule.rise = 1.02;
    LowRankFactor factor(kernel.get(), n, search.gammas(largest), rule);
    search.prepare(factor);
    // The folds' preconditioners read the single-precision copy.
    factor.releaseColumns();
    // The grid values that get no preconditioner share one Krylov space.
    std::vector<long> ranks;
    std::vector<double> plain;
    for (double g : gammas) {
      ranks.push_back(rankFor(rule, factor, g / largest));
      if (ranks.back() == 0) plain.push_back(g);
    }
    std::vector<bool> plainLimits;
    std::vector<Row> plainRows;
    if (!plain.empty()) plainRows = search.runShifted(sigma, plain, matrix, &plainLimits);
    std::size_t nextPlain = 0;
    // The others in runs of several values side by side, in grid order: at
    // most search.mostValues(), and no more than the memory the factor may
    // take (or one value).
    const std::int64_t budget = 8 * static_cast<std::int64_t>(n) * rule.maxRank;
    std::vector<Row> batchRows;
    std::vector<bool> batchLimits;
    std::size_t nextInBatch = 0;
    for (std::size_t q = 0; q < gammas.size(); ++q) {
      const double g = gammas[q];
      const long rank = ranks[q];
      bool limitReached = false;
      Row row;
      if (rank == 0) {
        limitReached = plainLimits[nextPlain];
        row = std::move(plainRows[nextPlain++]);
      } else {
        if (nextInBatch == batchRows.size()) {
          std::vector<double> gs;
          std::vector<long> rs;
          for (std::size_t u = q; u < gammas.size(); ++u) {
            if (ranks[u] == 0) continue;
            rs.push_back(ranks[u]);
            if (!gs.empty() && (gs.size() == static_cast<std::size_t>(search.mostValues()) ||
                                search.runBytes(rs) > budget)) {
              rs.pop_back();
              break;
            }
            gs.push_back(gammas[u]);
          }
          batchRows = search.run(sigma, gs, rs, matrix, factor, &batchLimits);
          nextInBatch = 0;
        }
        limitReached = batchLimits[nextInBatch];
        row = std::move(batchRows[nextInBatch++]);
      }
      std::cout << "sigma " << shortest(sigma) << " gamma " << shortest(g) << ": mean "
                << (classifier ? "accuracy " : "R^2 ") << shortest(row.mean) << ", deviation "
                << shortest(row.deviation) << ", " << row.iterations << " iterations, rank " << rank
                << (limitReached ? " (stopped by the iteration limit)" : "") << std::endl;
      rows.push_back(std::move(row));
    }
  }

  // The best: the highest mean; ties to the larger sigma, then the smaller gamma.
  std::size_t best = 0;
  for (std::size_t q = 1; q < rows.size(); ++q) {
    const Row& a = rows[q];
    const Row& b = rows[best];
    if (a.mean > b.mean ||
        (a.mean == b.mean && (a.sigma > b.sigma || (a.sigma == b.sigma && a.gamma < b.gamma))))
      best = q;
  }
  const std::string dir = options.dir;
  writeTable(dir + selectTableName(), rows, folds);
  fileformat::Parameters parameters = fileformat::readParameters(dir + names.parameters, n);
  parameters.sigma = rows[best].sigma;
  if (parameters.weighted())
    for (double& g : parameters.gamma) g = rows[best].gamma * g;
  else
    parameters.gamma.assign(1, rows[best].gamma);
  const std::string bestPath = dir + bestParametersName(classifier);
  fileformat::writeParameters(bestPath, parameters);
  std::cout << "Best: sigma " << shortest(rows[best].sigma) << " gamma "
            << shortest(rows[best].gamma) << ", mean " << (classifier ? "accuracy " : "R^2 ")
            << shortest(rows[best].mean) << "; table in " << dir + selectTableName()
            << ", parameters in " << bestPath << "\n";
  return 0;
}

}  // namespace

int select(const SelectOptions& options) {
  // Every sigma frees its kernel matrix and factor before the next one
  // takes as much again.
  keepFreedMemory();
  return withTrainingSet(options.classifier, options.dir, options.kernel, options.memoryIntensive,
                         [&](LSSVM& model) { return selectLoaded(model, options); });
}

}  // namespace engine
