// Program train_classifier: see README.md for its command line.
#include "entry.h"

int main(int argc, char** argv) {
  return runProgram(Program::TrainClassifier, argc, argv);
}
