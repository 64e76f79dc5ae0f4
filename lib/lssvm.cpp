/*
 * Carries a least squares support vector machine from its input files to its results. The
 * constructor loads samples, targets and parameters and builds the kernel; training solves linear
 * systems by conjugate gradients and turns the solutions into bias terms and support values, which
 * are kept in the object and written to a file. Evaluation takes them from memory, or first reads
 * them from a coefficient file, and sums over the training points for each new point.
 * Classification then reduces the sums to signs, while approximation writes them as they are.
 */
#include "lssvm.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "cgsolver_lssvma.h"
#include "cgsolver_lssvmc.h"
#include "classifiercolumns.h"
#include "columnmodel.h"
#include "distribution.h"
#include "evaluation.h"
#include "fileformat.h"
#include "kernelchoice.h"

using binfile::fail;
using binfile::failFile;

namespace {

// Shared by every LSSVM object in the process; ctrain reads it when it picks its path, so it has
// to be set before training starts.
bool gSideBySide = true;

using fileformat::kClassifierFiles;
using fileformat::kEstimatorFiles;

// The directory is joined without a separator, so it must bring its own: "out/" with t = 2 gives
// "out/cl_tmp2".
std::string classifierRestartName(const std::string& dir, int t) {
  return dir + kClassifierFiles.restart + std::to_string(t);
}

// The solution block that a solver's last step returns; a state that
// overflowed is refused, naming the samples file.
template <class LastStep>
double* solutionsOrRefusal(LastStep lastStep, const std::string& samplesFile) {
  try {
    // Only the solver's Overflow is translated into a refusal; other exceptions pass through
    // unchanged.
    return lastStep();
  } catch (const CGSolverExtended::Overflow&) {
    failFile("numbers overflowed during training", samplesFile);
  }
}

}  // namespace

void setClassifierColumnsSideBySide(bool on) {
  gSideBySide = on;
}

namespace {

void failOpenInput(const char* path) {
  fail(std::string("ERROR opening input file ") + path + " !\n");
}

}  // namespace

// The three loads must keep this order: the samples give the point count against which the targets
// file is checked and from which the number of gamma values follows.
LSSVM::LSSVM(const char* fileNameX, const char* fileNameY, const char* fileNameParams,
             const char* tmpDir, const char* kernelType, bool memoryIntensive)
    : _fileNameX(fileNameX), _fileNameY(fileNameY), _fileNameParams(fileNameParams) {
  _tmpDir = tmpDir;
  // Kept before loading: the parameter file's checks of sigma depend on the kernel.
  _kernelType = kernelType;
  loadSamples(fileNameX);
  loadTargets(fileNameY);
  loadParameters(fileNameParams);
  // The training points serve as both sets here, so this kernel gives the square training matrix;
  // evaluate() builds another one for new points.
  _kernel = createKernel(_kernelType, _sigma, _size, _size, _dimX, _X.get(), _X.get());
  distribution::setModel(_kernelType, _sigma, _size, _dimX, _X.get());
  _memoryIntensive = memoryIntensive;
  _alfa = binfile::allocate<double>(static_cast<std::int64_t>(_dimY) * _size, "the coefficients");
  // With no training points the targets file cannot vouch for the number of
  // outputs; the bias terms then wait until a coefficient file of that size is read.
  if (_size > 0) ensureBias();
}

LSSVM::~LSSVM() = default;

// Allocates once. Later calls leave the bias terms alone, so values that were trained or loaded
// survive.
void LSSVM::ensureBias() {
  if (!_b) _b = binfile::allocate<double>(_dimY, "the coefficients");
}

void LSSVM::loadSamples(const char* path) {
  binfile::InputFile file;
  if (!file.open(path)) failOpenInput(path);
  std::int64_t points = 0;
  _dimX = fileformat::checkSamples(file, points);
  _size = static_cast<int>(points);
  // The point count is still 64 bits wide here, so the product is not formed in int.
  const std::int64_t count = points * _dimX;
  _X = binfile::allocate<double>(count, "the training samples");
  file.readDoubles(_X.get(), count);
  binfile::requireFinite(_X.get(), count, path);
}

void LSSVM::loadTargets(const char* path) {
  binfile::InputFile file;
  if (!file.open(path)) failOpenInput(path);
  _dimY = fileformat::checkTargets(file, _size);
  const std::int64_t count = static_cast<std::int64_t>(_size) * _dimY;
  _Y = binfile::allocate<double>(count, "the targets");
  file.readDoubles(_Y.get(), count);
  binfile::requireFinite(_Y.get(), count, path);
}

