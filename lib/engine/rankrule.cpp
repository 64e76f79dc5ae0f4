#include "engine/rankrule.h"

namespace engine {

RankRule fixedRank(long rank) {
  RankRule rule;
  rule.maxRank = rank;
  rule.automatic = false;
  return rule;
}

RankRule automaticRank(long n, int sets) {
  RankRule rule;
  rule.automatic = true;
  const double points = static_cast<double>(n);
  // Memory: the factor takes at most a quarter of what the cache takes
  // (8 N (N + 1) / 2 bytes), or 128 MiB, whichever is more, and never more
  // than 4 GiB.
  double bytes = points * (points + 1);
  if (bytes < 134217728.0) bytes = 134217728.0;
  if (bytes > 4294967296.0) bytes = 4294967296.0;
  const double byMemory = bytes / (8.0 * points);
  rule.maxRank = byMemory < points ? static_cast<long>(byMemory) : n;
  // Stop once the largest remaining diagonal is below 1/gamma of its point:
  // the preconditioned matrix then lies within a few times the identity.
  rule.threshold = 1.0;
  // The costs in units of one cached matrix element's share of a product
  // (measured on this project's machines, see docs/engine.md). The product
  // is costed as with the cache whether or not it is kept, so that the
  // cache, like everywhere else, changes no number of the model.
  const double s = static_cast<double>(sets);
  const double perElement = 0.75 + s / 8.0;
  rule.productCost = points * points / 2.0 * perElement;
  rule.applyCost = 2.0 * points * (0.25 + s / 4.0);
  rule.factorCost = 0.25 * points;
  rule.exponent = 0.75;
  rule.iterationScale = 30.0;
  rule.points = points;
  return rule;
}

}  // namespace engine
