// The one-process side of distribution.h: the program runs here and nothing
// is shared out.
#include "distribution.h"

namespace distribution {

int run(int*, char***, int (*program)(void* context), void* context) {
  return program(context);
}

bool severalRanks() {
  return false;
}

void setModel(const char*, double, int, int, const double*) {}

std::unique_ptr<SharedSystem> shareSystem(SystemKind, long, int, Kernel*, const double*,
                                          const double*, bool) {
  return nullptr;
}

bool evaluate(int, const double*, const double*, int, const double*, double*) {
  return false;
}

}  // namespace distribution
