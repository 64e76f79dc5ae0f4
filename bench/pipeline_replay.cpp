// Replays one product of the MPI programs on paper: the ranks' strips and
// blocks as the programs plan them, each rank taking the first of its strips
// (in row order) whose next block has its sums, under costs given on the
// command line. Gives what a run on many machines would cost without them.
//
//   lssvm_pipeline_replay n K [m] [options]
//     --element S      seconds per matrix element on a rank (default 2.5e-9,
//                      a computed RBF value with d = 10)
//     --block S        seconds every block costs its rank (default 5e-6)
//     --latency S      seconds a block of sums takes to reach the next
//                      strip's rank, before its bytes (default 20e-6)
//     --bandwidth B    bytes per second of that link (default 1e9)
//     --stored         the blocks of the memory flag
//     --area-weight W  the rounds sized this much by area (1: strips of one
//                      area) instead of the programs' plan
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "mpi/stripplan.h"

namespace {

struct Costs {
  double element = 2.5e-9;
  double block = 5e-6;
  double latency = 20e-6;
  double bandwidth = 1e9;
};

// Elements of the stored triangle in rows a ... b - 1 and columns c0 ... c1 - 1.
// Column c >= a holds min(b, c + 1) - a of them.
double elements(long a, long b, long c0, long c1) {
  double total = 0.0;
  const long rising = std::min(c1, b - 1);  // columns c0 ... rising - 1 hold c + 1 - a
  if (rising > c0)
    total += (static_cast<double>(c0 + rising + 1) / 2.0 - static_cast<double>(a)) *
             static_cast<double>(rising - c0);
  const long full = std::max(c0, b - 1);  // columns full ... c1 - 1 hold b - a
  if (c1 > full) total += static_cast<double>(c1 - full) * static_cast<double>(b - a);
  return total;
}

struct ReplayStrip {
  long a = 0;
  long b = 0;
  int owner = 0;
  std::vector<long> cuts;
  std::vector<double> seconds;    // per block
  std::vector<int> needed;        // per block: the previous strip's blocks it needs
  std::vector<double> readyFrom;  // per block: when every sum it needs is there
  int next = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s n K [m] [--element S] [--block S] [--latency S] [--bandwidth B] "
                 "[--stored] [--area-weight W]\n",
                 argv[0]);
    return 1;
  }
  const long n = std::atol(argv[1]);
  const int ranks = std::atoi(argv[2]);
  int m = 1;
  int first = 3;
  if (argc > 3 && argv[3][0] != '-') {
    m = std::atoi(argv[3]);
    first = 4;
  }
  Costs costs;
  bool stored = false;
  long double areaWeight = stripplan::kRoundAreaWeight;
  for (int i = first; i < argc; ++i) {
    const std::string option = argv[i];
    const bool valued = i + 1 < argc;
    if (option == "--stored") {
      stored = true;
    } else if (option == "--element" && valued) {
      costs.element = std::atof(argv[++i]);
    } else if (option == "--block" && valued) {
      costs.block = std::atof(argv[++i]);
    } else if (option == "--latency" && valued) {
      costs.latency = std::atof(argv[++i]);
    } else if (option == "--bandwidth" && valued) {
      costs.bandwidth = std::atof(argv[++i]);
    } else if (option == "--area-weight" && valued) {
      areaWeight = std::strtold(argv[++i], nullptr);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 1;
    }
  }
  if (n < 1 || ranks < 1 || m < 1) {
    std::fprintf(stderr, "n, K and m must be positive\n");
    return 1;
  }
  const long block = stored ? stripplan::kStoredBlock : stripplan::kComputedBlock;
  const long fine = stored ? stripplan::kStoredFine : stripplan::kComputedFine;
  const std::vector<stripplan::Strip> plan = stripplan::planStrips(n, ranks, areaWeight);
  const std::size_t count = plan.size();
  std::vector<ReplayStrip> strips(count);
  std::vector<std::vector<int>> mine(static_cast<std::size_t>(ranks));
  for (std::size_t s = 0; s < count; ++s) {
    ReplayStrip& strip = strips[s];
    strip.a = plan[s].a;
    strip.b = plan[s].b;
    strip.owner = plan[s].owner;
    strip.cuts = stripplan::stripCuts(strip.a, strip.b, n, block, fine);
    const std::size_t blocks = strip.cuts.size() - 1;
    for (std::size_t k = 0; k < blocks; ++k)
      strip.seconds.push_back(
          elements(strip.a, strip.b, strip.cuts[k], strip.cuts[k + 1]) * costs.element +
          costs.block);
    strip.readyFrom.assign(blocks, std::numeric_limits<double>::infinity());
    if (s > 0) {
      // Block k needs the previous strip's blocks that start before its end.
      const std::vector<long>& before = strips[s - 1].cuts;
      for (std::size_t k = 0; k < blocks; ++k)
        strip.needed.push_back(static_cast<int>(
            std::lower_bound(before.begin(), before.end() - 1, strip.cuts[k + 1]) -
            before.begin()));
    }
    mine[static_cast<std::size_t>(strip.owner)].push_back(static_cast<int>(s));
  }
  // When block k of strip s can start: its sums there (infinity: not known yet).
  auto readyAt = [&](std::size_t s) {
    const ReplayStrip& strip = strips[s];
    if (s == 0) return 0.0;
    const int needed = strip.needed[static_cast<std::size_t>(strip.next)];
    if (needed == 0) return 0.0;
    return strips[s - 1].readyFrom[static_cast<std::size_t>(needed) - 1];
  };
  std::vector<double> clock(static_cast<std::size_t>(ranks), 0.0);
  std::vector<double> firstStart(static_cast<std::size_t>(ranks), -1.0);
  using Event = std::pair<double, int>;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  for (int r = 0; r < ranks; ++r) events.push({0.0, r});
  while (!events.empty()) {
    const double now = events.top().first;
    const int r = events.top().second;
    events.pop();
    const std::size_t rank = static_cast<std::size_t>(r);
    if (now < clock[rank]) continue;
    clock[rank] = now;
    int chosen = -1;
    double soonest = std::numeric_limits<double>::infinity();
    for (int s : mine[rank]) {
      const ReplayStrip& strip = strips[static_cast<std::size_t>(s)];
      if (strip.next >= static_cast<int>(strip.seconds.size())) continue;
      const double ready = readyAt(static_cast<std::size_t>(s));
      if (ready <= now) {
        chosen = s;
        break;
      }
      soonest = std::min(soonest, ready);
    }
    if (chosen < 0) {
      if (soonest < std::numeric_limits<double>::infinity()) events.push({soonest, r});
      continue;
    }
    ReplayStrip& strip = strips[static_cast<std::size_t>(chosen)];
    const std::size_t k = static_cast<std::size_t>(strip.next++);
    if (firstStart[rank] < 0.0) firstStart[rank] = now;
    const double done = now + strip.seconds[k];
    clock[rank] = done;
    events.push({done, r});
    if (strip.cuts[k] >= strip.b && static_cast<std::size_t>(chosen) + 1 < count) {
      const double bytes = 8.0 * m * static_cast<double>(strip.cuts[k + 1] - strip.cuts[k]);
      const double arrival = done + costs.latency + bytes / costs.bandwidth;
      strip.readyFrom[k] = k > 0 ? std::max(strip.readyFrom[k - 1], arrival) : arrival;
      const ReplayStrip& after = strips[static_cast<std::size_t>(chosen) + 1];
      const std::size_t owner = static_cast<std::size_t>(after.owner);
      events.push({std::max(strip.readyFrom[k], clock[owner]), after.owner});
    } else {
      strip.readyFrom[k] = k > 0 ? strip.readyFrom[k - 1] : done;
    }
  }
  // Figures.
  const double all = static_cast<double>(n) * static_cast<double>(n + 1) / 2.0;
  std::vector<double> share(static_cast<std::size_t>(ranks), 0.0);
  std::vector<double> sent(static_cast<std::size_t>(ranks), 0.0);
  double sentAll = 0.0;
  double ownSums = 0.0;
  for (std::size_t s = 0; s < count; ++s) {
    const ReplayStrip& strip = strips[s];
    share[static_cast<std::size_t>(strip.owner)] += elements(strip.a, strip.b, strip.a, n);
    if (s + 1 < count) {
      const double bytes = 8.0 * m * static_cast<double>(n - strip.b);
      sent[static_cast<std::size_t>(strip.owner)] += bytes;
      sentAll += bytes;
    }
    if (strip.owner != 0) ownSums += 8.0 * m * static_cast<double>(strip.b - strip.a);
  }
  const double largest = *std::max_element(share.begin(), share.end());
  const double wall = *std::max_element(clock.begin(), clock.end());
  const double perfect = all / ranks * costs.element;
  const double startUp = *std::max_element(firstStart.begin(), firstStart.end());
  std::printf("n %ld, K %d, m %d, %s, %zu strips\n", n, ranks, m,
              stored ? "stored values (memory flag)" : "computed values", count);
  std::printf("matrix elements per product, all ranks: %.3g\n", all);
  std::printf("per rank, the largest share: %.3g (%.3f of 1/K)\n", largest,
              largest / (all / ranks));
  std::printf("the perfect split: %.4g s\n", perfect);
  std::printf("one product, all ranks done: %.4g s\n", wall);
  std::printf("efficiency against the perfect split: %.3f\n", perfect / wall);
  std::printf("start-up delay, the last rank's first block: %.4g s (%.3f of the product)\n",
              startUp, startUp / wall);
  std::printf("P broadcast: %.4g bytes to every rank\n", 8.0 * m * static_cast<double>(n));
  std::printf("running sums passed on, per rank at most: %.4g bytes\n",
              *std::max_element(sent.begin(), sent.end()));
  std::printf("running sums passed on, all ranks: %.4g bytes\n", sentAll);
  std::printf("own rows' sums to rank 0, all ranks: %.4g bytes\n", ownSums);
  std::printf("with the memory flag, per rank at most: %.4g bytes of stored values\n",
              8.0 * largest);
  return 0;
}
