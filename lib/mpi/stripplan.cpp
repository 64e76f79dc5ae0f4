/*
 * Divides the rows of a triangle into strips and lists the column cuts of a single strip.
 * planStrips() finds ideal strip starts as areas, first per round and then per share within a
 * round, and only then snaps them to multiples of eight. Neither function keeps any state.
 */
#include "stripplan.h"

#include <algorithm>

namespace stripplan {

std::vector<Strip> planStrips(long n, int ranks, long double areaWeight) {
  const long panels = (n + 7) / 8;
  // A small matrix has fewer panels than strips wanted: n = 100 on 4 ranks gives 13 panels,
  // perRound 4 and rounds 3, so at most 12 strips. perRound divides below, so n and ranks must be
  // at least 1.
  const long wanted = std::min(panels, kStripsPerRank * ranks);
  const long perRound = std::min<long>(wanted, ranks);
  const long rounds = wanted / perRound;
  // Elements of the rows 0 ... x - 1 of the triangle.
  auto area = [n](long double x) { return x * n - x * (x - 1) / 2; };
  const long double total = area(n);
  // The area above round r's first row.
  auto roundArea = [&](long r) {
    if (r == 0) return 0.0L;
    if (r == rounds) return total;
    const long double goal = static_cast<long double>(r) / rounds;
    long double low = 0.0L;
    long double high = static_cast<long double>(n);
    for (int step = 0; step < 80; ++step) {
      const long double x = (low + high) / 2;
      if (areaWeight * area(x) / total + (1 - areaWeight) * x / n < goal)
        low = x;
      else
        high = x;
    }
    return area(low);
  };
  std::vector<long> bounds = {0};
  for (long s = 1; s < rounds * perRound; ++s) {
    // The panel boundary nearest to strip s's start: the share k / K of
    // round r.
    const long r = s / perRound;
    const long k = s % perRound;
    const long double first = roundArea(r);
    const long double target = first + (roundArea(r + 1) - first) * k / perRound;
    long low = 0;
    long high = panels;
    while (low < high) {
      const long middle = (low + high) / 2;
      if (area(std::min(n, middle * 8)) < target)
        low = middle + 1;
      else
        high = middle;
    }
    long bound = low * 8;
    if (low > 0 && target - area((low - 1) * 8) < area(std::min(n, bound)) - target)
      bound = (low - 1) * 8;
    // Two targets may snap to the same boundary; moving at least one panel on keeps every strip
    // non-empty, and the plan ends early once n is reached.
    bound = std::max(bound, bounds.back() + 8);
    if (bound >= n) break;
    bounds.push_back(bound);
  }
  bounds.push_back(n);
  std::vector<Strip> strips;
  for (std::size_t s = 0; s + 1 < bounds.size(); ++s)
    strips.push_back({bounds[s], bounds[s + 1], static_cast<int>(s % static_cast<std::size_t>(ranks))});
  return strips;
}

std::vector<long> stripCuts(long a, long b, long n, long block, long fine) {
  std::vector<long> cuts;
  for (long c = a; c < n; c += block) cuts.push_back(c);
  cuts.push_back(b);
  cuts.push_back(n);
  for (long c = a; c < a + block && c < n; c += fine) cuts.push_back(c);
  for (long c = b; c < b + block && c < n; c += fine) cuts.push_back(c);
  for (long c = n / 8 * 8; c > n - block && c > a; c -= fine) cuts.push_back(c);
  // The runs above overlap and are unordered. With a = 0, b = 512, n = 1000, block = 256 and fine
  // = 128 the result is 0, 128, 256, 512, 640, 768, 872, 1000.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

}  // namespace stripplan
