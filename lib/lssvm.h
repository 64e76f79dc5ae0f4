// The LS-SVM model: training set, targets, parameters, training kernel and
// coefficients; classifier and function-estimation training; evaluation of
// new points; and the program entries that drive them.
#ifndef LSSVM_LSSVM_H
#define LSSVM_LSSVM_H

#include <cstdint>
#include <memory>
#include <string>

#include "binfile.h"
#include "kernel.h"
#include "kernelchoice.h"

class CGSolverForLSSVMClassifier;

// Classifier training with every label exactly +1 or -1 trains all output
// columns side by side, sharing one kernel matrix (and one cache), with the
// same console output and files as column after column. Switched off, every
// classifier trains its columns one after another (for tests and
// measurements, which compare the two).
void setClassifierColumnsSideBySide(bool on);

class LSSVM {
 public:
  // Loads the samples, targets and parameter files and builds the training
  // kernel. Prints the refusal and throws binfile::Failure on a bad file.
  LSSVM(const char* fileNameX, const char* fileNameY, const char* fileNameParams,
        const char* tmpDir, const char* kernelType, bool memoryIntensive);
  ~LSSVM();
  LSSVM(const LSSVM&) = delete;
  LSSVM& operator=(const LSSVM&) = delete;

  void ctrain(bool useRestartValues, bool useOnlyInitialGuess);
  void atrain(bool useRestartValues, bool useOnlyInitialGuess);
  void classify(const char* fileNameAlfaB, const char* fileNameXToClassify);
  void classify(const char* fileNameXToClassify);
  void approximate(const char* fileNameAlfaB, const char* fileNameXToApproximate);
  void approximate(const char* fileNameXToApprox);

  // True when an operation finished but could not save everything it had to
  // (a restart file); the program then ends with exit status 1.
  bool incomplete() const { return _incomplete; }

  // Whether the last classifier training ran its columns side by side.
  bool columnsSideBySide() const { return _columnsSideBySide; }

  int size() const { return _size; }
  int dimX() const { return _dimX; }
  int dimY() const { return _dimY; }
  const double* b() const { return _b.get(); }
  const double* alfa() const { return _alfa.get(); }

  // ---- For other training engines (the preconditioned one): the loaded
  // training set and parameters, read-only, and the coefficient file. ----
  // The samples, feature-major: feature z of point i at i + z * size().
  const double* samples() const { return _X.get(); }
  const double* targets() const { return _Y.get(); }
  // One value per point when weightedGamma(), else one value for all.
  const double* gammas() const { return _gamma.get(); }
  bool weightedGamma() const { return _weightedGamma; }
  double sigma() const { return _sigma; }
  double eps() const { return _eps; }
  double deltaStop() const { return _deltaFi; }
  int maxIter() const { return _maxIter; }
  Kernel* kernel() const { return _kernel.get(); }
  const std::string& samplesFile() const { return _fileNameX; }
  const std::string& targetsFile() const { return _fileNameY; }
  const std::string& parametersFile() const { return _fileNameParams; }
  // The banner that training prints first.
  static void printTrainingBanner(bool classifier) {
    printBanner(classifier ? Title::Classifier : Title::Estimator);
  }
  // Takes b (dimY values) and alfa (dimY * size values) as the model and
  // writes them to path as the training programs do (".part", then rename;
  // their messages on failure, and binfile::Failure).
  void storeCoefficients(const double* b, const double* alfa, const std::string& path);
  // True when there are labels and every one is exactly +1 or -1.
  bool labelsArePlusMinusOne() const;
  // ---- end of the block for other engines ----

 private:
  enum class Title { Classifier, Estimator };
  static void printBanner(Title title);
  void loadSamples(const char* path);
  void loadTargets(const char* path);
  void loadParameters(const char* path);
  void ensureBias();
  void loadCoefficients(const char* fileNameAlfaB);
  void writeCoefficients(const std::string& path);
  // Reads a points file; returns the number of points.
  int loadPoints(const char* path, const std::string& openFailure,
                 std::unique_ptr<double[]>& points);
  // Sums over the training points for every new point: out[s + r * count].
  void evaluate(int count, const double* points, const double* coefficients, double* out);
  void resetLog(const std::string& logFileName);
  // Column t's bias term and support values from its two solutions, with
  // its progress line; a restart file its solver could not save makes the
  // training incomplete.
  void columnDone(int t, const double* targets, const CGSolverForLSSVMClassifier& solver,
                  const double* solutions);
  void columnCoefficients(int t, const double* targets, const double* solutions);

  std::unique_ptr<double[]> _X;
  std::unique_ptr<double[]> _Y;
  int _dimX = 0;
  int _dimY = 0;
  int _size = 0;
  double _sigma = 0.0;
  bool _weightedGamma = false;
  std::unique_ptr<double[]> _gamma;
  double _eps = 0.0;
  double _deltaFi = 0.0;
  int _maxIter = 0;
  const char* _kernelType = nullptr;
  const char* _tmpDir = nullptr;
  std::unique_ptr<double[]> _alfa;
  std::unique_ptr<double[]> _b;
  std::unique_ptr<Kernel> _kernel;
  bool _memoryIntensive = false;

  // The three training files as given, for the messages that name them.
  std::string _fileNameX;
  std::string _fileNameY;
  std::string _fileNameParams;
  bool _incomplete = false;
  bool _columnsSideBySide = false;
};

#endif
