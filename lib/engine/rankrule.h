// How the rank of the preconditioner is chosen.
#ifndef LSSVM_ENGINE_RANKRULE_H
#define LSSVM_ENGINE_RANKRULE_H

#include <string>

#include "engine/lowrank.h"

namespace engine {

// Exactly `rank` columns (fewer only where the kernel matrix's own rank is
// reached), as --rank asks.
RankRule fixedRank(long rank);

// The automatic rank for N points, `sets` right-hand sides, with or without
// the cache, for this kernel.
RankRule automaticRank(long n, int sets, bool memoryIntensive, const std::string& kernelType,
                       int dimX, const double* gamma);

}  // namespace engine

#endif
