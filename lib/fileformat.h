// The binary files that the programs exchange, at the level of their formats:
// the fixed file names of the two model kinds, writers for the training
// files and points files, and readers for the training files, coefficient
// files, label and estimate files and the iteration log. Built on binfile;
// every refusal prints its message and throws binfile::Failure.
#ifndef LSSVM_FILEFORMAT_H
#define LSSVM_FILEFORMAT_H

#include <cstdint>
#include <string>
#include <vector>

#include "binfile.h"

namespace fileformat {

// The fixed file names of one model kind, joined to the directory prefix
// without a separator.
struct FileNames {
  const char* samples;       // training samples
  const char* targets;       // training targets
  const char* parameters;    // kernel and solver parameters
  const char* coefficients;  // bias terms and support values written by training
  const char* points;        // points to evaluate
  const char* predictions;   // labels or estimates written by evaluation
  const char* log;           // iteration log written by training
  // The solver's state saved by training; the classifier keeps one per
  // output column, the column's number (from 0) appended to the name.
  const char* restart;
  // The state that lssvm train saves for --continue.
  const char* engineState;
};

inline constexpr FileNames kClassifierFiles{"lssvm_cx.in",  "lssvm_cy.in", "lssvm_cpar.in",
                                            "lssvm_tc.out", "lssvm_cl.in", "lssvm_cl.out",
                                            "log_c.tmp",    "cl_tmp",      "pcg_c.tmp"};
inline constexpr FileNames kEstimatorFiles{"lssvm_ax.in",  "lssvm_ay.in",  "lssvm_apar.in",
                                           "lssvm_ta.out", "lssvm_app.in", "lssvm_app.out",
                                           "log_a.tmp",    "app_tmp",      "pcg_a.tmp"};

// A point set, feature-major: feature z of point i at values[i + z * count].
struct Samples {
  std::int32_t dim = 0;
  std::int64_t count = 0;
  std::vector<double> values;
};

// Output columns, output-major: column t of point i at values[i + t * count].
struct Columns {
  std::int32_t outputs = 0;
  std::int64_t count = 0;
  std::vector<double> values;
};

struct Parameters {
  double sigma = 1.0;
  // The flag as stored; exactly 1 means one gamma per training point.
  std::int32_t weightingFlag = 0;
  std::vector<double> gamma;  // one value, or one per training point when the flag is 1
  double eps = 1e-6;
  double deltaStop = 0.0;
  std::int32_t maxIter = 1;
  bool weighted() const { return weightingFlag == 1; }
};

// Bias terms and support values: support value of output r for training
// point k at alfa[k + r * count].
struct Coefficients {
  std::int32_t outputs = 0;
  std::int64_t count = 0;
  std::vector<double> b;
  std::vector<double> alfa;
};

// Labels of a label file, output-major like Columns.
struct Labels {
  std::int32_t outputs = 0;
  std::int64_t count = 0;
  std::vector<std::int32_t> values;
};

// One run record of the iteration log: for every iteration j and
// right-hand side v, the cost function value and the squared residual norm
// at index j * vectors + v.
struct LogRun {
  std::int32_t vectors = 0;
  std::int64_t iterations = 0;
  // True for a record whose count was still 0 (a training that was running
  // or was stopped): its iterations are counted from the bytes present.
  bool unfinished = false;
  std::vector<double> cost;
  std::vector<double> rho;
};

// Format checks shared by the programs' loaders and the readers below. Each
// takes a file that is open at its start, refuses a length that does not fit
// the format (printing the message and throwing binfile::Failure) and leaves
// the file positioned at its first value.

// Samples file: returns the dimension d (at least 1); count receives the
// number of whole records of d values.
std::int32_t checkSamples(binfile::InputFile& file, std::int64_t& count);
// Targets file of `count` points: returns the number of output columns.
std::int32_t checkTargets(binfile::InputFile& file, std::int64_t count);
// Parameter file of `count` training points: reads sigma and the weighting
// flag and returns the number of gamma values that follow (count or 1).
std::int64_t checkParameters(binfile::InputFile& file, std::int64_t count, double& sigma,
                             std::int32_t& weightingFlag);
// Points file of dimension dim (at least 1): returns the number of whole points.
std::int64_t checkPoints(const binfile::InputFile& file, std::int32_t dim);
// Coefficient file of a training set of `count` points and `outputs` outputs:
// its length must be exactly 8 * outputs * (count + 1).
void checkCoefficients(const binfile::InputFile& file, std::int32_t outputs, std::int64_t count);

// Writers. Each file is written to path + ".part" and renamed into place;
// failures print "ERROR opening output file P !" (cannot be created) or
// "ERROR writing P !" and throw.
void writeSamples(const std::string& path, const Samples& samples);
void writeTargets(const std::string& path, const Columns& targets);
void writeParameters(const std::string& path, const Parameters& parameters);
// A points file holds the values only, no dimension.
void writePoints(const std::string& path, const Samples& points);

// Readers. A file that cannot be opened prints "ERROR opening input file P !";
// a file whose length does not fit its format prints "ERROR file too short : P !"
// or "ERROR wrong length ... : P !".
Samples readSamples(const std::string& path);
// Only the number of output columns of a targets file.
std::int32_t readOutputCount(const std::string& path);
Columns readTargets(const std::string& path, std::int64_t count);
Parameters readParameters(const std::string& path, std::int64_t count);
Samples readPoints(const std::string& path, std::int32_t dim);
// The coefficient file of a training set of `count` points and `outputs`
// outputs; its length must match exactly.
Coefficients readCoefficients(const std::string& path, std::int32_t outputs, std::int64_t count);
Labels readLabels(const std::string& path);
Columns readEstimates(const std::string& path);
// The run records of an iteration log with `vectors` right-hand sides per
// record (2 for the classifier, the number of outputs for the estimator).
std::vector<LogRun> readLog(const std::string& path, std::int32_t vectors);

}  // namespace fileformat

#endif
