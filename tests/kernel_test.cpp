// The three kernels and the kernel selection by kernel type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "linkernel.h"
#include "lssvm.h"
#include "polkernel.h"
#include "rbfkernel.h"

using namespace harness;

namespace {

// Comparing representations is stricter than ==: it tells 0.0 from -0.0 and shows a difference in
// the last bit. memcpy reads the bytes without breaking the aliasing rules.
std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// Points given point by point (points[i][z]), stored feature-major.
std::vector<double> featureMajor(const std::vector<std::vector<double>>& points) {
  // The points (1, 2) and (3, 4) become 1, 3, 2, 4, so feature z of point i lies at i + count * z.
  std::vector<double> m;
  const std::size_t d = points.empty() ? 0 : points[0].size();
  for (std::size_t z = 0; z < d; ++z)
    for (const auto& p : points) m.push_back(p[z]);
  return m;
}

// The generator is taken by reference, so a second call continues the sequence and gives other
// points. Callers seed it with a constant, which makes a failure repeatable.
std::vector<std::vector<double>> randomPoints(std::mt19937_64& rng, int count, int d) {
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  std::vector<std::vector<double>> points(static_cast<std::size_t>(count),
                                          std::vector<double>(static_cast<std::size_t>(d)));
  for (auto& p : points)
    for (double& x : p) x = value(rng);
  return points;
}

// The kernel values written out directly from the points, with the
// operations in the documented order.
double directDot(const std::vector<double>& a, const std::vector<double>& b) {
  // Features are added strictly in index order. Another order may round differently, and several
  // tests compare the result bit for bit.
  double sum = 0.0;
  for (std::size_t z = 0; z < a.size(); ++z) sum = sum + a[z] * b[z];
  return sum;
}
double directPol(int degree, const std::vector<double>& a, const std::vector<double>& b) {
  const double base = directDot(a, b) + 1.0;
  // The loop does not run for a degree of 0 or below, so the result stays 1 there.
  double result = 1.0;
  for (int i = 0; i < degree; ++i) result = result * base;
  return result;
}
double directRbf(double sigma, const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0.0;
  for (std::size_t z = 0; z < a.size(); ++z) {
    const double diff = a[z] - b[z];
    sum = sum + diff * diff;
  }
  // The factor is formed first and then multiplied. Dividing the sum by sigma squared could round
  // differently in the last bit and fail the comparisons that use this value.
  return std::exp(sum * (-1.0 / (sigma * sigma)));
}

TEST(Kernels, WithNoFeaturesLinearGivesZeroAndPolynomialAndRbfGiveOne) {
  // The values are nonzero so that a kernel reading any of them despite having no features would
  // miss the expected result.
  const double dummy[3] = {5.0, -7.0, 9.0};
  LinKernel lin(3, 3, 0, dummy, dummy);
  RBFKernel rbf(0.5, 3, 3, 0, dummy, dummy);
  for (int x1 = 0; x1 < 3; ++x1)
    for (int x2 = 0; x2 < 3; ++x2) {
      EXPECT_EQ(bits(lin.getKernel(x1, x2)), bits(0.0));
      EXPECT_EQ(bits(rbf.getKernel(x1, x2)), bits(1.0));
      // With an empty dot product the base is 0 + 1, and every power of 1 is 1. Degrees of 0 and
      // below give 1 without any multiplication.
      for (int degree : {-3, 0, 1, 2, 7}) {
        PolKernel pol(degree, 3, 3, 0, dummy, dummy);
        EXPECT_EQ(bits(pol.getKernel(x1, x2)), bits(1.0)) << degree;
      }
    }
}

TEST(Kernels, PolynomialDegreesGiveOneOrPowersOfDotPlusOne) {
  // dot((1.5, -2), (0.5, 0.25)) = 0.25, so the base is 1.25 and every power is exact.
  const std::vector<double> a = featureMajor({{1.5, -2.0}});
  const std::vector<double> b = featureMajor({{0.5, 0.25}});
  const struct {
    int degree;
    double value;
  } cases[] = {{-3, 1.0}, {0, 1.0}, {1, 1.25}, {2, 1.5625}, {3, 1.953125}};
  for (const auto& c : cases) {
    PolKernel pol(c.degree, 1, 1, 2, a.data(), b.data());
    EXPECT_EQ(pol.getKernel(0, 0), c.value) << c.degree;
  }
}

TEST(Kernels, PolynomialPowerIsRepeatedMultiplicationNotAPowerFunction) {
  std::mt19937_64 rng(11);
  const auto p1 = randomPoints(rng, 40, 3);
  const auto p2 = randomPoints(rng, 1, 3);
  const std::vector<double> m1 = featureMajor(p1);
  const std::vector<double> m2 = featureMajor(p2);
  PolKernel pol(9, 40, 1, 3, m1.data(), m2.data());
  int differFromPow = 0;
  for (int i = 0; i < 40; ++i) {
    const double expected = directPol(9, p1[static_cast<std::size_t>(i)], p2[0]);
    EXPECT_EQ(bits(pol.getKernel(i, 0)), bits(expected)) << i;
    // The base is the same on both sides, so a difference can come only from how the ninth power
    // is formed: step by step with a rounding each time, or by one library call.
    if (expected != std::pow(directDot(p1[static_cast<std::size_t>(i)], p2[0]) + 1.0, 9))
      ++differFromPow;
  }
  // The data tell the two computations apart.
  EXPECT_GT(differFromPow, 0);
}

TEST(Kernels, RbfValuesAtKnownDistances) {
  // sigma 2 and distance 2: exp(-4/4), the factor being -1/sigma^2.
  const std::vector<double> a = featureMajor({{0.5, 3.0}});
  const std::vector<double> b = featureMajor({{2.5, 3.0}});
  // Sigma enters only as its square, so both signs must give the same value.
  for (double sigma : {2.0, -2.0}) {
    RBFKernel rbf(sigma, 1, 1, 2, a.data(), b.data());
    // The second feature is 3 in both points and adds nothing. The sum is 4 and the factor -0.25,
    // so the exponent is exactly -1.
    EXPECT_EQ(bits(rbf.getKernel(0, 0)), bits(std::exp(-1.0))) << sigma;
  }
  // Far apart: the exponential underflows to 0, also when the distance overflows.
  const std::vector<double> far1 = featureMajor({{0.0}, {-1e200}});
  const std::vector<double> far2 = featureMajor({{100.0}, {1e200}});
  RBFKernel far(1.0, 2, 2, 1, far1.data(), far2.data());
  // The squared distance is 10000, and exp(-10000) is far below the smallest double.
  EXPECT_EQ(bits(far.getKernel(0, 0)), bits(0.0));
  // The difference is -2e200 and its square overflows to infinity, so the exponent is minus
  // infinity and the result 0, not NaN.
  EXPECT_EQ(bits(far.getKernel(1, 1)), bits(0.0));
}

TEST(Kernels, RbfOfIdenticalPointsIsExactlyOneAndNegativeSigmaEqualsItsMagnitude) {
  std::mt19937_64 rng(5);
  const auto points = randomPoints(rng, 9, 6);
  const std::vector<double> m = featureMajor(points);
  const std::vector<double> copy = m;  // another array holding the same points
  RBFKernel positive(0.7, 9, 9, 6, m.data(), copy.data());
  RBFKernel negative(-0.7, 9, 9, 6, m.data(), copy.data());
  for (int i = 0; i < 9; ++i) {
    // Equal coordinates give a sum of 0 and an exponent of zero, for which exp returns exactly 1.
    // The separate array means that the result must follow from the values, not from equal
    // addresses.
    EXPECT_EQ(bits(positive.getKernel(i, i)), bits(1.0)) << i;
    for (int j = 0; j < 9; ++j)
      EXPECT_EQ(bits(negative.getKernel(i, j)), bits(positive.getKernel(i, j))) << i << " " << j;
  }
}

TEST(Kernels, SetsOfDifferentSizesAreReadWithTheirOwnStrides) {
  // Three new points against five training points: feature z of new point i
  // at i + 3z, of training point g at g + 5z.
  const std::vector<std::vector<double>> p1 = {{1.0, 2.0}, {3.0, -1.0}, {0.5, 4.0}};
  // The two counts differ on purpose. With equal counts, swapped strides would go unnoticed.
  const std::vector<std::vector<double>> p2 = {
      {2.0, 0.0}, {-1.0, 1.0}, {0.0, 0.5}, {4.0, 2.0}, {1.0, -3.0}};
  const std::vector<double> m1 = featureMajor(p1);
  const std::vector<double> m2 = featureMajor(p2);
  LinKernel lin(3, 5, 2, m1.data(), m2.data());
  PolKernel pol(2, 3, 5, 2, m1.data(), m2.data());
  RBFKernel rbf(4.0, 3, 5, 2, m1.data(), m2.data());
  for (int i = 0; i < 3; ++i)
    for (int g = 0; g < 5; ++g) {
      const auto& a = p1[static_cast<std::size_t>(i)];
      const auto& b = p2[static_cast<std::size_t>(g)];
      // For i = 2 and g = 4 the points are (0.5, 4) and (1, -3). The dot product is 0.5 - 12 =
      // -11.5, and the degree 2 polynomial gives (-10.5) squared = 110.25.
      EXPECT_EQ(lin.getKernel(i, g), directDot(a, b)) << i << " " << g;
      EXPECT_EQ(pol.getKernel(i, g), directPol(2, a, b)) << i << " " << g;
      EXPECT_EQ(bits(rbf.getKernel(i, g)), bits(directRbf(4.0, a, b))) << i << " " << g;
    }
}

TEST(Kernels, EveryKernelIsSymmetricBitForBitOverOneSet) {
  std::mt19937_64 rng(7);
  const int n = 11;
  const int d = 7;
  const std::vector<double> m = featureMajor(randomPoints(rng, n, d));
  LinKernel lin(n, n, d, m.data(), m.data());
  PolKernel pol(3, n, n, d, m.data(), m.data());
  RBFKernel rbf(1.3, n, n, d, m.data(), m.data());
  // Exact symmetry can be expected because swapping the points changes no term: a * b equals b *
  // a, and a difference squares to the same value with either sign. The terms are also added in
  // the same feature order both ways.
  for (Kernel* k :
       {static_cast<Kernel*>(&lin), static_cast<Kernel*>(&pol), static_cast<Kernel*>(&rbf)})
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        EXPECT_EQ(bits(k->getKernel(i, j)), bits(k->getKernel(j, i))) << i << " " << j;
}

TEST(Kernels, ARowOfValuesEqualsSingleValuesBitForBitAndStaysInsideItsRange) {
  std::mt19937_64 rng(3);
  const int size2 = 1037;  // more than one block of columns
  // Ends are exclusive. The ranges cover the whole row, a start and an end inside it, columns 511
  // to 1024, a single column, and an empty range.
  const int ranges[][2] = {{0, size2}, {3, 1030}, {511, 1025}, {7, 8}, {100, 100}};
  for (int d : {1, 2, 13}) {
    const std::vector<double> newPoints = featureMajor(randomPoints(rng, 5, d));
    const std::vector<double> training = featureMajor(randomPoints(rng, size2, d));
    // An evaluation kernel (5 new points against the training points) and a
    // training kernel (the training points against themselves).
    const struct {
      int size1;
      const double* x1;
    } sets[] = {{5, newPoints.data()}, {size2, training.data()}};
    for (const auto& set : sets) {
      LinKernel lin(set.size1, size2, d, set.x1, training.data());
      PolKernel pol3(3, set.size1, size2, d, set.x1, training.data());
      PolKernel pol0(0, set.size1, size2, d, set.x1, training.data());
      PolKernel polNeg(-2, set.size1, size2, d, set.x1, training.data());
      RBFKernel rbf(1.7, set.size1, size2, d, set.x1, training.data());
      // The order gives the kind number in the failure message: 0 is linear, 1 to 3 are the
      // polynomials of degree 3, 0 and -2, and 4 is RBF.
      Kernel* kernels[] = {&lin, &pol3, &pol0, &polNeg, &rbf};
      for (int kind = 0; kind < 5; ++kind) {
        Kernel* k = kernels[kind];
        // Takes the first, the third and the last row: 0, 2 and 4 for the five new points, and 0,
        // 2 and 1036 for the training set.
        for (int x1 : {0, 2, set.size1 - 1}) {
          for (const auto& range : ranges) {
            const int count = range[1] - range[0];
            const double sentinel = -12345.5;
            // One guard element lies on each side of the values. For the empty range the vector
            // consists of the two guards alone, so any write at either place shows.
            std::vector<double> out(static_cast<std::size_t>(count) + 2, sentinel);
            // The row is written from its own start, not from its column number: for the range 3
            // to 1030, column 3 lands in out[1].
            k->getKernelRow(x1, range[0], range[1], out.data() + 1);
            EXPECT_EQ(out.front(), sentinel);
            EXPECT_EQ(out.back(), sentinel);
            for (int c = 0; c < count; ++c)
              ASSERT_EQ(bits(out[static_cast<std::size_t>(c) + 1]),
                        bits(k->getKernel(x1, range[0] + c)))
                  << "kernel " << kind << " d " << d << " x1 " << x1 << " x2 " << range[0] + c;
          }
        }
      }
    }
  }
}

TEST(KernelSelection, TheFirstCharacterChoosesAndOtherwiseTheDecimalValueIsTheDegree) {
  enum Kind { Rbf, Lin, Pol };
  const struct {
    const char* type;
    Kind kind;
    // Only the polynomial rows have their degree checked; the 0 in the other rows just fills the
    // field.
    int degree;
  } cases[] = {{"RBF", Rbf, 0},       {"Rbf", Rbf, 0}, {"R", Rbf, 0},   {"LIN", Lin, 0},
               {"L", Lin, 0},         {"3", Pol, 3},   {"2.5", Pol, 2}, {"rbf", Pol, 0},
               {"", Pol, 0},          {"-1", Pol, -1}, {" +4", Pol, 4}, {"lin", Pol, 0},
               {"4294967298", Pol, 2}};  // taken modulo 2^32
  // One point with the single feature 1: the dot product is 1, so a
  // polynomial kernel of degree k gives 2^k (1 for k <= 0).
  const double one[1] = {1.0};
  for (const auto& c : cases) {
    std::unique_ptr<Kernel> k = createKernel(c.type, 1.0, 1, 1, 1, one, one);
    // This stops the test on a null pointer, because the polynomial check below dereferences it.
    ASSERT_TRUE(k) << c.type;
    EXPECT_EQ(dynamic_cast<RBFKernel*>(k.get()) != nullptr, c.kind == Rbf) << c.type;
    EXPECT_EQ(dynamic_cast<LinKernel*>(k.get()) != nullptr, c.kind == Lin) << c.type;
    EXPECT_EQ(dynamic_cast<PolKernel*>(k.get()) != nullptr, c.kind == Pol) << c.type;
    if (c.kind == Pol) {
      EXPECT_EQ(polynomialDegree(c.type), c.degree) << c.type;
      // The type " +4" gives (1 * 1 + 1)^4 = 16. The type "rbf" matches neither letter and has no
      // digits, so its degree is 0 and the value 1.
      EXPECT_EQ(k->getKernel(0, 0), c.degree > 0 ? std::ldexp(1.0, c.degree) : 1.0) << c.type;
    }
  }
}

TEST(KernelSelection, ADegreeAbove10000IsRefusedByTheProgram) {
  TempDir tmp;
  // The three files are valid, which leaves the degree as the only reason to refuse. 10001 is the
  // first degree past the limit.
  writeFile(tmp.path("lssvm_cx.in"), samplesFile({{1.0}, {2.0}}));
  writeFile(tmp.path("lssvm_cy.in"), targetsFile({{1.0, -1.0}}));
  writeFile(tmp.path("lssvm_cpar.in"), paramsFile(1.0, 0, {1.0}, 1e-6, 1e-9, 10));
  const auto before = tmp.files();
  const RunResult r = run("train_classifier", {tmp.dir(), "10001"});
  EXPECT_EQ(r.err, "ERROR polynomial degree above 10000 : 10001 !\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  // Comparing names and contents shows that the program neither added nor changed a regular file
  // before it gave up.
  EXPECT_EQ(tmp.files(), before);
}

}  // namespace
