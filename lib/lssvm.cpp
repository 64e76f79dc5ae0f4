#include "lssvm.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "cgsolver_lssvma.h"
#include "cgsolver_lssvmc.h"
#include "classifiermatrix.h"
#include "evaluation.h"
#include "fileformat.h"
#include "linkernel.h"
#include "parallel.h"
#include "polkernel.h"
#include "rbfkernel.h"
#include "simd.h"

#ifdef LSSVM_MPI
#include "mpi/cluster.h"
#endif

using binfile::fail;
using binfile::failFile;

int polynomialDegree(const char* kernelType) {
  const long value = std::strtol(kernelType, nullptr, 10);
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned long>(value)));
}

std::unique_ptr<Kernel> createKernel(const char* kernelType, double sigma, int size1, int size2,
                                     int dimX, const double* vectorX1, const double* vectorX2) {
  if (kernelType[0] == 'R')
    return std::make_unique<RBFKernel>(sigma, size1, size2, dimX, vectorX1, vectorX2);
  if (kernelType[0] == 'L')
    return std::make_unique<LinKernel>(size1, size2, dimX, vectorX1, vectorX2);
  const int degree = polynomialDegree(kernelType);
  if (degree > 10000)
    fail(std::string("ERROR polynomial degree above 10000 : ") + kernelType + " !\n");
  return std::make_unique<PolKernel>(degree, size1, size2, dimX, vectorX1, vectorX2);
}

