// Loading the samples, targets and parameter files, observed through the
// programs: what is read, and every refusal of a bad file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The classifier and estimator programs read the same three layouts under different names, so one
// set of cases can serve both. The members follow the loading order: samples, targets, parameters.
struct FileSet {
  const char* samples;
  const char* targets;
  const char* params;
};
const FileSet kClassifierFiles = {"lssvm_cx.in", "lssvm_cy.in", "lssvm_cpar.in"};
const FileSet kEstimatorFiles = {"lssvm_ax.in", "lssvm_ay.in", "lssvm_apar.in"};

// Existing files are replaced, so a test can write a valid set first and then spoil one file of
// it.
void writeTraining(const TempDir& tmp, const FileSet& set, const std::string& samples,
                   const std::string& targets, const std::string& params) {
  writeFile(tmp.path(set.samples), samples);
  writeFile(tmp.path(set.targets), targets);
  writeFile(tmp.path(set.params), params);
}

// Two training points (1, 2) and (3, 4), one output column.
const std::string kSamples = samplesFile({{1.0, 2.0}, {3.0, 4.0}});
// One column with a value for each of the two points: 4 + 2 * 8 = 20 bytes.
const std::string kTargets = targetsFile({{1.0, -1.0}});
// With flag 0 a single gamma serves all points and the file has exactly 40 bytes. The truncation
// cases below cut this string at 11 and 39 bytes, so a change of its fields moves those limits.
const std::string kParams = paramsFile(1.0, 0, {1.0}, 1e-6, 1e-9, 10);

// An estimator evaluation of the point (1, 1) with b = 0.5 and alfa = (1, 0.25):
// with the linear kernel 1 * 3 + 0.25 * 7 + 0.5 = 5.25.
void writeEvaluation(const TempDir& tmp) {
  // The bias comes first and then one alfa for each training point, which makes 8 * (2 + 1) = 24
  // bytes for a single column.
  writeFile(tmp.path("lssvm_ta.out"), Bytes().f64s({0.5, 1.0, 0.25}).str());
  writeFile(tmp.path("lssvm_app.in"), pointsFile({{1.0, 1.0}}));
}

