// Program estimate_points: see README.md for its command line.
#include "entry.h"

int main(int argc, char** argv) {
  return runProgram(Program::EstimatePoints, argc, argv);
}