// The reads follow the layout of the file: sigma, the flag, the gamma values, eps, deltaStop, then
// the iteration limit. Changing the order of the reads would assign the wrong bytes to each field.
void LSSVM::loadParameters(const char* path) {
  binfile::InputFile file;
  if (!file.open(path)) failOpenInput(path);
  std::int32_t weightingFlag = 0;
  const std::int64_t gammaCount = fileformat::checkParameters(file, _size, _sigma, weightingFlag);
  _weightedGamma = weightingFlag == 1;
  _gamma = binfile::allocate<double>(gammaCount, "the regularisation constants");
  file.readDoubles(_gamma.get(), gammaCount);
  _eps = file.readDouble();
  _deltaFi = file.readDouble();
  _maxIter = file.readInt32();
  // Each value is checked in the order of the file, so that of several bad
  // values the first one is reported: sigma, every gamma, eps, deltaStop.
  binfile::requireFinite(&_sigma, 1, path);
  // The square is tested because it can leave the normal range while sigma itself does not: 1e-160
  // squared is about 1e-320, below DBL_MIN (about 2.2e-308), and is refused. The sign of sigma
  // plays no part.
  if (isRbfKernel(_kernelType) && !(_sigma * _sigma >= DBL_MIN))
    failFile("sigma too small for the RBF kernel", path);
  for (std::int64_t i = 0; i < gammaCount; ++i) {
    binfile::requireFinite(&_gamma[i], 1, path);
    // The magnitude is compared, so zero and subnormal values are refused whatever their sign.
    if (!(std::fabs(_gamma[i]) >= DBL_MIN)) failFile("gamma too small", path);
  }
  binfile::requireFinite(&_eps, 1, path);
  binfile::requireFinite(&_deltaFi, 1, path);
}

void LSSVM::printBanner(Title title) {
  std::cout << "\n"
            << "--------------------------------------------------------\n"
            << (title == Title::Classifier
                    ? "| Least Squares Support Vector Machine Classifier      |\n"
                    : "| Least Squares Support Vector Machine Approximator    |\n")
            << "| LS-SVM conjugate-gradient tools                      |\n"
            << "| Documentation: README.md                             |\n"
            << "--------------------------------------------------------\n\n";
}

// Opening with "wb" empties the log or creates it. A failure is only reported, and training goes
// on without a reset log.
void LSSVM::resetLog(const std::string& logFileName) {
  std::FILE* log = std::fopen(logFileName.c_str(), "wb");
  if (log == nullptr)
    std::cout << "Error resetting logfile.\n";
  else
    std::fclose(log);
}

void LSSVM::writeCoefficients(const std::string& path) {
  binfile::AtomicWriter out;
  if (!out.open(path)) fail("Error opening output file!");
  // Bias terms come first, then the support values column by column, as loadCoefficients reads
  // them back. Two outputs and 100 points take 8 * 2 * 101 = 1616 bytes.
  out.writeDoubles(_b.get(), _dimY);
  out.writeDoubles(_alfa.get(), static_cast<std::int64_t>(_dimY) * _size);
  if (!out.commit()) fail("ERROR writing " + path + " !\n");
}

// Takes over coefficients computed elsewhere. They are copied into the model before writing, so a
// later classify or approximate on this object uses them too. Both arrays must have the model's
// dimensions, with alfa output-major.
void LSSVM::storeCoefficients(const double* b, const double* alfa, const std::string& path) {
  ensureBias();
  for (int t = 0; t < _dimY; ++t) _b[t] = b[t];
  const std::int64_t count = static_cast<std::int64_t>(_dimY) * _size;
  for (std::int64_t i = 0; i < count; ++i) _alfa[i] = alfa[i];
  writeCoefficients(path);
}

