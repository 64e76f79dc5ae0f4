// The training set of a directory, loaded as the eight programs load it,
// for the engine's commands.
#ifndef LSSVM_ENGINE_TRAININGSET_H
#define LSSVM_ENGINE_TRAININGSET_H

#include <string>

#include "binfile.h"
#include "fileformat.h"
#include "lssvm.h"

namespace engine {

// Loads the three training files of the kind from the directory prefix
// (with the eight programs' checks and messages) and returns body(model);
// 1 after any refusal, the training files' or the body's own (each prints
// its message and throws binfile::Failure).
template <class Body>
int withTrainingSet(bool classifier, const std::string& dir, const std::string& kernel,
                    bool memoryIntensive, Body body) {
  const fileformat::FileNames& names =
      classifier ? fileformat::kClassifierFiles : fileformat::kEstimatorFiles;
  const std::string x = dir + names.samples;
  const std::string y = dir + names.targets;
  const std::string parameters = dir + names.parameters;
  try {
    LSSVM model(x.c_str(), y.c_str(), parameters.c_str(), dir.c_str(), kernel.c_str(),
                memoryIntensive);
    return body(model);
  } catch (const binfile::Failure&) {
    return 1;
  }
}

}  // namespace engine

#endif
