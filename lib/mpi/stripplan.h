// How a system's rows are shared out among the ranks for the product: the
// strips of rows each rank holds and the blocks of columns in which the
// running sums travel from strip to strip. No MPI here, so that the plan can
// also be replayed without ranks.
#ifndef LSSVM_MPI_STRIPPLAN_H
#define LSSVM_MPI_STRIPPLAN_H

#include <vector>

namespace stripplan {

// Columns per block of the pipeline. Computed rows are built eight at a
// time in a scratch that stays in the first cache levels, in blocks cut in
// halves where a strip waits for them (narrower ones would cost more in
// kernel calls and messages than the waits they save). Stored values cost
// little per element next to the message and the calls into MPI that every
// block costs, so their blocks are longer, and cut finer only in two (each
// finer block costs its own padding in the stored layout).
constexpr long kComputedBlock = 256;
constexpr long kComputedFine = kComputedBlock / 2;
constexpr long kStoredBlock = 1024;
constexpr long kStoredFine = kStoredBlock / 2;

struct Strip {
  long a = 0;  // rows a ... b - 1
  long b = 0;
  int owner = 0;
};

// The rows of the order-n matrix cut into strips of consecutive rows, each
// starting on a multiple of eight, dealt out to the ranks in turn (strip s
// to rank s mod K). A strip can start only when the strip before it has done
// the first block it passes on, and it then goes at the pace of the sums it
// receives: with one strip per rank the later ranks would wait for the
// earlier ones half the time. With several strips per rank, a rank whose
// next block of one strip is not ready works on another.
//
// The strips come in rounds of K consecutive strips, one for each rank, the
// K strips of a round all of the same area (elements of the triangle), so
// each rank computes, or stores, about 1/K of it. A strip crosses the
// columns at a pace set by its number of rows, and it cannot pass the strip
// before it: were all strips of one area, those at the bottom would be far
// taller than the ones above them (the last one twice as tall as the one
// before it), fall behind, and leave the end of every product to the rank
// of the last strip while the others wait. The rounds are therefore sized
// between equal area and equal rows (three tenths by area, seven tenths by
// rows), which keeps neighbouring strips of similar height.
constexpr long kStripsPerRank = 6;
constexpr long double kRoundAreaWeight = 0.3L;
// areaWeight: the share of area in the rounds' sizes (1: strips all of one
// area), for comparing plans.
std::vector<Strip> planStrips(long n, int ranks, long double areaWeight = kRoundAreaWeight);

// The blocks of the strip of rows a ... b - 1: every `block` columns from a,
// a cut at b where its sums start to go on, and finer blocks where a strip
// waits: the first ones it passes on (the next strip starts when they
// arrive), the first ones it receives, and the last ones (each strip ends
// with the last block its predecessor passes on).
std::vector<long> stripCuts(long a, long b, long n, long block, long fine);

}  // namespace stripplan

#endif
