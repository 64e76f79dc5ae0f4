// The exponential of the RBF kernel rows: the lanes give exactly std::exp's
// bits over the kernel's whole range at every instruction-set level the
// machine has, and the start-up check keeps std::exp wherever they would not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "simd.h"

namespace {

uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
double doubleOf(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The levels above the portable one that this machine has.
std::vector<SimdLevel> vectorLevels() {
  std::vector<SimdLevel> result;
  for (int l = 1; l <= static_cast<int>(simdSupportedLevel()); ++l)
    result.push_back(static_cast<SimdLevel>(l));
  return result;
}

const char* nameOf(SimdLevel level) {
  return level == SimdLevel::Avx512 ? "AVX-512" : level == SimdLevel::Avx2 ? "AVX2" : "portable";
}

// Restores the best level, the lanes and the check's reference.
struct ExpGuard {
  ~ExpGuard() {
    setExpCheckReference(nullptr);
    setExpPath(ExpPath::Lanes);
    setSimdLevel(simdSupportedLevel());
  }
};

// Inputs per level of the long sweep: 10^8, fewer in the sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSweepInputs = 2000000;
#else
constexpr long kSweepInputs = 100000000;
#endif

class Sequence {
 public:
  explicit Sequence(uint64_t seed) : _state(seed) {}
  uint64_t next() {  // 53 random bits
    _state = _state * 6364136223846793005ULL + 1442695040888963407ULL;
    return _state >> 11;
  }
  double unit() { return static_cast<double>(next()) * 0x1p-53; }  // [0, 1)

 private:
  uint64_t _state;
};

// Fills x with the sweep's inputs of row `row`: rows take turns between
// uniform in value over [-746, 0], uniform in bit pattern over [-746, 0],
// the region of subnormal results, the region where results become 0 and
// the region near -512 where the near-underflow sequence begins; every row
// starts with the edge values.
void sweepRow(long row, Sequence& random, std::vector<double>& x) {
  static const double kEdges[] = {-0.0,
                                  -std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::min(),
                                  -0x1p-54,
                                  std::nextafter(-0x1p-54, 0.0),
                                  std::nextafter(-0x1p-54, -1.0),
                                  -512.0,
                                  std::nextafter(-512.0, 0.0),
                                  std::nextafter(-512.0, -1024.0),
                                  -708.3964185322641,
                                  -745.1332191019411,
                                  -745.1332191019412,
                                  -746.0};
  const uint64_t bits746 = bitsOf(746.0);
  std::size_t i = 0;
  for (double edge : kEdges) x[i++] = edge;
  for (; i < x.size(); ++i) {
    switch (row % 5) {
      case 0:
        x[i] = -746.0 * random.unit();
        break;
      case 1:
        x[i] = -doubleOf(random.next() % (bits746 + 1));
        break;
      case 2:
        x[i] = -708.4 - 37.0 * random.unit();
        break;
      case 3:
        x[i] = -744.0 - 2.0 * random.unit();
        break;
      default:
        x[i] = -500.0 - 24.0 * random.unit();
        break;
    }
  }
}

TEST(ExpLanes, GiveTheLibrarysBitsOverTheKernelsWholeRange) {
  ExpGuard guard;
  const std::vector<SimdLevel> levels = vectorLevels();
  if (levels.empty()) GTEST_SKIP() << "no vector level on this machine";
  for (SimdLevel level : levels) {
    setSimdLevel(level);
    ASSERT_EQ(expPath(), ExpPath::Lanes) << nameOf(level);
    Sequence random(12345);
    std::vector<double> x, values;
    long done = 0, mismatches = 0;
    for (long row = 0; done < kSweepInputs; ++row) {
      // Row lengths of every remainder modulo 8.
      x.resize(static_cast<std::size_t>(4093 + row % 8));
      sweepRow(row, random, x);
      values = x;
      expOfScaledRow(values.data(), static_cast<int>(values.size()), 1.0);
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double expected = std::exp(x[i]);
        if (bitsOf(values[i]) != bitsOf(expected) && ++mismatches <= 5)
          ADD_FAILURE() << nameOf(level) << ": exp(" << std::hexfloat << x[i] << ") gave "
                        << values[i] << ", std::exp " << expected;
      }
      done += static_cast<long>(x.size());
    }
    EXPECT_EQ(mismatches, 0) << nameOf(level) << " over " << done << " inputs";
  }
}

// As the kernel uses it: squared distances times -1/sigma^2, each product
// rounded before the exponential; also distances of 0 (exp(-0) = 1) and
// distances so large that the product is -infinity.
TEST(ExpLanes, GiveTheLibrarysBitsForScaledDistances) {
  ExpGuard guard;
  const double factors[] = {-1.0, -0.37, -1.0 / (0.1 * 0.1), -1e-300};
  for (SimdLevel level : vectorLevels()) {
    setSimdLevel(level);
    Sequence random(777);
    for (double factor : factors) {
      std::vector<double> distances(1003);
      for (std::size_t i = 0; i < distances.size(); ++i)
        distances[i] = i % 100 == 0 ? 0.0 : 800.0 / -factor * random.unit();
      distances[1] = std::numeric_limits<double>::max();
      std::vector<double> values = distances;
      expOfScaledRow(values.data(), static_cast<int>(values.size()), factor);
      for (std::size_t i = 0; i < distances.size(); ++i)
        ASSERT_EQ(bitsOf(values[i]), bitsOf(std::exp(distances[i] * factor)))
            << nameOf(level) << ": distance " << distances[i] << " factor " << factor;
    }
  }
}

// A reference equal to std::exp except one ulp above it in one region: the
// check finds the mismatch and std::exp is kept.
double gRegionLow, gRegionHigh;  // the region [low, high] perturbed
bool gMinusZeroOnly;
double perturbedExp(double x) {
  const double e = std::exp(x);
  const bool inRegion =
      gMinusZeroOnly ? bitsOf(x) == bitsOf(-0.0) : x >= gRegionLow && x <= gRegionHigh;
  return inRegion ? std::nextafter(e, std::numeric_limits<double>::infinity()) : e;
}

TEST(ExpStartupCheck, AMismatchInAnyRegionKeepsTheLibrarysExp) {
  ExpGuard guard;
  struct Region {
    const char* name;
    double low, high;
    bool minusZeroOnly;
  };
  const Region regions[] = {
      {"-0", 0.0, 0.0, true},
      {"|x| below 2^-54 (1 + x)", -0x1.fffffffffffffp-55, -0x0.0000000000001p-1022, false},
      {"the main sequence", -511.0, -1e-3, false},
      {"near underflow, normal results", -708.3, -512.0, false},
      {"subnormal results", -745.13, -708.4, false},
      {"results 0", -746.0, -745.14, false},
  };
  const std::vector<SimdLevel> levels = vectorLevels();
  if (levels.empty()) GTEST_SKIP() << "no vector level on this machine";
  for (SimdLevel level : levels) {
    setSimdLevel(level);
    for (const Region& region : regions) {
      gRegionLow = region.low;
      gRegionHigh = region.high;
      gMinusZeroOnly = region.minusZeroOnly;
      setExpCheckReference(&perturbedExp);
      EXPECT_EQ(expPath(), ExpPath::Library) << nameOf(level) << ", " << region.name;
      // The row then gives std::exp's bits (not the reference's).
      double values[3] = {region.low, region.high, -1.0};
      expOfScaledRow(values, 3, 1.0);
      EXPECT_EQ(bitsOf(values[0]), bitsOf(std::exp(region.low))) << region.name;
      EXPECT_EQ(bitsOf(values[1]), bitsOf(std::exp(region.high))) << region.name;
    }
    // The library's own exp as the reference again: the lanes come back.
    setExpCheckReference(nullptr);
    EXPECT_EQ(expPath(), ExpPath::Lanes) << nameOf(level);
  }
}

TEST(ExpStartupCheck, PathCanBeForced) {
  ExpGuard guard;
  setSimdLevel(SimdLevel::Portable);
  EXPECT_EQ(expPath(), ExpPath::Library);
  for (SimdLevel level : vectorLevels()) {
    setSimdLevel(level);
    setExpPath(ExpPath::Library);
    EXPECT_EQ(expPath(), ExpPath::Library) << nameOf(level);
    setExpPath(ExpPath::Lanes);
    EXPECT_EQ(expPath(), ExpPath::Lanes) << nameOf(level);
  }
}

// Run by the next test in a process of its own: the path chosen at each
// vector level, and the library's exp of an input where the library's
// variant without fused multiply-adds gives another result.
TEST(ExpStartupCheck, DISABLED_ReportPaths) {
  volatile double kScaleFusionInput = -0x1.1041c2d7c92cp+3;  // not folded at compile time
  std::printf("library %016llx\n",
              static_cast<unsigned long long>(bitsOf(std::exp(kScaleFusionInput))));
  for (SimdLevel level : vectorLevels()) {
    setSimdLevel(level);
    std::printf("%s %s\n", nameOf(level), expPath() == ExpPath::Lanes ? "lanes" : "library");
  }
  setSimdLevel(simdSupportedLevel());
}

// With the library told not to use FMA, its exp computes the same sequence
// without fused multiply-adds, and the check must keep std::exp.
TEST(ExpStartupCheck, TheLibrarysVariantWithoutFmaIsRejected) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const auto report = [&self](const std::string& tunables) {
    const std::string command = tunables + " '" + self +
                                "' --gtest_also_run_disabled_tests"
                                " --gtest_filter=ExpStartupCheck.DISABLED_ReportPaths 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
    return output;
  };
  const std::string plain = report("");
  const std::string withoutFma = report("GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA");
  const auto libraryLine = [](const std::string& output) {
    const std::size_t at = output.find("library ");
    return at == std::string::npos ? std::string() : output.substr(at, output.find('\n', at) - at);
  };
  ASSERT_FALSE(libraryLine(plain).empty()) << plain;
  if (libraryLine(plain) == libraryLine(withoutFma))
    GTEST_SKIP() << "the library computes the same without FMA here";
  for (SimdLevel level : vectorLevels()) {
    const std::string name = nameOf(level);
    EXPECT_NE(plain.find(name + " lanes\n"), std::string::npos) << plain;
    EXPECT_NE(withoutFma.find(name + " library\n"), std::string::npos) << withoutFma;
  }
}

}  // namespace