void LSSVM::ctrain(bool useRestartValues, bool useOnlyInitialGuess) {
  printBanner(Title::Classifier);
  if (_size == 0) failFile("no training points", _fileNameX);
  const std::string dir = _tmpDir;
  const std::string logFileName = dir + kClassifierFiles.log;
  // Every column's restart file is checked before the log is reset, so a refusal at this point
  // leaves the earlier log untouched. Each file must fit two right-hand sides of n values.
  if (useRestartValues)
    for (int t = 0; t < _dimY; ++t)
      CGSolverExtended::checkRestartFile(classifierRestartName(dir, t), 2, _size);
  resetLog(logFileName);

  // Side-by-side training needs the switch on and labels of exactly 1 or -1; with labels 0 and 1,
  // for example, the columns are trained one after another.
  _columnsSideBySide = gSideBySide && labelsArePlusMinusOne();
  if (_columnsSideBySide) {
    ClassifierColumns setup;
    setup.size = _size;
    setup.columns = _dimY;
    setup.labels = _Y.get();
    setup.kernel = _kernel.get();
    setup.gamma = _gamma.get();
    setup.weightedGamma = _weightedGamma;
    setup.eps = _eps;
    setup.deltaStop = _deltaFi;
    setup.maxIter = _maxIter;
    setup.memoryIntensive = _memoryIntensive;
    setup.logFile = logFileName;
    // The lambda holds dir by reference, which works because dir lives until ctrain returns, after
    // the training call below.
    setup.restartFile = [&dir](int t) { return classifierRestartName(dir, t); };
    setup.useRestartValues = useRestartValues;
    setup.useOnlyInitialGuess = useOnlyInitialGuess;
    // The callback receives the solver of column t, finishes its solve and passes the solutions to
    // columnDone, the same last step that the one-by-one path takes.
    trainColumnsSideBySide(
        setup, [&](int t, CGSolverForLSSVMClassifier& solver, const double* vectorsYandD2) {
          const std::string restartValuesFile = classifierRestartName(dir, t);
          double* CGSolutions = solutionsOrRefusal(
              [&] { return solver.finishSolve(restartValuesFile.c_str()); }, _fileNameX);
          columnDone(t, vectorsYandD2, solver, CGSolutions);
        });
  } else {
    const long n = _size;
    for (int t = 0; t < _dimY; ++t) {
      // Column t starts at t * n in the output-major targets; n is long so that the offset is not
      // computed in int. The right-hand sides stay alive beside the solver because columnDone
      // needs them again.
      auto vectorsYandD2 = classifierRightHandSides(_Y.get() + t * n, n);
      const std::string restartValuesFile = classifierRestartName(dir, t);
      ConsoleOutput output(logFileName);
      auto cgsLSSVM = std::make_unique<CGSolverForLSSVMClassifier>(
          _size, vectorsYandD2.get(), _kernel.get(), _gamma.get(), _weightedGamma, _eps, _deltaFi,
          _maxIter, output, _memoryIntensive,
          useRestartValues ? restartValuesFile.c_str() : nullptr);
      double* CGSolutions = solutionsOrRefusal(
          [&] { return cgsLSSVM->solve(restartValuesFile.c_str(), useOnlyInitialGuess); },
          _fileNameX);
      columnDone(t, vectorsYandD2.get(), *cgsLSSVM, CGSolutions);
    }
  }
  // Written once, after the last column, so a refusal in an earlier column means that no new
  // coefficient file appears.
  writeCoefficients(dir + kClassifierFiles.coefficients);
}

void LSSVM::columnDone(int t, const double* targets, const CGSolverForLSSVMClassifier& solver,
                       const double* solutions) {
  // An unsaved restart state does not stop training. The flag is only ever set here, so one such
  // column marks the whole run.
  if (!solver.restartSaved()) _incomplete = true;
  columnCoefficients(t, targets, solutions);
}

// Turns the two solutions of column t, stored one after the other as n values each, into its bias
// term and its n support values, written straight into the model's arrays.
void LSSVM::columnCoefficients(int t, const double* targets, const double* solutions) {
  const long n = _size;
  double* alfa = _alfa.get() + t * n;
  if (!classifierColumnModel(n, targets, solutions, solutions + n, &_b[t], alfa))
    failFile("column " + std::to_string(t) + " gives s = 0", _fileNameY);
  // Finite solutions can still overflow while they are combined, so the results are checked again
  // before they can reach the coefficient file.
  if (!std::isfinite(_b[t]) || !binfile::allFinite(alfa, n))
    failFile("numbers overflowed during training", _fileNameX);
  // The first of three columns gives 100 / 3, printed as 33.3333. The LL constant makes the
  // multiplication 64 bits wide.
  const float progress = static_cast<float>(static_cast<double>((t + 1) * 100LL) / _dimY);
  std::cout << progress << "% completed!\n\n";
}

bool LSSVM::labelsArePlusMinusOne() const {
  const std::int64_t count = static_cast<std::int64_t>(_size) * _dimY;
  // Without any labels the answer is false, which sends ctrain to the one-by-one loop; with no
  // output columns that loop has nothing to do.
  if (count == 0) return false;
  for (std::int64_t i = 0; i < count; ++i)
    if (!(_Y[i] == 1.0 || _Y[i] == -1.0)) return false;
  return true;
}

