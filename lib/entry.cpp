/*
 * Maps a program identifier to a row of flags, builds one model from the files of a directory and
 * runs a single training or evaluation on it. Control enters at the bottom, passes through the
 * distribution layer, which is handed a callback, and comes back as an exit status. The flags
 * alone choose the file set, the operation and its restart mode.
 */
#include "entry.h"

#include <iostream>
#include <memory>
#include <string>

#include "distribution.h"
#include "fileformat.h"
#include "lssvm.h"

namespace {

// Filled by position in infoOf, so swapping two of the bool fields would still compile and
// silently change what programs do.
struct ProgramInfo {
  const char* usageName;
  bool training;
  bool classifier;
  bool useRestartValues;
  bool useOnlyInitialGuess;
};

ProgramInfo infoOf(Program program) {
  switch (program) {
    case Program::TrainClassifier:
      return {"train_classifier", true, true, false, false};
    case Program::TrainClassifierMore:
      return {"train_classifier_more", true, true, true, false};
    case Program::TrainClassifierFromGuess:
      return {"train_classifier_from_guess", true, true, true, true};
    case Program::ClassifyPoints:
      return {"classify_points", false, true, false, false};
    case Program::TrainEstimator:
      return {"train_estimator", true, false, false, false};
    case Program::TrainEstimatorMore:
      return {"train_estimator_more", true, false, true, false};
    case Program::TrainEstimatorFromGuess:
      return {"train_estimator_from_guess", true, false, true, true};
    case Program::EstimatePoints:
      break;
  }
  return {"estimate_pts", false, false, false, false};
}

int runHere(Program program, int argc, char** argv) {
  const ProgramInfo info = infoOf(program);
  // Only ClassifyPoints rejects extra arguments; the others ignore those they do not use.
  const bool accepted = program == Program::ClassifyPoints ? argc == 3 : argc >= 3;
  if (!accepted) {
    std::cout << info.usageName
              << " <directory for temporary files> <kernel type, 'RBF' or 'LIN'>\n";
    return 0;
  }
  const char* kernelType = argv[2];
  const char* tmpDir = argv[1];
  // Names are appended with no separator, so the argument must carry its own trailing slash:
  // "tmp/" gives files inside tmp, "tmp" gives files beside it.
  const std::string dir = tmpDir;
  const fileformat::FileNames& names =
      info.classifier ? fileformat::kClassifierFiles : fileformat::kEstimatorFiles;
  const std::string samplesPath = dir + names.samples;
  const std::string targetsPath = dir + names.targets;
  const std::string parametersPath = dir + names.parameters;
  // Testing argc first keeps argv[3] from being read when absent; only its first letter counts.
  const bool memoryIntensive = info.training && argc >= 4 && argv[3][0] == 'M';
  try {
    auto lssvm =
        std::make_unique<LSSVM>(samplesPath.c_str(), targetsPath.c_str(), parametersPath.c_str(),
                                tmpDir, kernelType, memoryIntensive);
    if (info.training && info.classifier) {
      lssvm->ctrain(info.useRestartValues, info.useOnlyInitialGuess);
    } else if (info.training) {
      lssvm->atrain(info.useRestartValues, info.useOnlyInitialGuess);
    } else {
      const std::string coefficientsPath = dir + names.coefficients;
      const std::string pointsPath = dir + names.points;
      if (info.classifier)
        lssvm->classify(coefficientsPath.c_str(), pointsPath.c_str());
      else
        lssvm->approximate(coefficientsPath.c_str(), pointsPath.c_str());
    }
    // A job that returns normally can still report 1 here.
    return lssvm->incomplete() ? 1 : 0;
  } catch (const binfile::Failure&) {
    return 1;
  }
}

}  // namespace

int runProgram(Program program, int argc, char** argv) {
  // The callback captures nothing and reads argc and argv through this struct, so it sees any
  // change the run makes to them.
  struct Call {
    Program program;
    int argc;
    char** argv;
  } call{program, argc, argv};
  return distribution::run(
      &call.argc, &call.argv,
      [](void* context) {
        const Call& c = *static_cast<Call*>(context);
        return runHere(c.program, c.argc, c.argv);
      },
      &call);
}