TEST(Loading, ATrailingPartialRecordIsIgnored) {
  TempDir tmp;
  // Two whole records of d = 2 values and 12 more bytes that would not be finite.
  const std::string samples = Bytes().raw(kSamples).f64(kNaN).raw(std::string(4, '\xff')).str();
  // The extra 12 bytes are less than the 16 of a record. If they counted as a third point, the
  // targets file with its two values would be too short, and if they were checked, the NaN would
  // be refused.
  writeTraining(tmp, kEstimatorFiles, samples, kTargets, kParams);
  writeEvaluation(tmp);
  const RunResult r = run("estimate_points", {tmp.dir(), "LIN"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The output starts with the number of columns as an int32, followed by the estimates.
  EXPECT_EQ(readFile(tmp.path("lssvm_app.out")), Bytes().i32(1).f64(5.25).str());
}

TEST(Loading, SamplesWithoutAWholeRecordHoldNoPointsAndTrainingIsRefused) {
  // In the last case one record would take 16,000,000,000 bytes, more than 32 bits can hold, so
  // the count must come out as 0 without a wrapped record size.
  const std::string cases[] = {
      Bytes().i32(2).str(),                                      // header only
      Bytes().i32(2).f64(1.0).raw("1234567").str(),              // 15 bytes, less than one record
      Bytes().i32(2000000000).raw(std::string(100, 'x')).str(),  // a huge dimension, small file
  };
  for (const std::string& samples : cases) {
    TempDir tmp;
    writeTraining(tmp, kClassifierFiles, samples, targetsFile({{}}),
                  paramsFile(1.0, 1, {}, 1e-6, 1e-9, 10));  // flag 1: no gamma for no points
    const auto before = tmp.files();
    const RunResult r = run("train_classifier", {tmp.dir(), "LIN"});
    // The banner is already out at this point, unlike with the refusals of a bad file: the point
    // count is checked only after all three files have loaded.
    EXPECT_EQ(r.out, banner(true));
    EXPECT_EQ(r.err, "ERROR no training points : " + tmp.path("lssvm_cx.in") + " !\n");
    EXPECT_EQ(r.status, 1);
    // Even after the banner the directory must be unchanged, so the check comes before any output
    // file is created.
    EXPECT_EQ(tmp.files(), before);
  }
}

TEST(Loading, WithNoTrainingPointsEvaluationGivesTheBiasTerms) {
  TempDir tmp;
  // Without points each column is empty, and the targets file is just its header. The flag in
  // these parameters is 0, so one gamma is still present and read.
  writeTraining(tmp, kEstimatorFiles, Bytes().i32(2).str(), targetsFile({{}, {}}), kParams);
  writeFile(tmp.path("lssvm_ta.out"), Bytes().f64s({0.75, -2.5}).str());  // 8 * m * (0 + 1)
  writeFile(tmp.path("lssvm_app.in"), pointsFile({{1.0, 1.0}, {2.0, 3.0}}));
  const RunResult r = run("estimate_points", {tmp.dir(), "RBF"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The estimates are stored column by column: both points get 0.75 from the first column, then
  // both get -2.5 from the second.
  EXPECT_EQ(readFile(tmp.path("lssvm_app.out")),
            Bytes().i32(2).f64s({0.75, 0.75, -2.5, -2.5}).str());
}

TEST(Loading, TheWeightingFlagDecidesHowManyGammasPrecedeTheTolerances) {
  // Four points with targets of norm 2: the progress table header shows the
  // iteration limit 2, deltaStop 0.125 and eps * 2 = 0.5 for both systems.
  const std::string samples = samplesFile({{1.0}, {2.0}, {-1.0}, {0.5}});
  const std::string targets = targetsFile({{1.0, 1.0, -1.0, -1.0}});
  // The two tolerances are eps times the norm of a right-hand side. The norm of (1, 1, -1, -1) is
  // sqrt(4) = 2, and 0.25 * 2 = 0.5.
  const std::string header =
      "   (2)" + std::string(41, ' ') + "(0.125)" + std::string(11, ' ') + "(0.5/0.5)\n";
  // These bytes go after the last field. If the loader read them as values it would refuse them as
  // not finite, so a clean run shows that it stops at the right place.
  const std::string nanBytes = Bytes().f64(kNaN).f64(kNaN).str();
  const struct {
    // Only the value 1 means one gamma per point. The flags 2 and -1 behave like 0 and are
    // followed by a single gamma.
    std::int32_t flag;
    std::vector<double> gammas;
    std::string trailing;
  } cases[] = {
      {0, {2.0}, ""},
      {2, {2.0}, nanBytes},
      {-1, {2.0}, ""},
      {1, {2.0, 4.0, 0.5, 1.0}, ""},  // eps at 12 + 8 * 4
      {1, {2.0, 4.0, 0.5, 1.0}, nanBytes},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string params = paramsFile(1.0, c.flag, c.gammas, 0.25, 0.125, 2) + c.trailing;
    // Checks the test's own data: 32 + 8 = 40 bytes with one gamma and 32 + 32 = 64 with four. A
    // wrong length here would make the program's answer meaningless.
    ASSERT_EQ(params.size(), 32 + 8 * c.gammas.size() + c.trailing.size());
    // Bytes after the last field of the targets file are not read either.
    writeTraining(tmp, kClassifierFiles, samples, targets + nanBytes, params);
    const RunResult r = run("train_classifier", {tmp.dir(), "LIN"});
    EXPECT_EQ(r.err, "") << c.flag;
    EXPECT_EQ(r.status, 0) << c.flag;
    // If the number of gammas were misjudged, the tolerances and the iteration limit would be
    // taken from the wrong offsets and the header would show other numbers.
    EXPECT_NE(r.out.find(header), std::string::npos) << c.flag << "\n" << r.out;
    // One column holds a bias and four alfas, 40 bytes in all.
    EXPECT_EQ(readFile(tmp.path("lssvm_tc.out")).size(), 8u * 1 * (4 + 1)) << c.flag;
  }
}

TEST(Loading, TargetsWithNoOutputColumnsTrainAnEmptyClassifier) {
  TempDir tmp;
  // With a column count of 0 nothing after the header belongs to the targets, so the NaN must not
  // be noticed.
  writeTraining(tmp, kClassifierFiles, kSamples, Bytes().i32(0).f64(kNaN).str(), kParams);
  const RunResult r = run("train_classifier", {tmp.dir(), "LIN"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, banner(true));
  EXPECT_EQ(r.status, 0);
  // readFile also returns an empty string for a missing file, so the existence of the file needs
  // its own check.
  EXPECT_TRUE(fileExists(tmp.path("lssvm_tc.out")));
  EXPECT_EQ(readFile(tmp.path("lssvm_tc.out")), "");
}

TEST(Loading, ValuesAtTheEdgeOfTheChecksAreAccepted) {
  // sqrt(DBL_MIN) is about 1.49e-154: sigma 1.5e-154 still has a normal square.
  const struct {
    const char* kernel;
    std::string params;
    // The estimate does not depend on gamma, which matters only in training, so the three gamma
    // cases expect the same 5.25. They show that the limit applies to the magnitude: -DBL_MIN
    // passes like DBL_MIN.
    double estimate;
  } cases[] = {
      {"LIN", paramsFile(0.0, 0, {1.0}, 1e-6, 1e-9, 10), 5.25},
      {"LIN", paramsFile(1e-160, 0, {1.0}, 1e-6, 1e-9, 10), 5.25},
      {"2", paramsFile(0.0, 0, {1.0}, 1e-6, 1e-9, 10), 32.5},        // 16 + 0.25 * 64 + 0.5
      {"RBF", paramsFile(1.5e-154, 0, {1.0}, 1e-6, 1e-9, 10), 0.5},  // both values underflow
      {"LIN", paramsFile(1.0, 0, {DBL_MIN}, 1e-6, 1e-9, 10), 5.25},
      {"LIN", paramsFile(1.0, 0, {-DBL_MIN}, 1e-6, 1e-9, 10), 5.25},
      {"LIN", paramsFile(1.0, 1, {-2.0, DBL_MIN}, 1e-6, 1e-9, 10), 5.25},
  };
  // The RBF row has a sigma squared of 2.25e-308, just above DBL_MIN at about 2.225e-308. The
  // squared distances are 1 and 13, and with a factor near -4.4e307 both exponentials become 0,
  // which leaves the bias 0.5. The sigma of 0 passes in the other rows because only the RBF kernel
  // needs it.
  for (const auto& c : cases) {
    TempDir tmp;
    writeTraining(tmp, kEstimatorFiles, kSamples, kTargets, c.params);
    writeEvaluation(tmp);
    const RunResult r = run("estimate_points", {tmp.dir(), c.kernel});
    EXPECT_EQ(r.err, "") << c.kernel;
    EXPECT_EQ(r.status, 0) << c.kernel;
    EXPECT_EQ(readFile(tmp.path("lssvm_app.out")), Bytes().i32(1).f64(c.estimate).str())
        << c.kernel;
  }
}

TEST(Loading, EveryBadFileIsRefusedWithItsMessageBeforeAnythingIsPrintedOrWritten) {
  enum { Samples, Targets, Params };
  const std::string nanSamples = samplesFile({{1.0, kNaN}, {3.0, 4.0}});
  // Several cases stop just short of a needed length. Parameters need 12 bytes to reach the flag,
  // 40 in total with one gamma and 48 with two, so they are cut at 11, 39 and 47. The targets file
  // with two columns needs 36 bytes and gets 4 + 24 + 7 = 35.
  const struct {
    // Indexes the names array in the loop below, so the enumerators must keep the order samples,
    // targets, parameters.
    int file;
    std::string bytes;  // empty with directory: a directory takes the file's place
    bool directory;
    // The kernel matters for the sigma cases, since only RBF types are refused for it. A sigma of
    // -1.4e-154 has the square 1.96e-308, which is below DBL_MIN and therefore too small.
    const char* kernel;
    const char* what;  // nullptr: the message for a file that cannot be opened
  } cases[] = {
      {Samples, Bytes().i32(0).f64s({1, 2, 3, 4}).str(), false, "LIN", "dimension below 1"},
      {Samples, Bytes().i32(-3).f64s({1, 2, 3, 4}).str(), false, "LIN", "dimension below 1"},
      {Samples, "", false, "LIN", "file too short"},
      {Samples, std::string("\x02\x00\x00", 3), false, "LIN", "file too short"},
      {Samples, nanSamples, false, "LIN", "value not finite"},
      {Samples, samplesFile({{1.0, 2.0}, {3.0, kInf}}), false, "LIN", "value not finite"},
      {Samples, "", true, "LIN", nullptr},
      {Targets, Bytes().i32(-1).f64s({1, -1}).str(), false, "LIN", "negative number of outputs"},
      {Targets, std::string("\x01\x00", 2), false, "LIN", "file too short"},
      {Targets, Bytes().i32(1).f64(1.0).str(), false, "LIN", "file too short"},
      {Targets, Bytes().i32(2).f64s({1, -1, 1}).raw("1234567").str(), false, "LIN",
       "file too short"},
      {Targets, targetsFile({{1.0, kNaN}}), false, "LIN", "value not finite"},
      {Targets, targetsFile({{1.0, -1.0}, {-kInf, 1.0}}), false, "LIN", "value not finite"},
      {Targets, "", true, "LIN", nullptr},
      {Params, kParams.substr(0, 11), false, "LIN", "file too short"},
      {Params, kParams.substr(0, 39), false, "LIN", "file too short"},
      {Params, paramsFile(1.0, 1, {1.0}, 1e-6, 1e-9, 10), false, "LIN", "file too short"},
      {Params, paramsFile(1.0, 1, {1.0, 1.0}, 1e-6, 1e-9, 10).substr(0, 47), false, "LIN",
       "file too short"},
      {Params, paramsFile(0.0, 0, {1.0}, 1e-6, 1e-9, 10), false, "RBF",
       "sigma too small for the RBF kernel"},
      {Params, paramsFile(1e-160, 0, {1.0}, 1e-6, 1e-9, 10), false, "Rbf",
       "sigma too small for the RBF kernel"},
      {Params, paramsFile(-1.4e-154, 0, {1.0}, 1e-6, 1e-9, 10), false, "R",
       "sigma too small for the RBF kernel"},
      {Params, paramsFile(1.0, 0, {0.0}, 1e-6, 1e-9, 10), false, "LIN", "gamma too small"},
      {Params, paramsFile(1.0, 0, {-0.0}, 1e-6, 1e-9, 10), false, "LIN", "gamma too small"},
      {Params, paramsFile(1.0, 0, {DBL_MIN / 2}, 1e-6, 1e-9, 10), false, "LIN", "gamma too small"},
      {Params, paramsFile(1.0, 1, {1.0, 0.0}, 1e-6, 1e-9, 10), false, "LIN", "gamma too small"},
      {Params, paramsFile(kNaN, 0, {1.0}, 1e-6, 1e-9, 10), false, "LIN", "value not finite"},
      {Params, paramsFile(1.0, 0, {kInf}, 1e-6, 1e-9, 10), false, "LIN", "value not finite"},
      {Params, paramsFile(1.0, 1, {1.0, -kInf}, 1e-6, 1e-9, 10), false, "LIN", "value not finite"},
      {Params, paramsFile(1.0, 0, {1.0}, kNaN, 1e-9, 10), false, "LIN", "value not finite"},
      {Params, paramsFile(1.0, 1, {1.0, 1.0}, kNaN, 1e-9, 10), false, "LIN", "value not finite"},
      {Params, paramsFile(1.0, 0, {1.0}, 1e-6, kInf, 10), false, "LIN", "value not finite"},
      {Params, "", true, "LIN", nullptr},
  };
  const struct {
    const char* program;
    FileSet files;
  } programs[] = {{"train_classifier", kClassifierFiles}, {"estimate_points", kEstimatorFiles}};
  // The cases have no names, so their position identifies them in a failure message.
  int index = 0;
  for (const auto& c : cases) {
    for (const auto& p : programs) {
      TempDir tmp;
      // A complete valid set is written first and one file is then replaced, so the expected
      // message can only come from that file.
      writeTraining(tmp, p.files, kSamples, kTargets, kParams);
      const char* names[] = {p.files.samples, p.files.targets, p.files.params};
      const std::string path = tmp.path(names[c.file]);
      if (c.directory) {
        // mkdir fails while the name is taken, so the regular file has to go first.
        unlink(path.c_str());
        mkdir(path.c_str(), 0755);
      } else {
        writeFile(path, c.bytes);
      }
      // The snapshot is taken after the file has been spoiled. It skips directories, so for a
      // directory case it holds the two remaining input files.
      const auto before = tmp.files();
      const RunResult r = run(p.program, {tmp.dir(), c.kernel});
      const std::string expected = c.what == nullptr
                                       ? "ERROR opening input file " + path + " !\n"
                                       : "ERROR " + std::string(c.what) + " : " + path + " !\n";
      EXPECT_EQ(r.err, expected) << "case " << index << " " << p.program;
      // The banner is missing too: loading and its checks come before the first line of normal
      // output.
      EXPECT_EQ(r.out, "") << "case " << index << " " << p.program;
      EXPECT_EQ(r.status, 1) << "case " << index << " " << p.program;
      EXPECT_EQ(tmp.files(), before) << "case " << index << " " << p.program;
    }
    ++index;
  }
}

TEST(Loading, OfSeveralRefusalsEveryProgramReportsTheFirstInLoadingOrder) {
  // Each case spoils two or more things; the expected message is the one for
  // what the program meets first: samples, targets, parameters (sigma, each
  // gamma, eps, deltaStop), the kernel type, then at training the point and
  // column counts and the restart files (length before count), or at
  // evaluation the coefficient file before the points file.
  enum Applies { All, Training, Resuming, Evaluation };
  // The first five enumerators index blamedNames below and must stay in the same order. Kernel
  // comes last because its message quotes the kernel argument instead of a path.
  enum Blamed { SamplesFile, TargetsFile, ParamsFile, RestartFile, CoefficientFile, Kernel };
  // Holds the names that differ between the classifier and estimator programs, so each case can be
  // written once and run for both.
  struct Kind {
    FileSet files;
    const char* restart;
    const char* coefficients;
    const char* points;
  };
  const Kind classifier = {kClassifierFiles, "cl_tmp0", "lssvm_tc.out", "lssvm_cl.in"};
  const Kind estimator = {kEstimatorFiles, "app_tmp", "lssvm_ta.out", "lssvm_app.in"};
  // The two flags select the cases for a program. Those marked as resuming also read a restart
  // file, and those not marked as training evaluate points from a coefficient file.
  const struct {
    const char* program;
    const Kind* kind;
    bool training;
    bool resuming;
  } programs[] = {
      {"train_classifier", &classifier, true, false},
      {"train_classifier_more", &classifier, true, true},
      {"train_classifier_from_guess", &classifier, true, true},
      {"classify_points", &classifier, false, false},
      {"train_estimator", &estimator, true, false},
      {"train_estimator_more", &estimator, true, true},
      {"train_estimator_from_guess", &estimator, true, true},
      {"estimate_points", &estimator, false, false},
  };
  const std::string twoPoints = samplesFile({{1.0, 2.0}, {3.0, 4.0}});
  const struct {
    const char* name;
    // A case marked All runs for all eight programs, Training for six, Resuming for four and
    // Evaluation for two.
    Applies applies;
    // Leaving a file out is itself one of the faults: a program that reached the missing file
    // first would report that it cannot be opened instead of the expected refusal.
    std::string samples, targets, params;  // empty: not written
    const char* kernel;
    std::string restart, coefficients, points;  // empty: not written
    Blamed blamed;
    const char* what;  // the refusal, or nullptr for an input file that cannot be opened
    // Set for the refusals that come only after loading has succeeded, when a training program has
    // already printed its banner: no training points, and a bad restart file.
    bool afterBanner;
  } cases[] = {
      {"bad samples, bad targets, no parameter file", All, Bytes().i32(0).f64s({1, 2}).str(),
       Bytes().i32(-1).str(), "", "RBF", "", "", "", SamplesFile, "dimension below 1", false},
      {"short targets, sigma 0 and eps NaN", All, twoPoints, Bytes().i32(1).f64(1.0).str(),
       paramsFile(0.0, 0, {1.0}, kNaN, 1e-9, 10), "RBF", "", "", "", TargetsFile, "file too short",
       false},
      {"sigma 0 and gamma 0 with RBF", All, twoPoints, kTargets,
       paramsFile(0.0, 0, {0.0}, 1e-6, 1e-9, 10), "RBF", "", "", "", ParamsFile,
       "sigma too small for the RBF kernel", false},
      {"sigma 0 and one of two gammas 0 with RBF", All, twoPoints, kTargets,
       paramsFile(0.0, 1, {1.0, 0.0}, 1e-6, 1e-9, 10), "R", "", "", "", ParamsFile,
       "sigma too small for the RBF kernel", false},
      {"sigma NaN and gamma 0", All, twoPoints, kTargets,
       paramsFile(kNaN, 0, {0.0}, 1e-6, 1e-9, 10), "LIN", "", "", "", ParamsFile,
       "value not finite", false},
      {"first gamma 0, second infinite", All, twoPoints, kTargets,
       paramsFile(1.0, 1, {0.0, kInf}, 1e-6, 1e-9, 10), "LIN", "", "", "", ParamsFile,
       "gamma too small", false},
      {"first gamma infinite, second 0", All, twoPoints, kTargets,
       paramsFile(1.0, 1, {kInf, 0.0}, 1e-6, 1e-9, 10), "LIN", "", "", "", ParamsFile,
       "value not finite", false},
      {"gamma 0 and eps NaN", All, twoPoints, kTargets, paramsFile(1.0, 0, {0.0}, kNaN, 1e-9, 10),
       "LIN", "", "", "", ParamsFile, "gamma too small", false},
      {"deltaStop infinite and degree 20000", All, twoPoints, kTargets,
       paramsFile(1.0, 0, {1.0}, 1e-6, kInf, 10), "20000", "", "", "", ParamsFile,
       "value not finite", false},
      {"no points and gamma 0", All, Bytes().i32(2).str(), targetsFile({{}}),
       paramsFile(1.0, 0, {0.0}, 1e-6, 1e-9, 10), "LIN", "", "", "", ParamsFile, "gamma too small",
       false},
      {"no points and degree 20000", All, Bytes().i32(2).str(), targetsFile({{}}),
       paramsFile(1.0, 1, {}, 1e-6, 1e-9, 10), "20000", "", "", "", Kernel,
       "polynomial degree above 10000", false},
      {"no points, no columns, no restart file", Training, Bytes().i32(2).str(),
       Bytes().i32(0).str(), kParams, "LIN", "", "", "", SamplesFile, "no training points", true},
      {"restart file of the wrong length with a NaN count", Resuming, twoPoints, kTargets, kParams,
       "LIN", Bytes().f64(kNaN).str(), "", "", RestartFile, "wrong length for this training set",
       true},
      {"coefficient file of the wrong length and no points file", Evaluation, twoPoints, kTargets,
       kParams, "LIN", "", Bytes().f64s({0.5, 1.0}).str(), "", CoefficientFile,
       "wrong length for this training set", false},
      {"coefficient and points files both with a NaN", Evaluation, twoPoints, kTargets, kParams,
       "LIN", "", Bytes().f64s({kNaN, 1.0, 1.0}).str(), pointsFile({{kNaN, 1.0}}), CoefficientFile,
       "value not finite", false},
  };
  // One case worked through: a coefficient file of two values has 16 bytes where two points and
  // one column need 24. The points file is missing as well, so the length message shows that the
  // coefficients are checked first.
  for (const auto& c : cases) {
    for (const auto& p : programs) {
      const bool applies = c.applies == All || (c.applies == Training && p.training) ||
                           (c.applies == Resuming && p.resuming) ||
                           (c.applies == Evaluation && !p.training);
      if (!applies) continue;
      const Kind& kind = *p.kind;
      TempDir tmp;
      // Pairs each name with a pointer to the case's contents, which avoids copying the strings.
      // The case outlives this array.
      const std::pair<const char*, const std::string*> inputs[] = {
          {kind.files.samples, &c.samples},     {kind.files.targets, &c.targets},
          {kind.files.params, &c.params},       {kind.restart, &c.restart},
          {kind.coefficients, &c.coefficients}, {kind.points, &c.points}};
      for (const auto& [name, bytes] : inputs)
        if (!bytes->empty()) writeFile(tmp.path(name), *bytes);
      const auto before = tmp.files();
      const RunResult r = run(p.program, {tmp.dir(), c.kernel});
      // The order follows the Blamed enumerators. The null entry fills the place of Kernel and is
      // never used as a name, because the choice below handles that value first.
      const char* blamedNames[] = {kind.files.samples, kind.files.targets, kind.files.params,
                                   kind.restart,       kind.coefficients,  nullptr};
      const std::string blamed =
          c.blamed == Kernel ? std::string(c.kernel) : tmp.path(blamedNames[c.blamed]);
      const std::string expected = c.what == nullptr
                                       ? "ERROR opening input file " + blamed + " !\n"
                                       : "ERROR " + std::string(c.what) + " : " + blamed + " !\n";
      EXPECT_EQ(r.err, expected) << c.name << ": " << p.program;
      // The kind also selects the banner's wording: classifier programs must print the classifier
      // title and the others the approximator title.
      EXPECT_EQ(r.out, c.afterBanner ? banner(p.kind == &classifier) : "")
          << c.name << ": " << p.program;
      EXPECT_EQ(r.status, 1) << c.name << ": " << p.program;
      // This also holds for the refusals after the banner, so no log or coefficient file may have
      // been created by then.
      EXPECT_EQ(tmp.files(), before) << c.name << ": " << p.program;
    }
  }
}

TEST(Loading, MoreThan2To31Minus2PointsAreRefused) {
  // A sparse samples file of 2^31 - 1 records of one value: nothing is allocated.
  TempDir tmp;
  const std::string samples = tmp.path("lssvm_cx.in");
  writeFile(samples, Bytes().i32(1).str());
  // truncate extends the file to 17,179,869,180 bytes without writing data, which takes almost no
  // disk space where the file system supports holes. The 64-bit literal is needed because neither
  // the shift nor the product fits in 32 bits.
  ASSERT_EQ(truncate(samples.c_str(), 4 + 8 * ((std::int64_t{1} << 31) - 1)), 0);
  // One target value is far too few for this many points. The program must refuse the count before
  // it comes to the targets, or the message would name the other file.
  writeFile(tmp.path("lssvm_cy.in"), targetsFile({{1.0}}));
  writeFile(tmp.path("lssvm_cpar.in"), kParams);
  const RunResult r = run("train_classifier", {tmp.dir(), "LIN"});
  EXPECT_EQ(r.err, "ERROR too many points : " + samples + " !\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  // The test looks for one file by name instead of taking a snapshot with files(), which would
  // read the whole 16 GiB samples file into memory.
  EXPECT_FALSE(fileExists(tmp.path("log_c.tmp")));
  unlink(samples.c_str());
}

TEST(Loading, Exactly2To31Minus2PointsPassTheCountCheck) {
  // A sparse samples file of 2^31 - 2 records of one value is accepted; the
  // program then asks for 16 GiB for the samples, which a 1 GiB memory limit
  // refuses at once, before anything is read.
  TempDir tmp;
  const std::string samples = tmp.path("lssvm_cx.in");
  writeFile(samples, Bytes().i32(1).str());
  // One record fewer than in the test above, 17,179,869,172 bytes, which is the largest count that
  // may pass.
  ASSERT_EQ(truncate(samples.c_str(), 4 + 8 * ((std::int64_t{1} << 31) - 2)), 0);
  writeFile(tmp.path("lssvm_cy.in"), targetsFile({{1.0}}));
  writeFile(tmp.path("lssvm_cpar.in"), kParams);
  RunOptions limited;
  // 1024 MiB leaves ample room for the program itself but is far below the 16 GiB request, so the
  // allocation fails whatever memory the machine has.
  limited.memoryLimitMiB = 1024;
  const RunResult r = run("train_classifier", {tmp.dir(), "LIN"}, limited);
  // The sanitizer may add a warning of its own, so the line is looked for.
  EXPECT_NE(r.err.find("ERROR not enough memory for the training samples !\n"), std::string::npos)
      << r.err;
  // Shows that the run ended at the allocation and that the count check did not object.
  EXPECT_EQ(r.err.find("too many points"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  // The allocation comes before the log is opened, so the failure leaves no log behind.
  EXPECT_FALSE(fileExists(tmp.path("log_c.tmp")));
  unlink(samples.c_str());
}

}  // namespace