// Solves all outputs together with one solver, unlike the classifier's solver per column. Each
// system has n + 1 unknowns: the bias term first, then the n support values. The restart file is
// checked before the log is reset, as in ctrain.
void LSSVM::atrain(bool useRestartValues, bool useOnlyInitialGuess) {
  printBanner(Title::Estimator);
  if (_size == 0) failFile("no training points", _fileNameX);
  if (_dimY == 0) failFile("no output columns", _fileNameY);
  const std::string dir = _tmpDir;
  const std::string logFileName = dir + kEstimatorFiles.log;
  const std::string restartValuesFile = dir + kEstimatorFiles.restart;
  const long n = _size;
  const int order = _size + 1;
  if (useRestartValues) CGSolverExtended::checkRestartFile(restartValuesFile, _dimY, order);
  resetLog(logFileName);

  auto Ywith0 =
      binfile::allocate<double>(static_cast<std::int64_t>(order) * _dimY, "the right-hand sides");
  for (int f = 0; f < _dimY; ++f) {
    // Each output gets n + 1 entries, a leading 0 for the bias row and then its targets. With n =
    // 3, output 1 starts at index 4, and entries 5 to 7 take _Y[3] to _Y[5].
    double* rhs = Ywith0.get() + static_cast<long>(f) * order;
    rhs[0] = 0.0;
    for (long k = 0; k < n; ++k) rhs[1 + k] = _Y[k + f * n];
  }
  {
    // The enclosing block ends the solver's life, and with it its use of the output object, before
    // the coefficients are written. The output is declared first so that it outlives the solver.
    ConsoleOutput output(logFileName);
    auto cgsLSSVM = std::make_unique<CGSolverForLSSVMApprox>(
        _dimY, order, Ywith0.get(), _kernel.get(), _gamma.get(), _weightedGamma, _eps, _deltaFi,
        _maxIter, output, _memoryIntensive, useRestartValues ? restartValuesFile.c_str() : nullptr);
    double* CGSolutions = solutionsOrRefusal(
        [&] { return cgsLSSVM->solve(restartValuesFile.c_str(), useOnlyInitialGuess); },
        _fileNameX);
    if (!cgsLSSVM->restartSaved()) _incomplete = true;
    for (int f = 0; f < _dimY; ++f) {
      // Undoes the layout of the right-hand sides: the stride is n + 1 in the solution but n in
      // _alfa, because the bias term moves to _b.
      const double* solution = CGSolutions + static_cast<long>(f) * order;
      _b[f] = solution[0];
      for (long k = 0; k < n; ++k) _alfa[k + f * n] = solution[1 + k];
      std::cout << "\n";
    }
    std::cout << "Completed!\n\n";
  }
  writeCoefficients(dir + kEstimatorFiles.coefficients);
}

void LSSVM::loadCoefficients(const char* fileNameAlfaB) {
  binfile::InputFile file;
  if (!file.open(fileNameAlfaB))
    fail(std::string("Error opening input file ") + fileNameAlfaB + "!");
  // The length is checked against the loaded training set before anything is overwritten, so a
  // file of the wrong size leaves the current coefficients in place.
  fileformat::checkCoefficients(file, _dimY, _size);
  ensureBias();
  file.readDoubles(_b.get(), _dimY);
  file.readDoubles(_alfa.get(), static_cast<std::int64_t>(_dimY) * _size);
  binfile::requireFinite(_b.get(), _dimY, fileNameAlfaB);
  binfile::requireFinite(_alfa.get(), static_cast<std::int64_t>(_dimY) * _size, fileNameAlfaB);
}

// Fills points with a new array that the caller then owns, and returns the number of points. The
// file carries no dimension, so that of the training samples is used. openFailure is the end of
// the message, since the two callers punctuate it differently.
int LSSVM::loadPoints(const char* path, const std::string& openFailure,
                      std::unique_ptr<double[]>& points) {
  binfile::InputFile file;
  if (!file.open(path)) fail(std::string("ERROR opening input file ") + path + openFailure);
  const std::int64_t count = fileformat::checkPoints(file, _dimX);
  const std::int64_t values = count * _dimX;
  points = binfile::allocate<double>(values, "the points");
  file.readDoubles(points.get(), values);
  binfile::requireFinite(points.get(), values, path);
  return static_cast<int>(count);
}

