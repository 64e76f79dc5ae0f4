#include "engine/train.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "binfile.h"
#include "classifiermatrix.h"
#include "columnmodel.h"
#include "engine/lowrank.h"
#include "engine/pcg.h"
#include "engine/progress.h"
#include "engine/rankrule.h"
#include "engine/trainingset.h"
#include "fileformat.h"
#include "lssvm.h"
#include "solveroutput.h"

namespace engine {

const char* stateFileName(bool classifier) {
  return classifier ? fileformat::kClassifierFiles.engineState
                    : fileformat::kEstimatorFiles.engineState;
}

namespace {

// The state file: what a resumed run needs to continue exactly where this
// one stopped. Little-endian, no padding:
//   8 bytes "LSSVMPCG"; int32 version (1); int32 kind (0 classifier,
//   1 estimator); int32 N; int32 S (sets); int32 r (rank); int32 k
//   (iterations done); int32 pivot[r]; int32 stopped[S] (0 or 1);
//   double previousFi[S]; double X[S * N], P[S * N], R[S * N] (set after
//   set). rho, Z and rz are formed again from R; the factor again from the
//   pivots, which must come out the same.
constexpr char kMagic[8] = {'L', 'S', 'S', 'V', 'M', 'P', 'C', 'G'};
constexpr std::int32_t kVersion = 1;

std::int64_t stateLength(long n, int sets, long rank) {
  return 8 + 6 * 4 + 4 * static_cast<std::int64_t>(rank) + 12 * static_cast<std::int64_t>(sets) +
         24 * static_cast<std::int64_t>(sets) * n;
}

struct State {
  long rank = 0;
  int count = 0;
  std::vector<std::int32_t> pivots;
  std::vector<std::int32_t> stopped;
  std::unique_ptr<double[]> previousFi;
  std::unique_ptr<double[]> vectors;  // X, P, R
};

[[noreturn]] void otherTraining(const std::string& path) {
  binfile::failFile("state file of another training", path);
}

State loadState(const std::string& path, bool classifier, long n, int sets) {
  binfile::InputFile file;
  if (!file.open(path)) binfile::fail("Error opening input file : " + path + " !\n");
  if (file.length() < stateLength(n, sets, 0))
    binfile::failFile("wrong length for this training set", path);
  double magic = 0.0;
  file.readDoubles(&magic, 1);
  if (std::memcmp(&magic, kMagic, 8) != 0) otherTraining(path);
  const std::int32_t version = file.readInt32();
  const std::int32_t kind = file.readInt32();
  const std::int32_t points = file.readInt32();
  const std::int32_t count = file.readInt32();
  if (version != kVersion || kind != (classifier ? 0 : 1) || points != n || count != sets)
    otherTraining(path);
  State state;
  const std::int32_t rank = file.readInt32();
  if (rank < 0 || rank > n) otherTraining(path);
  state.rank = rank;
  if (file.length() != stateLength(n, sets, rank))
    binfile::failFile("wrong length for this training set", path);
  const std::int32_t k = file.readInt32();
  if (k < 0 || k > 2147483646) binfile::failFile("bad iteration count", path);
  state.count = k;
  for (long j = 0; j < rank; ++j) {
    const std::int32_t p = file.readInt32();
    if (p < 0 || p >= n) otherTraining(path);
    state.pivots.push_back(p);
  }
  for (int v = 0; v < sets; ++v) {
    const std::int32_t flag = file.readInt32();
    if (flag != 0 && flag != 1) otherTraining(path);
    state.stopped.push_back(flag);
  }
  state.previousFi = binfile::allocate<double>(sets, "the solver's vectors");
  file.readDoubles(state.previousFi.get(), sets);
  const std::int64_t values = 3 * static_cast<std::int64_t>(sets) * n;
  state.vectors = binfile::allocate<double>(values, "the solver's vectors");
  file.readDoubles(state.vectors.get(), values);
  binfile::requireFinite(state.previousFi.get(), sets, path);
  binfile::requireFinite(state.vectors.get(), values, path);
  return state;
}

// Writes the state; false (after the eight programs' messages for a restart
// file) when it could not be saved.
bool saveState(const std::string& path, bool classifier, BlockPCG& pcg,
               const LowRankFactor& factor) {
  binfile::AtomicWriter out;
  if (!out.open(path)) {
    std::cerr << "ERROR opening file " << path << " !\n";
    return false;
  }
  const int sets = pcg.sets();
  const long n = pcg.size();
  out.write(kMagic, 8);
  out.writeInt32(kVersion);
  out.writeInt32(classifier ? 0 : 1);
  out.writeInt32(static_cast<std::int32_t>(n));
  out.writeInt32(sets);
  out.writeInt32(static_cast<std::int32_t>(factor.rank()));
  out.writeInt32(pcg.count());
  out.write(factor.pivots(), static_cast<std::size_t>(factor.rank()) * sizeof(std::int32_t));
  for (int v = 0; v < sets; ++v) out.writeInt32(pcg.stopped(v) ? 1 : 0);
  for (int v = 0; v < sets; ++v) out.writeDoubles(&pcg.previousFi(v), 1);
  for (int v = 0; v < sets; ++v) out.writeDoubles(pcg.X(v), n);
  for (int v = 0; v < sets; ++v) out.writeDoubles(pcg.P(v), n);
  for (int v = 0; v < sets; ++v) out.writeDoubles(pcg.R(v), n);
  if (!out.commit()) {
    std::cerr << "ERROR writing " << path << " !\n";
    return false;
  }
  return true;
}

void resetLog(const std::string& path) {
  std::FILE* log = std::fopen(path.c_str(), "wb");
  if (log == nullptr)
    std::cout << "Error resetting logfile.\n";
  else
    std::fclose(log);
}

double sum(const double* a, long n) {
  double s = 0.0;
  for (long i = 0; i < n; ++i) s = a[i] + s;
  return s;
}

// What the iteration log receives after each iteration, and when a record
// is complete.
struct LogFeed {
  BlockPCG* pcg;
  IterationLog* log;
  bool classifier;
  int records;
  int start;  // the iteration count this run started from
  const double* targets;
  std::vector<bool> finished;
  std::unique_ptr<double[]> alfa;  // the estimator's current support values

