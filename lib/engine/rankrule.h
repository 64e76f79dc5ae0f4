// How the rank of the preconditioner is chosen.
#ifndef LSSVM_ENGINE_RANKRULE_H
#define LSSVM_ENGINE_RANKRULE_H

#include "engine/lowrank.h"

namespace engine {

// Exactly `rank` columns (fewer only where the kernel matrix's own rank is
// reached), as --rank asks.
RankRule fixedRank(long rank);

// The automatic rank for N points and `sets` right-hand sides (the same
// with or without the cache, for every kernel).
RankRule automaticRank(long n, int sets);

}  // namespace engine

#endif
