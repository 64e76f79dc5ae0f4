// Program classify_points: see README.md for its command line.
#include "entry.h"

int main(int argc, char** argv) {
  return runProgram(Program::ClassifyPoints, argc, argv);
}
