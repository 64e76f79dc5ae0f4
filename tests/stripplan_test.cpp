// The plan of the MPI programs' strips at its exact boundaries. No byte of
// output depends on where a strip starts, so only these expected plans show
// a change in how the rounds and strips are sized. Each was worked out apart
// from the code: the round starts by solving the quadratic
// 0.3 * area(x) / area(n) + 0.7 * x / n = r / rounds in 60-digit decimals,
// area(x) = x * n - x * (x - 1) / 2 being the elements of the triangle's
// first x rows, diagonal included; each strip at the multiple of eight whose
// area lies nearest to its share of its round (the upper one on a tie).
#include "mpi/stripplan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Plan {
  long n;
  int ranks;
  std::vector<long> bounds;  // strip s holds rows bounds[s] ... bounds[s + 1] - 1
};

TEST(ThePlansBoundaries, AreThoseOfTheRoundsBetweenEqualAreaAndEqualRows) {
  const Plan plans[] = {
      // By hand: 5 panels, 2 rounds of 2 strips; the first round ends at
      // x = 17.13 (area 547.0 of 820), so the targets 273.5, 547.0 and
      // 683.5 fall nearest to area(8) = 292, area(16) = 520, area(24) = 684.
      {40, 2, {0, 8, 16, 24, 40}},
      {300, 2, {0, 16, 40, 64, 80, 104, 128, 152, 176, 200, 232, 256, 300}},
      {777, 4, {0,   24,  48,  72,  104, 128, 152, 184, 216, 240, 272, 296, 328,
                360, 392, 424, 464, 488, 528, 560, 608, 632, 656, 696, 777}},
      {2000, 1, {0, 264, 544, 856, 1192, 1568, 2000}},
      {2047, 2, {0, 128, 272, 408, 560, 704, 872, 1032, 1216, 1384, 1600, 1736, 2047}},
      {4100,
       3,
       {0, 176, 352, 544, 728, 920, 1120, 1312, 1520, 1752, 1952, 2184, 2440, 2648, 2896, 3208,
        3368, 3584, 4100}},
      // Fewer groups of eight rows than strips wanted: one strip per group.
      {100, 16, {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 100}},
  };
  for (const Plan& plan : plans) {
    const std::vector<stripplan::Strip> strips = stripplan::planStrips(plan.n, plan.ranks);
    std::vector<long> bounds = {0};
    for (std::size_t s = 0; s < strips.size(); ++s) {
      EXPECT_EQ(strips[s].a, bounds.back()) << plan.n << " rows, " << plan.ranks << " ranks";
      EXPECT_EQ(strips[s].owner, static_cast<int>(s % static_cast<std::size_t>(plan.ranks)));
      bounds.push_back(strips[s].b);
    }
    EXPECT_EQ(bounds, plan.bounds) << plan.n << " rows, " << plan.ranks << " ranks";
  }
}

}  // namespace