void LSSVM::evaluate(int count, const double* points, const double* coefficients, double* out) {
  // A true result means that out has already been filled. Otherwise the sums are computed here,
  // with the training points as set 1 and the new points as set 2, the order evaluateSums expects.
  if (distribution::evaluate(count, points, coefficients, _dimY, _b.get(), out)) return;
  auto kernel = createKernel(_kernelType, _sigma, _size, count, _dimX, _X.get(), points);
  auto work = binfile::allocate<double>(evaluationWorkSize(count, _dimY), "the kernel values");
  evaluateSums(kernel.get(), _size, count, _dimY, coefficients, _b.get(), work.get(), out);
}

void LSSVM::classify(const char* fileNameAlfaB, const char* fileNameXToClassify) {
  loadCoefficients(fileNameAlfaB);
  classify(fileNameXToClassify);
}

void LSSVM::approximate(const char* fileNameAlfaB, const char* fileNameXToApproximate) {
  loadCoefficients(fileNameAlfaB);
  approximate(fileNameXToApproximate);
}

// Uses the coefficients already in the object, from training, storeCoefficients or an earlier
// load; the overload with two file names loads them first.
void LSSVM::classify(const char* fileNameXToClassify) {
  printBanner(Title::Classifier);
  ensureBias();
  std::unique_ptr<double[]> vectorXToClassify;
  const int sizeToClassify = loadPoints(fileNameXToClassify, " !\n", vectorXToClassify);
  const std::int64_t results = static_cast<std::int64_t>(sizeToClassify) * _dimY;
  const std::int64_t terms = static_cast<std::int64_t>(_size) * _dimY;
  // alfa * y of every training point and output, the first factor of each term.
  auto coefficients = binfile::allocate<double>(terms, "the coefficients");
  // Folding the labels into the coefficients lets classification and approximation share
  // evaluate(), which knows nothing of labels.
  for (std::int64_t i = 0; i < terms; ++i) coefficients[i] = _alfa[i] * _Y[i];
  auto values = binfile::allocate<double>(results, "the results");
  std::cout << " Calculating classification of " << sizeToClassify << " points . . . ";
  evaluate(sizeToClassify, vectorXToClassify.get(), coefficients.get(), values.get());
  auto vectorYClassified = binfile::allocate<std::int32_t>(results, "the results");
  // A sum of exactly 0, negative zero included, goes to class 1.
  for (std::int64_t i = 0; i < results; ++i) vectorYClassified[i] = values[i] >= 0 ? 1 : -1;

  binfile::AtomicWriter out;
  const std::string path = std::string(_tmpDir) + kClassifierFiles.predictions;
  if (!out.open(path)) fail("Error opening output file !");
  // The number of outputs precedes the labels, which stay output-major: 3 points and 2 outputs
  // give 4 + 6 * 4 = 28 bytes.
  out.writeInt32(_dimY);
  out.write(vectorYClassified.get(), static_cast<std::size_t>(results) * sizeof(std::int32_t));
  if (!out.commit()) fail("ERROR writing " + path + " !\n");
  std::cout << "done! \n\n";
}

// Here the support values are the coefficients themselves, with no label factor, and the sums are
// the results.
void LSSVM::approximate(const char* fileNameXToApprox) {
  printBanner(Title::Estimator);
  ensureBias();
  std::unique_ptr<double[]> pointsToEstimate;
  const int pointCount = loadPoints(fileNameXToApprox, "!\n", pointsToEstimate);
  const std::int64_t results = static_cast<std::int64_t>(pointCount) * _dimY;
  auto estimates = binfile::allocate<double>(results, "the results");
  std::cout << " Calculating approximation of " << pointCount << " points . . . ";
  evaluate(pointCount, pointsToEstimate.get(), _alfa.get(), estimates.get());
  // The estimates are checked before the output file is opened, so an overflow leaves an earlier
  // result file as it was.
  if (!binfile::allFinite(estimates.get(), results))
    failFile("numbers overflowed during evaluation", fileNameXToApprox);

  binfile::AtomicWriter out;
  const std::string path = std::string(_tmpDir) + kEstimatorFiles.predictions;
  if (!out.open(path))
    fail(std::string("Error opening output file ") + kEstimatorFiles.predictions + " !");
  out.writeInt32(_dimY);
  out.writeDoubles(estimates.get(), results);
  if (!out.commit()) fail("ERROR writing " + path + " !\n");
  std::cout << "done! \n\n";
}
