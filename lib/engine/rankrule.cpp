#include "engine/rankrule.h"

namespace engine {

RankRule fixedRank(long rank) {
  RankRule rule;
  rule.maxRank = rank;
  rule.automatic = false;
  return rule;
}

RankRule automaticRank(long n, int sets, bool memoryIntensive, const std::string& kernelType,
                       int dimX, const double* gamma) {
  (void)sets;
  (void)memoryIntensive;
  (void)kernelType;
  (void)dimX;
  (void)gamma;
  RankRule rule;
  rule.automatic = true;
  const double points = static_cast<double>(n);
  const double budgetBytes =
      134217728.0 > points * (points + 1) ? 134217728.0 : points * (points + 1);
  long byMemory = static_cast<long>(budgetBytes / (8.0 * static_cast<double>(n)));
  rule.maxRank = byMemory < n ? byMemory : n;
  rule.threshold = 1.0;
  rule.flopBudget = 40.0 * static_cast<double>(n) * static_cast<double>(n);
  return rule;
}

}  // namespace engine