namespace {

bool gSideBySide = true;

std::string classifierRestartName(const std::string& dir, int t) {
  return dir + "cl_tmp" + std::to_string(t);
}

// The solution block that a solver's last step returns; a state that
// overflowed is refused, naming the samples file.
template <class LastStep>
double* solutionsOrRefusal(LastStep lastStep, const std::string& samplesFile) {
  try {
    return lastStep();
  } catch (const CGSolverExtended::Overflow&) {
    failFile("numbers overflowed during training", samplesFile);
  }
}

// Classifier column t's two right-hand sides: its labels, then ones.
std::unique_ptr<double[]> classifierRightHandSides(const double* labels, long n) {
  auto vectorsYandD2 = binfile::allocate<double>(2 * n, "the right-hand sides");
  for (long k = 0; k < n; ++k) {
    vectorsYandD2[k] = labels[k];
    vectorsYandD2[n + k] = 1.0;
  }
  return vectorsYandD2;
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

LSSVM::LSSVM(const char* fileNameX, const char* fileNameY, const char* fileNameParams,
             const char* tmpDir, const char* kernelType, bool memoryIntensive)
    : _fileNameX(fileNameX), _fileNameY(fileNameY), _fileNameParams(fileNameParams) {
  _tmpDir = tmpDir;
  // Kept before loading: the parameter file's checks of sigma depend on the kernel.
  _kernelType = kernelType;
  loadSamples(fileNameX);
  loadTargets(fileNameY);
  loadParameters(fileNameParams);
  _kernel = createKernel(_kernelType, _sigma, _size, _size, _dimX, _X.get(), _X.get());
#ifdef LSSVM_MPI
  cluster::setModel(_kernelType, _sigma, _size, _dimX, _X.get());
#endif
  _memoryIntensive = memoryIntensive;
  _alfa = binfile::allocate<double>(static_cast<std::int64_t>(_dimY) * _size, "the coefficients");
  // With no training points the targets file cannot vouch for the number of
  // outputs; the bias terms then wait until a coefficient file of that size is read.
  if (_size > 0) ensureBias();
}

LSSVM::~LSSVM() = default;

void LSSVM::ensureBias() {
  if (!_b) _b = binfile::allocate<double>(_dimY, "the coefficients");
}

void LSSVM::loadSamples(const char* path) {
  binfile::InputFile file;
  if (!file.open(path)) failOpenInput(path);
  std::int64_t points = 0;
  _dimX = fileformat::checkSamples(file, points);
  _size = static_cast<int>(points);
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
  if (_kernelType[0] == 'R' && !(_sigma * _sigma >= DBL_MIN))
    failFile("sigma too small for the RBF kernel", path);
  for (std::int64_t i = 0; i < gammaCount; ++i) {
    binfile::requireFinite(&_gamma[i], 1, path);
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
  out.writeDoubles(_b.get(), _dimY);
  out.writeDoubles(_alfa.get(), static_cast<std::int64_t>(_dimY) * _size);
  if (!out.commit()) fail("ERROR writing " + path + " !\n");
}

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
  const std::string logFileName = dir + "log_c.tmp";
  if (useRestartValues)
    for (int t = 0; t < _dimY; ++t)
      CGSolverExtended::checkRestartFile(classifierRestartName(dir, t), 2, _size);
  resetLog(logFileName);

  _columnsSideBySide = gSideBySide && labelsArePlusMinusOne();
  if (_columnsSideBySide) {
    ctrainSideBySide(useRestartValues, useOnlyInitialGuess, logFileName);
  } else {
    const long n = _size;
    for (int t = 0; t < _dimY; ++t) {
      auto vectorsYandD2 = classifierRightHandSides(_Y.get() + t * n, n);
      const std::string restartValuesFile = classifierRestartName(dir, t);
      auto cgsLSSVM = std::make_unique<CGSolverForLSSVMClassifier>(
          _size, vectorsYandD2.get(), _kernel.get(), _gamma.get(), _weightedGamma, _eps, _deltaFi,
          _maxIter, logFileName.c_str(), _memoryIntensive,
          useRestartValues ? restartValuesFile.c_str() : nullptr);
      double* CGSolutions = solutionsOrRefusal(
          [&] { return cgsLSSVM->solve(restartValuesFile.c_str(), useOnlyInitialGuess); },
          _fileNameX);
      if (!cgsLSSVM->restartSaved()) _incomplete = true;
      columnCoefficients(t, vectorsYandD2.get(), CGSolutions);
    }
  }
  writeCoefficients(dir + "lssvm_tc.out");
}

void LSSVM::columnCoefficients(int t, const double* targets, const double* solutions) {
  const long n = _size;
  const double* eta = solutions;
  const double* nu = solutions + n;
  double s = 0.0;
  double etaD2 = 0.0;
  for (long k = 0; k < n; ++k) {
    const double term = targets[k] * eta[k];
    s = term + s;
    etaD2 = eta[k] + etaD2;
  }
  if (s == 0.0) failFile("column " + std::to_string(t) + " gives s = 0", _fileNameY);
  _b[t] = etaD2 / s;
  double* alfa = _alfa.get() + t * n;
  for (long k = 0; k < n; ++k) {
    const double product = etaD2 * eta[k];
    const double quotient = product / s;
    alfa[k] = nu[k] - quotient;
  }
  if (!std::isfinite(_b[t]) || !binfile::allFinite(alfa, n))
    failFile("numbers overflowed during training", _fileNameX);
  const float progress = static_cast<float>(static_cast<double>((t + 1) * 100LL) / _dimY);
  std::cout << progress << "% completed!\n\n";
}

bool LSSVM::labelsArePlusMinusOne() const {
  const std::int64_t count = static_cast<std::int64_t>(_size) * _dimY;
  if (count == 0) return false;
  for (std::int64_t i = 0; i < count; ++i)
    if (!(_Y[i] == 1.0 || _Y[i] == -1.0)) return false;
  return true;
}

// Every column's solver runs its iterations side by side with the others,
// one shared product per iteration for all right-hand sides still active.
// Column 0 prints and logs as it goes; a later column's console output and
// log record are held until every column before it is finished (its restart
// file saved, its coefficients computed, its solver destroyed), then printed
// and written, so that the console, the log and every file receive the
// bytes of the column-after-column run in the same order. A failure in
// column t leaves nothing of the columns after it.
void LSSVM::ctrainSideBySide(bool useRestartValues, bool useOnlyInitialGuess,
                             const std::string& logFileName) {
  const long n = _size;
  const int columns = _dimY;
  const std::string dir = _tmpDir;
  std::vector<std::unique_ptr<double[]>> rhs(static_cast<std::size_t>(columns));
  std::vector<std::string> names(static_cast<std::size_t>(columns));
  std::vector<std::unique_ptr<CGSolverForLSSVMClassifier>> solvers(
      static_cast<std::size_t>(columns));
  std::unique_ptr<ClassifierKernelMatrix> matrix;
  for (int t = 0; t < columns; ++t) {
    const auto c = static_cast<std::size_t>(t);
    rhs[c] = classifierRightHandSides(_Y.get() + t * n, n);
    names[c] = classifierRestartName(dir, t);
    // The solvers keep no cache of their own: the shared matrix holds it.
    solvers[c] = std::make_unique<CGSolverForLSSVMClassifier>(
        _size, rhs[c].get(), _kernel.get(), _gamma.get(), _weightedGamma, _eps, _deltaFi, _maxIter,
        logFileName.c_str(), false, useRestartValues ? names[c].c_str() : nullptr, t > 0);
    // Built where column 0 built its own cache, after its solver.
    if (t == 0)
      matrix = std::make_unique<ClassifierKernelMatrix>(
          _size, _kernel.get(), _gamma.get(), _weightedGamma, _memoryIntensive, 2 * columns);
  }
  auto vectors = binfile::allocate<SymmetricProduct::Vector>(2 * columns, "the solver's vectors");

  if (useOnlyInitialGuess) {
    // R = B - A * X of every column in one product.
    for (int t = 0; t < columns; ++t) solvers[static_cast<std::size_t>(t)]->beginInitialGuess();
    int count = 0;
    for (int t = 0; t < columns; ++t) {
      CGSolverForLSSVMClassifier& s = *solvers[static_cast<std::size_t>(t)];
      for (int v = 0; v < 2; ++v)
        vectors[count++] = {s.vectorsP() + v * n, s.vectorsR() + v * n,
                            rhs[static_cast<std::size_t>(t)].get()};
    }
    matrix->multiply(vectors.get(), count);
    for (int t = 0; t < columns; ++t) solvers[static_cast<std::size_t>(t)]->finishInitialGuess();
  }

  for (int t = 0; t < columns; ++t) solvers[static_cast<std::size_t>(t)]->beginSolve();
  auto running = binfile::allocate<bool>(columns, "the solver's vectors");
  for (int t = 0; t < columns; ++t) running[t] = true;
  int first = 0;  // the first column not finished yet: the one that prints
  while (first < columns) {
    int count = 0;
    for (int t = first; t < columns; ++t) {
      if (!running[t]) continue;
      CGSolverForLSSVMClassifier& s = *solvers[static_cast<std::size_t>(t)];
      s.beginIteration();
      for (int v = 0; v < 2; ++v)
        if (s.isActive(v))
          vectors[count++] = {s.vectorsP() + v * n, s.vectorsW() + v * n,
                              rhs[static_cast<std::size_t>(t)].get()};
    }
    matrix->multiply(vectors.get(), count);
    for (int t = first; t < columns; ++t) {
      if (!running[t]) continue;
      CGSolverForLSSVMClassifier& s = *solvers[static_cast<std::size_t>(t)];
      if (!s.finishIteration()) {
        s.endSolve();
        running[t] = false;
      }
    }
    // Finish every column whose turn has come and whose iterations are done.
    while (first < columns && !running[first]) {
      const auto c = static_cast<std::size_t>(first);
      double* CGSolutions =
          solutionsOrRefusal([&] { return solvers[c]->finishSolve(names[c].c_str()); }, _fileNameX);
      if (!solvers[c]->restartSaved()) _incomplete = true;
      columnCoefficients(first, rhs[c].get(), CGSolutions);
      solvers[c].reset();
      rhs[c].reset();
      ++first;
      if (first < columns) solvers[static_cast<std::size_t>(first)]->releaseOutput();
    }
  }
}

void LSSVM::atrain(bool useRestartValues, bool useOnlyInitialGuess) {
  printBanner(Title::Approximator);
  if (_size == 0) failFile("no training points", _fileNameX);
  if (_dimY == 0) failFile("no output columns", _fileNameY);
  const std::string dir = _tmpDir;
  const std::string logFileName = dir + "log_a.tmp";
  const std::string restartValuesFile = dir + "app_tmp";
  const long n = _size;
  const int order = _size + 1;
  if (useRestartValues) CGSolverExtended::checkRestartFile(restartValuesFile, _dimY, order);
  resetLog(logFileName);

  auto Ywith0 =
      binfile::allocate<double>(static_cast<std::int64_t>(order) * _dimY, "the right-hand sides");
  for (int f = 0; f < _dimY; ++f) {
    double* rhs = Ywith0.get() + static_cast<long>(f) * order;
    rhs[0] = 0.0;
    for (long k = 0; k < n; ++k) rhs[1 + k] = _Y[k + f * n];
  }
  {
    auto cgsLSSVM = std::make_unique<CGSolverForLSSVMApprox>(
        _dimY, order, Ywith0.get(), _kernel.get(), _gamma.get(), _weightedGamma, _eps, _deltaFi,
        _maxIter, logFileName.c_str(), _memoryIntensive,
        useRestartValues ? restartValuesFile.c_str() : nullptr);
    double* CGSolutions = solutionsOrRefusal(
        [&] { return cgsLSSVM->solve(restartValuesFile.c_str(), useOnlyInitialGuess); },
        _fileNameX);
    if (!cgsLSSVM->restartSaved()) _incomplete = true;
    for (int f = 0; f < _dimY; ++f) {
      const double* solution = CGSolutions + static_cast<long>(f) * order;
      _b[f] = solution[0];
      for (long k = 0; k < n; ++k) _alfa[k + f * n] = solution[1 + k];
      std::cout << "\n";
    }
    std::cout << "Completed!\n\n";
  }
  writeCoefficients(dir + "lssvm_ta.out");
}

void LSSVM::loadCoefficients(const char* fileNameAlfaB) {
  binfile::InputFile file;
  if (!file.open(fileNameAlfaB))
    fail(std::string("Error opening input file ") + fileNameAlfaB + "!");
  fileformat::checkCoefficients(file, _dimY, _size);
  ensureBias();
  file.readDoubles(_b.get(), _dimY);
  file.readDoubles(_alfa.get(), static_cast<std::int64_t>(_dimY) * _size);
  binfile::requireFinite(_b.get(), _dimY, fileNameAlfaB);
  binfile::requireFinite(_alfa.get(), static_cast<std::int64_t>(_dimY) * _size, fileNameAlfaB);
}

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
#ifdef LSSVM_MPI
  if (cluster::evaluate(count, points, coefficients, _dimY, _b.get(), out)) return;
#endif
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

void LSSVM::classify(const char* fileNameXToClassify) {
  printBanner(Title::Classifier);
  ensureBias();
  std::unique_ptr<double[]> vectorXToClassify;
  const int sizeToClassify = loadPoints(fileNameXToClassify, " !\n", vectorXToClassify);
  const std::int64_t results = static_cast<std::int64_t>(sizeToClassify) * _dimY;
  const std::int64_t terms = static_cast<std::int64_t>(_size) * _dimY;
  // alfa * y of every training point and output, the first factor of each term.
  auto coefficients = binfile::allocate<double>(terms, "the coefficients");
  for (std::int64_t i = 0; i < terms; ++i) coefficients[i] = _alfa[i] * _Y[i];
  auto values = binfile::allocate<double>(results, "the results");
  std::cout << " Calculating classification of " << sizeToClassify << " points . . . ";
  evaluate(sizeToClassify, vectorXToClassify.get(), coefficients.get(), values.get());
  auto vectorYClassified = binfile::allocate<std::int32_t>(results, "the results");
  for (std::int64_t i = 0; i < results; ++i) vectorYClassified[i] = values[i] >= 0 ? 1 : -1;

  binfile::AtomicWriter out;
  const std::string path = std::string(_tmpDir) + "lssvm_cl.out";
  if (!out.open(path)) fail("Error opening output file !");
  out.writeInt32(_dimY);
  out.write(vectorYClassified.get(), static_cast<std::size_t>(results) * sizeof(std::int32_t));
  if (!out.commit()) fail("ERROR writing " + path + " !\n");
  std::cout << "done! \n\n";
}

void LSSVM::approximate(const char* fileNameXToApprox) {
  printBanner(Title::Approximator);
  ensureBias();
  std::unique_ptr<double[]> vectorXToApprox;
  const int sizeToApprox = loadPoints(fileNameXToApprox, "!\n", vectorXToApprox);
  const std::int64_t results = static_cast<std::int64_t>(sizeToApprox) * _dimY;
  auto vectorYApprox = binfile::allocate<double>(results, "the results");
  std::cout << " Calculating approximation of " << sizeToApprox << " points . . . ";
  evaluate(sizeToApprox, vectorXToApprox.get(), _alfa.get(), vectorYApprox.get());
  if (!binfile::allFinite(vectorYApprox.get(), results))
    failFile("numbers overflowed during evaluation", fileNameXToApprox);

  binfile::AtomicWriter out;
  const std::string path = std::string(_tmpDir) + "lssvm_app.out";
  if (!out.open(path)) fail("Error opening output file lssvm_app.out !");
  out.writeInt32(_dimY);
  out.writeDoubles(vectorYApprox.get(), results);
  if (!out.commit()) fail("ERROR writing " + path + " !\n");
  std::cout << "done! \n\n";
}