  // The classifier: record t holds sets 2t and 2t + 1 as they are.
  // The estimator: record 0 holds, for each output f, the cost and the
  // squared residual norm of the eight programs' bordered system
  // [0 1^T; 1 K + D] [b; alfa] = [0; y_f] at the current model
  // b = (1 . nu_f) / (1 . eta), alfa = nu_f - b * eta, whose residual is
  // [-(1 . alfa); R_nu - b * R_eta]: the numbers train_estimator logs, for
  // the model this run holds after each iteration.
  void afterIteration() {
    const long n = pcg->size();
    if (classifier) {
      for (int t = 0; t < records; ++t) {
        if (finished[static_cast<std::size_t>(t)]) continue;
        for (int v = 2 * t; v < 2 * t + 2; ++v) log->pair(t, pcg->Fi(v), pcg->rho(v));
        if (pcg->stopped(2 * t) && pcg->stopped(2 * t + 1)) finish(t);
      }
      return;
    }
    const double* eta = pcg->X(0);
    const double* rEta = pcg->R(0);
    const double etaSum = sum(eta, n);
    for (int f = 0; f < pcg->sets() - 1; ++f) {
      const double* nu = pcg->X(f + 1);
      const double* rNu = pcg->R(f + 1);
      const double* y = targets + static_cast<long>(f) * n;
      const double b = etaSum != 0.0 ? sum(nu, n) / etaSum : 0.0;
      for (long i = 0; i < n; ++i) {
        const double product = b * eta[i];
        alfa[i] = nu[i] - product;
      }
      const double border = 0.0 - sum(alfa.get(), n);
      double Fi = b * (border + 0.0);
      double rho = border * border;
      for (long i = 0; i < n; ++i) {
        const double product = b * rEta[i];
        const double residual = rNu[i] - product;
        const double temp = residual + y[i];
        const double term = alfa[i] * temp;
        Fi = term + Fi;
        const double square = residual * residual;
        rho = square + rho;
      }
      Fi = (-Fi) * 0.5;
      log->pair(0, Fi, rho);
    }
    if (!pcg->anyRunning()) finish(0);
  }
  void finish(int t) {
    finished[static_cast<std::size_t>(t)] = true;
    log->finish(t, pcg->count() - start);
  }
  void finishAll() {
    for (int t = 0; t < records; ++t)
      if (!finished[static_cast<std::size_t>(t)]) finish(t);
  }
};

void afterIteration(void* context) {
  static_cast<LogFeed*>(context)->afterIteration();
}

int trainLoaded(LSSVM& model, const TrainOptions& options) {
  const bool classifier = options.classifier;
  const fileformat::FileNames& names =
      classifier ? fileformat::kClassifierFiles : fileformat::kEstimatorFiles;
  const std::string& dir = options.dir;
  LSSVM::printTrainingBanner(classifier);
  const long n = model.size();
  const int outputs = model.dimY();
  if (n == 0) binfile::failFile("no training points", model.samplesFile());
  if (!classifier && outputs == 0) binfile::failFile("no output columns", model.targetsFile());
  const std::string logPath = dir + names.log;
  const std::string coefficientPath = dir + names.coefficients;
  if (classifier && outputs == 0) {
    // As the eight programs: nothing to train, an empty model.
    resetLog(logPath);
    model.storeCoefficients(nullptr, nullptr, coefficientPath);
    return 0;
  }
  const double* targets = model.targets();
  if (classifier && !model.labelsArePlusMinusOne())
    binfile::failFile("labels other than +1 and -1", model.targetsFile());
  auto gamma = binfile::allocate<double>(n, "the regularisation constants");
  for (long i = 0; i < n; ++i) {
    gamma[i] = model.weightedGamma() ? model.gammas()[i] : model.gammas()[0];
    if (!(gamma[i] > 0.0)) binfile::failFile("gamma not positive", model.parametersFile());
  }

  // The sets and their right-hand sides.
  const int sets = classifier ? 2 * outputs : outputs + 1;
  auto ones = binfile::allocate<double>(n, "the right-hand sides");
  for (long i = 0; i < n; ++i) ones[i] = 1.0;
  std::vector<BlockPCG::Set> setList;
  for (int t = 0; t < outputs; ++t) {
    const double* y = targets + static_cast<long>(t) * n;
    if (classifier) {
      setList.push_back({y, y});
      setList.push_back({ones.get(), y});
    } else {
      if (t == 0) setList.push_back({ones.get(), nullptr});
      setList.push_back({y, nullptr});
    }
  }

  // A resumed run checks its state file, and that the factor comes out the
  // same, before any file is touched.
  const std::string statePath = dir + stateFileName(classifier);
  State state;
  std::unique_ptr<LowRankFactor> factor;
  if (options.resume) {
    state = loadState(statePath, classifier, n, sets);
    bool same = false;
    factor = std::make_unique<LowRankFactor>(model.kernel(), n, gamma.get(), state.pivots.data(),
                                             state.rank, &same);
    if (!same) otherTraining(statePath);
  } else {
    const RankRule rule = options.rank >= 0 ? fixedRank(options.rank) : automaticRank(n, sets);
    factor = std::make_unique<LowRankFactor>(model.kernel(), n, gamma.get(), rule);
  }
  Woodbury preconditioner(*factor, gamma.get(), sets);
  if (!preconditioner.ok())
    binfile::failFile("numbers overflowed during training", model.samplesFile());
  factor->releaseColumns();

  resetLog(logPath);
  const std::int64_t limit =
      (options.resume ? static_cast<std::int64_t>(state.count) : 0) + model.maxIter();
  int kMax = static_cast<int>(limit);
  if (limit > n) {
    std::cout << "Adjusting maximal number of iterations to " << n << " !\n";
    kMax = static_cast<int>(n);
  }

  ClassifierKernelMatrix matrix(static_cast<int>(n), model.kernel(), model.gammas(),
                                model.weightedGamma(), options.memoryIntensive, sets);
  SharedOperators operators(matrix, preconditioner);
  BlockPCG pcg(n, setList, model.eps(), model.deltaStop(), operators);
  if (options.resume) {
    for (int v = 0; v < sets; ++v) {
      const double* saved = state.vectors.get();
      const std::int64_t block = static_cast<std::int64_t>(sets) * n;
      std::memcpy(pcg.X(v), saved + v * n, sizeof(double) * static_cast<std::size_t>(n));
      std::memcpy(pcg.P(v), saved + block + v * n, sizeof(double) * static_cast<std::size_t>(n));
      std::memcpy(pcg.R(v), saved + 2 * block + v * n,
                  sizeof(double) * static_cast<std::size_t>(n));
      pcg.previousFi(v) = state.previousFi[v];
      pcg.stopped(v) = state.stopped[static_cast<std::size_t>(v)] == 1;
    }
    pcg.count() = state.count;
    pcg.startResumed();
    state.vectors.reset();
  } else {
    pcg.startFresh();
  }

  {
    const int records = classifier ? outputs : 1;
    IterationLog log(logPath, records);
    LogFeed feed{&pcg,
                 &log,
                 classifier,
                 records,
                 pcg.count(),
                 targets,
                 std::vector<bool>(static_cast<std::size_t>(records), false),
                 nullptr};
    if (!classifier) feed.alfa = binfile::allocate<double>(n, "the coefficients");
    // Columns already finished when a run resumes have no iterations here.
    if (classifier)
      for (int t = 0; t < records; ++t)
        if (pcg.stopped(2 * t) && pcg.stopped(2 * t + 1)) feed.finish(t);
    // The table as the eight programs print it; the log's records are the
    // IterationLog's (one per classifier column, written in column order).
    ConsoleOutput table("");
    pcg.run(kMax, table, afterIteration, &feed);
    feed.finishAll();
  }

  // The state as the eight programs save theirs: refused when it did not
  // stay finite, saved before the model.
  for (int v = 0; v < sets; ++v)
    if (!binfile::allFinite(pcg.X(v), n) || !binfile::allFinite(pcg.P(v), n) ||
        !binfile::allFinite(pcg.R(v), n) || !std::isfinite(pcg.previousFi(v)))
      binfile::failFile("numbers overflowed during training", model.samplesFile());
  const bool saved = saveState(statePath, classifier, pcg, *factor);

  auto b = binfile::allocate<double>(outputs, "the coefficients");
  auto alfa = binfile::allocate<double>(static_cast<std::int64_t>(outputs) * n, "the coefficients");
  for (int t = 0; t < outputs; ++t) {
    double* a = alfa.get() + static_cast<long>(t) * n;
    if (classifier) {
      const double* y = targets + static_cast<long>(t) * n;
      if (!classifierColumnModel(n, y, pcg.X(2 * t), pcg.X(2 * t + 1), &b[t], a))
        binfile::failFile("column " + std::to_string(t) + " gives s = 0", model.targetsFile());
    } else {
      estimatorOutputModel(n, pcg.X(0), pcg.X(t + 1), &b[t], a);
    }
    if (!std::isfinite(b[t]) || !binfile::allFinite(a, n))
      binfile::failFile("numbers overflowed during training", model.samplesFile());
  }
  model.storeCoefficients(b.get(), alfa.get(), coefficientPath);
  std::cout << "Preconditioner of rank " << factor->rank() << "; " << pcg.count()
            << " iterations\n\n";
  return saved ? 0 : 1;
}

}  // namespace

int train(const TrainOptions& options) {
  return withTrainingSet(options.classifier, options.dir, options.kernel, options.memoryIntensive,
                         [&](LSSVM& model) { return trainLoaded(model, options); });
}

}  // namespace engine
