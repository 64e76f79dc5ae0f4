// lssvm_data: CSV tables to the programs' files and back, refusals with
// file, line and column, scoring, the iteration log as CSV and as SVG.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "harness.h"

using namespace harness;

namespace {

RunResult tool(const std::vector<std::string>& args) {
  return run("lssvm_data", args);
}

// A decimal string read as the C library reads it under the C locale: an
// independent reference for the tool's own parser.
double reference(const std::string& text) {
  std::setlocale(LC_NUMERIC, "C");
  return std::strtod(text.c_str(), nullptr);
}

bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A label file: the number of outputs, then each output's labels.
std::string labelFile(const std::vector<std::vector<std::int32_t>>& columns) {
  Bytes b;
  b.i32(static_cast<std::int32_t>(columns.size()));
  for (const auto& column : columns)
    for (std::int32_t label : column) b.i32(label);
  return b.str();
}

std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream fields(line);
    while (std::getline(fields, cell, ',')) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.push_back("");
    rows.push_back(cells);
  }
  return rows;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A small XML well-formedness check: one root element, every start tag
// closed in order, attribute values quoted, '&' only in entities.
std::string xmlProblem(const std::string& xml) {
  std::vector<std::string> open;
  std::size_t p = 0;
  int roots = 0;
  if (xml.compare(0, 5, "<?xml") == 0) p = xml.find("?>") + 2;
  while (p < xml.size()) {
    if (xml[p] != '<') {
      const std::size_t next = xml.find('<', p);
      const std::string text =
          xml.substr(p, next == std::string::npos ? std::string::npos : next - p);
      for (std::size_t a = text.find('&'); a != std::string::npos; a = text.find('&', a + 1)) {
        const std::size_t semi = text.find(';', a);
        const std::string entity = text.substr(a, semi == std::string::npos ? 0 : semi - a + 1);
        if (entity != "&amp;" && entity != "&lt;" && entity != "&gt;" && entity != "&quot;")
          return "bad entity in text";
      }
      if (open.empty() && text.find_first_not_of(" \n\r\t") != std::string::npos)
        return "text outside the root";
      p = next == std::string::npos ? xml.size() : next;
      continue;
    }
    const std::size_t end = xml.find('>', p);
    if (end == std::string::npos) return "unterminated tag";
    std::string tag = xml.substr(p + 1, end - p - 1);
    p = end + 1;
    if (tag[0] == '/') {
      if (open.empty() || open.back() != tag.substr(1))
        return "mismatched </" + tag.substr(1) + ">";
      open.pop_back();
      continue;
    }
    const bool selfClosing = tag.back() == '/';
    if (selfClosing) tag.pop_back();
    const std::size_t nameEnd = tag.find_first_of(" \n\t");
    const std::string name = tag.substr(0, nameEnd);
    if (name.empty()) return "empty tag name";
    // Attributes: name="value" pairs.
    std::size_t a = nameEnd;
    while (a != std::string::npos && a < tag.size()) {
      a = tag.find_first_not_of(" \n\t", a);
      if (a == std::string::npos) break;
      const std::size_t eq = tag.find('=', a);
      if (eq == std::string::npos || tag[eq + 1] != '"')
        return "unquoted attribute in <" + name + ">";
      const std::size_t close = tag.find('"', eq + 2);
      if (close == std::string::npos) return "unterminated attribute in <" + name + ">";
      if (tag.substr(eq + 2, close - eq - 2).find('<') != std::string::npos)
        return "< in attribute";
      a = close + 1;
    }
    if (open.empty()) ++roots;
    if (!selfClosing) open.push_back(name);
  }
  if (!open.empty()) return "unclosed <" + open.back() + ">";
  if (roots != 1) return "not exactly one root element";
  return "";
}

// ---------------------------------------------------------------------------
// Round trips

TEST(RoundTrip, EstimatorTableToTrainingFilesAndBackKeepsEveryDouble) {
  TempDir tmp;
  const std::vector<std::vector<std::string>> cells = {
      {"0.1", "1e-300", "-0.0"},
      {"-0.0", "123456789.123456789", "2.5"},
      {"+3", "4.9406564584124654e-324", "1e22"},
      {"0.30000000000000004", "-1.7976931348623157e308", "2.2250738585072014e-308"}};
  std::string csv = "a,b,y\n";
  for (const auto& row : cells) csv += row[0] + ", " + row[1] + " ," + row[2] + "\r\n";
  writeFile(tmp.path("train.csv"), csv);
  const RunResult r =
      tool({"prepare", "estimator", tmp.path("train.csv"), tmp.dir(), "--target", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  std::vector<double> a, b, y;
  for (const auto& row : cells) {
    a.push_back(reference(row[0]));
    b.push_back(reference(row[1]));
    y.push_back(reference(row[2]));
  }
  std::vector<double> features = a;
  features.insert(features.end(), b.begin(), b.end());
  EXPECT_EQ(readFile(tmp.path("lssvm_ax.in")), Bytes().i32(2).f64s(features).str());
  EXPECT_EQ(readFile(tmp.path("lssvm_ay.in")), Bytes().i32(1).f64s(y).str());
  // Defaults: sigma = sqrt(features), one gamma of 1, eps 1e-6, no cost
  // rule, as many iterations as points.
  EXPECT_EQ(readFile(tmp.path("lssvm_apar.in")),
            paramsFile(std::sqrt(2.0), 0, {1.0}, 1e-6, 0.0, 4));

  // Back to CSV: the same doubles, bit for bit, under the same names.
  const RunResult back = tool({"training", "estimator", tmp.dir()});
  ASSERT_EQ(back.status, 0) << back.err;
  const auto rows = csvRows(back.out);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "b", "y"}));
  for (std::size_t i = 0; i < cells.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_TRUE(sameBits(reference(rows[i + 1][c]), reference(cells[i][c])))
          << "row " << i << " column " << c << ": " << rows[i + 1][c];

  // The points file of the same table, columns found by name in another
  // order, the target column ignored.
  writeFile(tmp.path("points.csv"), "y,b,a\n1,1e-300,0.1\nz,-0.5,-0.0\n");
  const RunResult p = tool({"points", "estimator", tmp.path("points.csv"), tmp.dir()});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(readFile(tmp.path("lssvm_app.in")), Bytes().f64s({0.1, -0.0, 1e-300, -0.5}).str());
}

TEST(RoundTrip, PredictionsAndCoefficientsComeBackAsTheSameDoubles) {
  TempDir tmp;
  writeFile(tmp.path("train.csv"), "x,u,v\n1,2,3\n4,5,6\n");
  ASSERT_EQ(
      tool({"prepare", "estimator", tmp.path("train.csv"), tmp.dir(), "--target", "u,v"}).status,
      0);
  const std::vector<double> estimates = {0.1, -0.0, 1e-300, 123456789.12345679, -2.5, 5e-324};
  writeFile(tmp.path("lssvm_app.out"), Bytes().i32(2).f64s(estimates).str());
  RunResult r = tool({"results", "estimator", tmp.dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "u,v\n0.1,123456789.12345679\n-0,-2.5\n1e-300,5e-324\n");

  // Coefficients: b of each output, then the support values per training point.
  writeFile(tmp.path("lssvm_ta.out"), Bytes().f64s({0.5, -0.25, 0.1, 0.2, 1e-17, -3.0}).str());
  r = tool({"coefficients", "estimator", tmp.dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "term,u,v\nb,0.5,-0.25\nalpha_1,0.1,1e-17\nalpha_2,0.2,-3\n");

  // A coefficient file that does not fit the training set is refused.
  writeFile(tmp.path("lssvm_ta.out"), Bytes().f64s({0.5, -0.25, 0.1}).str());
  r = tool({"coefficients", "estimator", tmp.dir()});
  EXPECT_EQ(r.err,
            "ERROR wrong length for this training set : " + tmp.path("lssvm_ta.out") + " !\n");
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------
// Classes, standardisation, parameters

TEST(Classes, AClassColumnBecomesOnePlusMinusOneColumnPerClassInNameOrder) {
  struct Case {
    std::vector<std::string> extra;
    std::string classes;  // the class column, top to bottom
    std::vector<std::vector<double>> targets;
    std::string classFile;
  };
  const Case cases[] = {
      {{},
       "virginica,setosa,versicolor,setosa",
       {{-1, 1, -1, 1}, {-1, -1, 1, -1}, {1, -1, -1, -1}},
       "class\nsetosa\nversicolor\nvirginica\n"},
      // Two classes give one column, +1 for the first class by name ...
      {{}, "no,yes,yes,no", {{1, -1, -1, 1}}, "class\nno\nyes\n"},
      // ... or for the class named by --positive.
      {{"--positive", "yes"}, "no,yes,yes,no", {{-1, 1, 1, -1}}, "class\nyes\nno\n"}};
  for (const Case& c : cases) {
    TempDir tmp;
    std::string csv = "x,kind\n";
    std::istringstream names(c.classes);
    std::string name;
    for (int i = 0; std::getline(names, name, ','); ++i)
      csv += std::to_string(i) + "," + name + "\n";
    writeFile(tmp.path("t.csv"), csv);
    std::vector<std::string> args = {"prepare", "classifier", tmp.path("t.csv"),
                                     tmp.dir(), "--target",   "kind"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(tmp.path("lssvm_cy.in")), targetsFile(c.targets)) << c.classes;
    EXPECT_EQ(readFile(tmp.path("classifier_classes.txt")), c.classFile);
    EXPECT_EQ(readFile(tmp.path("lssvm_cx.in")), samplesFile({{0}, {1}, {2}, {3}}));
  }
}

TEST(Classes, LabelsComeBackWithClassNamesAndThePredictedClassWhereExactlyOneSaysPlusOne) {
  TempDir tmp;
  writeFile(tmp.path("t.csv"), "x,kind\n1,b\n2,a\n3,c\n");
  ASSERT_EQ(
      tool({"prepare", "classifier", tmp.path("t.csv"), tmp.dir(), "--target", "kind"}).status, 0);
  // Four points, output-major: column a, column b, column c.
  writeFile(tmp.path("lssvm_cl.out"), labelFile({{1, -1, -1, -1},    // a
                                                 {-1, 1, -1, -1},    // b
                                                 {-1, 1, -1, 1}}));  // c
  const RunResult r = tool({"results", "classifier", tmp.dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a,b,c,predicted\n1,-1,-1,a\n-1,1,1,\n-1,-1,-1,\n-1,-1,1,c\n");

  // Two classes: the sign of the one column names the class.
  TempDir two;
  writeFile(two.path("t.csv"), "x,kind\n1,yes\n2,no\n");
  ASSERT_EQ(
      tool({"prepare", "classifier", two.path("t.csv"), two.dir(), "--target", "kind"}).status, 0);
  writeFile(two.path("lssvm_cl.out"), labelFile({{-1, 1}}));
  EXPECT_EQ(tool({"results", "classifier", two.dir()}).out, "no,predicted\n-1,yes\n1,no\n");

  // A label file cut inside a point, and one with another number of outputs
  // than the classes give, are refused.
  writeFile(two.path("lssvm_cl.out"), Bytes().i32(2).i32(-1).i32(1).i32(1).str());
  RunResult bad = tool({"results", "classifier", two.dir()});
  EXPECT_EQ(bad.err,
            "ERROR wrong length for its number of outputs : " + two.path("lssvm_cl.out") + " !\n");
  EXPECT_EQ(bad.status, 1);
  writeFile(two.path("lssvm_cl.out"), Bytes().i32(2).i32(-1).i32(1).str());
  bad = tool({"results", "classifier", two.dir()});
  EXPECT_EQ(bad.err, "ERROR " + two.path("classifier_classes.txt") +
                         " names 2 classes (1 output column), but " + two.path("lssvm_cl.out") +
                         " has 2 output columns\n");
  EXPECT_EQ(bad.status, 1);
}

// A three-class classifier of one training point x = 1 (class a) whose
// decision values at a point p are, with the linear kernel,
//   a: 1 * (+1) * p - 1,  b: 1 * (-1) * p + 0.5,  c: 2 * (-1) * p + 0.125,
// and four points to classify.
void writeThreeClassModel(const TempDir& tmp) {
  writeFile(tmp.path("lssvm_cx.in"), samplesFile({{1.0}}));
  writeFile(tmp.path("lssvm_cy.in"), targetsFile({{1.0}, {-1.0}, {-1.0}}));
  writeFile(tmp.path("lssvm_cpar.in"), paramsFile(1.0, 0, {1.0}, 1e-6, 0.0, 1));
  writeFile(tmp.path("lssvm_tc.out"), Bytes().f64s({-1.0, 0.5, 0.125, 1.0, 1.0, 2.0}).str());
  writeFile(tmp.path("classifier_classes.txt"), "class\na\nb\nc\n");
  writeFile(tmp.path("lssvm_cl.in"), pointsFile({{0.0}, {0.75}, {-1.0}, {1.5}}));
}

TEST(Decision, EstimatePointsGivesTheDecisionValuesAndEveryPointTheClassOfTheLargest) {
  TempDir tmp;
  writeThreeClassModel(tmp);
  ASSERT_EQ(run("classify_points", {tmp.dir(), "LIN"}).status, 0);
  RunResult r = tool({"results", "classifier", tmp.dir()});
  // Without decision values only a single +1 names a class.
  EXPECT_EQ(r.out, "a,b,c,predicted\n-1,1,1,\n-1,-1,-1,\n-1,1,1,\n1,-1,-1,a\n");

  r = tool({"decision", "classifier", tmp.dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dir = tmp.path("decision/");
  // The estimator's coefficients: the same bias terms, alfa * y as support values.
  EXPECT_EQ(readFile(dir + "lssvm_ta.out"),
            Bytes().f64s({-1.0, 0.5, 0.125, 1.0, -1.0, -2.0}).str());
  r = run("estimate_points", {dir, "LIN"});
  ASSERT_EQ(r.status, 0) << r.err;

  // p = 0: two +1, b largest; p = 0.75: no +1, a and b equal, the first wins;
  // p = -1: two +1, c largest; p = 1.5: a alone.
  r = tool({"results", "classifier", tmp.dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "a,b,c,decision_a,decision_b,decision_c,predicted\n"
            "-1,1,1,-1,0.5,0.125,b\n"
            "-1,-1,-1,-0.25,-0.25,-1.375,a\n"
            "-1,1,1,-2,1.5,2.125,c\n"
            "1,-1,-1,0.5,-1,-2.875,a\n");

  writeFile(tmp.path("truth.csv"), "kind\nb\nb\nc\nc\n");
  r = tool({"score", "classifier", tmp.dir(), tmp.path("truth.csv"), "--target", "kind"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "points: 4\n"
            "accuracy of column a: 0.75 (3 of 4)\n"
            "accuracy of column b: 0.5 (2 of 4)\n"
            "accuracy of column c: 0.5 (2 of 4)\n"
            "class accuracy: 0.5 (2 of 4; each point the class of its largest decision value)\n");
}

TEST(Decision, DecisionValuesOfOtherPointsOrAnotherKernelAreRefused) {
  const struct {
    const char* name;
    const char* kernel;  // given to estimate_points
    bool newPoints;      // points file and labels replaced after the decision values
  } cases[] = {{"other points", "LIN", true}, {"another kernel", "2", false}};
  for (const auto& c : cases) {
    TempDir tmp;
    writeThreeClassModel(tmp);
    ASSERT_EQ(run("classify_points", {tmp.dir(), "LIN"}).status, 0);
    ASSERT_EQ(tool({"decision", "classifier", tmp.dir()}).status, 0);
    ASSERT_EQ(run("estimate_points", {tmp.path("decision/"), c.kernel}).status, 0);
    if (c.newPoints) {
      writeFile(tmp.path("lssvm_cl.in"), pointsFile({{0.0}, {0.75}, {-1.0}, {1.25}}));
      ASSERT_EQ(run("classify_points", {tmp.dir(), "LIN"}).status, 0);
    }
    const std::string values = tmp.path("decision/lssvm_app.out");
    const std::string expected =
        "ERROR " + values + " holds no decision values of the model, points and labels in " +
        tmp.dir() + "; run lssvm_data decision classifier " + tmp.dir() + " and estimate_points " +
        tmp.path("decision/") + " again, or remove " + values + "\n";
    writeFile(tmp.path("truth.csv"), "kind\na\nb\nc\na\n");
    for (const RunResult& r :
         {tool({"results", "classifier", tmp.dir()}),
          tool({"score", "classifier", tmp.dir(), tmp.path("truth.csv"), "--target", "kind"})}) {
      EXPECT_EQ(r.err, expected) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.status, 1) << c.name;
    }
  }
  TempDir tmp;
  const RunResult r = tool({"decision", "estimator", tmp.dir()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ERROR decision values are the classifier's; an estimator's results are its values; "
            "run lssvm_data help for the commands and options\n");
}

TEST(Standardise, PointsAreScaledWithTheTrainingTablesMeanAndDeviation) {
  TempDir tmp;
  // x: mean 2, deviation 1; z: mean 2, deviation 2; c is constant and keeps
  // a deviation of 1.
  writeFile(tmp.path("t.csv"), "x,z,c,y\n1,0,7,10\n3,4,7,20\n");
  const RunResult r = tool({"prepare", "estimator", tmp.path("t.csv"), tmp.dir(), "--target", "y",
                            "--standardise", "--sigma", "0.5", "--gamma", "8", "--eps", "0.25",
                            "--delta-stop", "0.125", "--max-iter", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(tmp.path("lssvm_ax.in")), samplesFile({{-1, -1, 0}, {1, 1, 0}}));
  EXPECT_EQ(readFile(tmp.path("lssvm_apar.in")), paramsFile(0.5, 0, {8}, 0.25, 0.125, 7));
  EXPECT_EQ(readFile(tmp.path("estimator_columns.csv")),
            "role,name,mean,deviation\nfeature,x,2,1\nfeature,z,2,2\nfeature,c,7,1\ntarget,y,,\n");
  writeFile(tmp.path("p.csv"), "c,z,x\n7,-2,5\n9,2,2\n");
  ASSERT_EQ(tool({"points", "estimator", tmp.path("p.csv"), tmp.dir()}).status, 0);
  EXPECT_EQ(readFile(tmp.path("lssvm_app.in")), pointsFile({{3, -2, 0}, {0, 0, 2}}));
}

TEST(Parameters, AGammaColumnGivesEveryPointItsOwnGamma) {
  TempDir tmp;
  writeFile(tmp.path("t.csv"), "w,x,label,id\n0.5,1,p,9\n4,2,q,8\n");
  const RunResult r = tool({"prepare", "classifier", tmp.path("t.csv"), tmp.dir(), "--target",
                            "label", "--gamma-column", "w", "--ignore", "id"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(tmp.path("lssvm_cx.in")), samplesFile({{1}, {2}}));
  EXPECT_EQ(readFile(tmp.path("lssvm_cpar.in")), paramsFile(1.0, 1, {0.5, 4}, 1e-6, 0.0, 2));
  const RunResult back = tool({"training", "classifier", tmp.dir()});
  EXPECT_EQ(back.out, "x,p,w\n1,1,0.5\n2,-1,4\n");
}

// ---------------------------------------------------------------------------
// Refusals

TEST(Refusals, EachTableErrorNamesFileLineAndColumnAndEndsWithStatusOne) {
  struct Case {
    const char* what;
    std::string csv;
    std::string kind;
    std::string target;
    std::string message;  // {} stands for the table's path
  };
  const Case cases[] = {
      {"non-numeric cell", "a,y\n1,2\n\n x1 ,3\n", "estimator", "y",
       "ERROR {}, line 4, column 1 (a): not a number: \"x1\""},
      {"empty cell", "a,y\n1,2\n,3\n", "estimator", "y",
       "ERROR {}, line 3, column 1 (a): empty cell where a number belongs"},
      {"infinite value", "a,y\n1,inf\n", "estimator", "y",
       "ERROR {}, line 2, column 2 (y): not a finite number: \"inf\""},
      {"number beyond a double", "a,y\n1e999,1\n", "estimator", "y",
       "ERROR {}, line 2, column 1 (a): number out of the range of a double: \"1e999\""},
      {"sign before a sign", "a,y\n+-5,1\n", "estimator", "y",
       "ERROR {}, line 2, column 1 (a): not a number: \"+-5\""},
      {"semicolons", "a;y\n1;2\n", "estimator", "y", "ERROR {}, line 1: no column named \"y\""},
      {"short row", "a,b,y\n1,2,3\n4,5\n", "estimator", "y",
       "ERROR {}, line 3, column 3 (y): missing cell; the row has 2 cells and the header 3"},
      {"long row", "a,y\n1,2,3\n", "estimator", "y",
       "ERROR {}, line 2, column 3: extra cell; the row has 3 cells and the header 2"},
      {"unknown target column", "a,y\n1,2\n", "estimator", "label",
       "ERROR {}, line 1: no column named \"label\""},
      {"empty file", "", "estimator", "y", "ERROR {}, line 1: empty table, no header row"},
      {"header only", "a,y\n", "estimator", "y",
       "ERROR {}, line 2: empty table, no data rows below the header"},
      {"one class", "a,kind\n1,u\n2,u\n", "classifier", "kind",
       "ERROR {}, lines 2 to 3, column 2 (kind): only one class (\"u\"); a classifier needs two "
       "or more"},
      {"empty class name", "a,kind\n1,u\n2,\n", "classifier", "kind",
       "ERROR {}, line 3, column 2 (kind): empty class name"},
      {"duplicate column name", "a,y,a\n1,2,3\n", "estimator", "y",
       "ERROR {}, line 1, column 3 (a): the name of column 1 again"},
      {"open quote", "a,y\n\"1,2\n", "estimator", "y",
       "ERROR {}, line 2, column 1: quote not closed on this line"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string table = tmp.path("t.csv");
    writeFile(table, c.csv);
    const std::string out = tmp.path("model/");
    const RunResult r = tool({"prepare", c.kind, table, out, "--target", c.target});
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, table);
    EXPECT_EQ(r.err, expected + "\n") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_FALSE(fileExists(out)) << c.what << ": nothing may be written";
  }
}

TEST(Refusals, PointsTablesAreCheckedLikeTrainingTables) {
  TempDir tmp;
  writeFile(tmp.path("t.csv"), "a,b,y\n1,2,3\n4,5,6\n");
  ASSERT_EQ(tool({"prepare", "estimator", tmp.path("t.csv"), tmp.dir(), "--target", "y"}).status,
            0);
  const struct {
    std::string csv;
    std::string message;
  } cases[] = {
      {"a,c\n1,2\n", "ERROR {}, line 1: no column named \"b\""},
      {"b,a\n1,2\n3,?\n", "ERROR {}, line 3, column 2 (a): not a number: \"?\""},
      {"b,a\n", "ERROR {}, line 2: empty table, no data rows below the header"},
  };
  for (const auto& c : cases) {
    writeFile(tmp.path("p.csv"), c.csv);
    const RunResult r = tool({"points", "estimator", tmp.path("p.csv"), tmp.dir()});
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, tmp.path("p.csv"));
    EXPECT_EQ(r.err, expected + "\n") << c.csv;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fileExists(tmp.path("lssvm_app.in")));
  }
}

TEST(Refusals, CommandLineMistakesGiveStatusOneAndHelpGivesStatusZero) {
  EXPECT_EQ(tool({}).status, 0);
  const RunResult help = tool({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("prepare <kind> TRAIN.csv DIR"), std::string::npos);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"frobnicate"},
           {"prepare", "regressor", "t.csv", "d"},
           {"prepare", "estimator", "t.csv", "d"},
           {"prepare", "estimator", "t.csv", "d", "--target", "y", "--colour", "red"},
           {"results", "classifier"}}) {
    const RunResult r = tool(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err.compare(0, 6, "ERROR "), 0) << r.err;
  }
}

// ---------------------------------------------------------------------------
// Scoring

TEST(Score, ClassifierAccuracyPerColumnAndClassAccuracy) {
  TempDir tmp;
  writeFile(tmp.path("t.csv"), "x,kind\n1,a\n2,b\n3,c\n");
  ASSERT_EQ(
      tool({"prepare", "classifier", tmp.path("t.csv"), tmp.dir(), "--target", "kind"}).status, 0);
  // Truth a, b, c, a. Labels (a, b, c) per point:
  //   1: +1 -1 -1  -> a, right in every column
  //   2: -1 +1 +1  -> no single class; column c wrong
  //   3: +1 -1 -1  -> a, wrong; columns a and c wrong
  //   4: -1 -1 -1  -> no single class; column a wrong
  // Column a: points 1 and 2 right: 2 of 4; b: 4 of 4; c: 2 of 4; classes: 1 of 4.
  writeFile(tmp.path("lssvm_cl.out"), labelFile({{1, -1, 1, -1},      // a
                                                 {-1, 1, -1, -1},     // b
                                                 {-1, 1, -1, -1}}));  // c
  writeFile(tmp.path("truth.csv"), "kind,x\na,0\nb,0\nc,0\na,0\n");
  const RunResult r = tool({"score", "classifier", tmp.dir(), tmp.path("truth.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "points: 4\n"
            "accuracy of column a: 0.5 (2 of 4)\n"
            "accuracy of column b: 1 (4 of 4)\n"
            "accuracy of column c: 0.5 (2 of 4)\n"
            "class accuracy: 0.25 (1 of 4; 2 without exactly one +1)\n");

  // A class that training never saw is refused with its place.
  writeFile(tmp.path("truth.csv"), "kind\na\nb\nd\na\n");
  const RunResult bad = tool({"score", "classifier", tmp.dir(), tmp.path("truth.csv")});
  EXPECT_EQ(bad.err,
            "ERROR " + tmp.path("truth.csv") +
                ", line 4, column 1 (kind): class \"d\" is not one of the training classes\n");
  EXPECT_EQ(bad.status, 1);
}

TEST(Score, EstimatorRmseAndRSquared) {
  TempDir tmp;
  writeFile(tmp.path("t.csv"), "x,y\n1,2\n");
  ASSERT_EQ(tool({"prepare", "estimator", tmp.path("t.csv"), tmp.dir(), "--target", "y"}).status,
            0);
  // Truth 1 2 3 4 (mean 2.5, total sum of squares 5), estimates 1 2 3 5:
  // residual sum of squares 1, RMSE sqrt(1/4) = 0.5, R^2 = 1 - 1/5.
  writeFile(tmp.path("lssvm_app.out"), Bytes().i32(1).f64s({1, 2, 3, 5}).str());
  writeFile(tmp.path("truth.csv"), "y\n1\n2\n3\n4\n");
  const RunResult r = tool({"score", "estimator", tmp.dir(), tmp.path("truth.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "points: 4\nRMSE of y: 0.5\nR^2 of y: 0.8\n");

  writeFile(tmp.path("truth.csv"), "y\n1\n2\n3\n");
  const RunResult rows = tool({"score", "estimator", tmp.dir(), tmp.path("truth.csv")});
  EXPECT_EQ(rows.err, "ERROR " + tmp.path("truth.csv") + ": 3 data rows, but " +
                          tmp.path("lssvm_app.out") + " holds 4 points\n");
  EXPECT_EQ(rows.status, 1);
}

// ---------------------------------------------------------------------------
// Iteration log

// Run records of a log: count, then (cost, rho) per iteration and vector.
std::string logRecord(std::int32_t count, const std::vector<double>& pairs) {
  return Bytes().i32(count).f64s(pairs).str();
}

TEST(Log, RecordsBecomeRowsWithTheResidualNormAsTheRootOfRho) {
  TempDir tmp;
  // Classifier log, two vectors per record: a run of 2 iterations, an empty
  // record (a solver that never solved) and a run of 1 iteration.
  writeFile(tmp.path("log_c.tmp"), logRecord(2, {-1, 4, -2, 0.25, -1.5, 1, -2.5, 0.0625}) +
                                       logRecord(0, {}) + logRecord(1, {-3, 9, -4, 0}));
  RunResult r = tool({"log", "classifier", tmp.dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "run,iteration,set,cost,residual_norm\n"
            "1,1,1,-1,2\n1,1,2,-2,0.5\n1,2,1,-1.5,1\n1,2,2,-2.5,0.25\n"
            "3,1,1,-3,3\n3,1,2,-4,0\n");

  // A last record whose count is still 0 belongs to a training that has not
  // ended: its whole iterations are shown, a partly written one is not.
  writeFile(tmp.path("log_c.tmp"),
            logRecord(1, {-3, 9, -4, 0}) + logRecord(0, {-5, 16, -6, 2.25, -7}));
  r = tool({"log", "classifier", tmp.dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "run,iteration,set,cost,residual_norm\n1,1,1,-3,3\n1,1,2,-4,0\n"
            "2,1,1,-5,4\n2,1,2,-6,1.5\n");
}

TEST(Log, TheEstimatorLogTakesItsRightHandSidesFromTheTargetsFileOrTheOption) {
  TempDir tmp;
  writeFile(tmp.path("lssvm_ay.in"), targetsFile({{1}, {2}, {3}}));
  // Costs as a solver leaves them, with no zero bytes to pass for a count.
  writeFile(tmp.path("log_a.tmp"), logRecord(1, {-1.1, 1, -2.2, 4, -3.3, 9}));
  RunResult r = tool({"log", "estimator", tmp.dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "run,iteration,set,cost,residual_norm\n1,1,1,-1.1,1\n1,1,2,-2.2,2\n1,1,3,-3.3,3\n");
  // The same 52 bytes do not fit two or one right-hand sides per iteration.
  r = tool({"log", "estimator", tmp.dir(), "--outputs", "2"});
  EXPECT_EQ(r.err, "ERROR wrong length for 2 right-hand sides per iteration : " +
                       tmp.path("log_a.tmp") + " !\n");
  EXPECT_EQ(r.status, 1);
  r = tool({"log", "estimator", tmp.dir(), "--outputs", "1"});
  EXPECT_EQ(r.err, "ERROR wrong length for 1 right-hand side per iteration : " +
                       tmp.path("log_a.tmp") + " !\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Plot, TheSvgIsWellFormedWithOnePathPerRightHandSideAndNamedLines) {
  TempDir tmp;
  writeFile(tmp.path("t.csv"), "x,kind\n1,a & b\n2,<c>\n3,d\n");
  ASSERT_EQ(
      tool({"prepare", "classifier", tmp.path("t.csv"), tmp.dir(), "--target", "kind"}).status, 0);
  // Three runs (one per class), two vectors each; the last norm is exactly 0.
  writeFile(tmp.path("log_c.tmp"),
            logRecord(2, {-1, 4, -2, 100, -1, 1e-6, -2, 1e-8}) + logRecord(1, {-1, 9, -1, 9}) +
                logRecord(3, {-1, 1, -1, 1, -1, 0.01, -1, 0.01, -1, 0, -1, 0}));
  const RunResult r = tool({"plot", "classifier", tmp.dir(), "-o", tmp.path("c.svg")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = readFile(tmp.path("c.svg"));
  EXPECT_EQ(xmlProblem(svg), "");
  EXPECT_EQ(count(svg, "<path"), 6u);
  EXPECT_NE(svg.find("a &amp; b vs rest, set 1 (labels)"), std::string::npos);
  EXPECT_NE(svg.find("&lt;c&gt; vs rest, set 2 (ones)"), std::string::npos);
  // Decade tick labels from the smallest to the largest norm (1e-4 to 10).
  for (const char* tick : {">1e-4<", ">0.01<", ">1<", ">10<"})
    EXPECT_NE(svg.find(tick), std::string::npos) << tick;
}

// ---------------------------------------------------------------------------
// With the programs

TEST(EndToEnd, PreparedTablesTrainAndEvaluateThroughThePrograms) {
  TempDir tmp;
  // Two well separated classes on a line; the points lie between them.
  writeFile(tmp.path("train.csv"),
            "x,side\n-2,left\n-1.5,left\n-1,left\n1,right\n1.5,right\n2,right\n");
  writeFile(tmp.path("test.csv"), "side,x\nleft,-1.25\nright,1.75\nleft,-3\n");
  ASSERT_EQ(tool({"prepare", "classifier", tmp.path("train.csv"), tmp.dir(), "--target", "side",
                  "--sigma", "1", "--gamma", "100", "--eps", "1e-10"})
                .status,
            0);
  RunResult r = run("train_classifier", {tmp.dir(), "RBF"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(tool({"points", "classifier", tmp.path("test.csv"), tmp.dir()}).status, 0);
  ASSERT_EQ(run("classify_points", {tmp.dir(), "RBF"}).status, 0);
  r = tool({"results", "classifier", tmp.dir()});
  EXPECT_EQ(r.out, "left,predicted\n1,left\n-1,right\n1,left\n");
  r = tool({"score", "classifier", tmp.dir(), tmp.path("test.csv")});
  EXPECT_EQ(r.out, "points: 3\naccuracy of column left: 1 (3 of 3)\nclass accuracy: 1 (3 of 3)\n");

  // The training's log: one run of two right-hand sides, one path each.
  r = tool({"log", "classifier", tmp.dir()});
  const auto rows = csvRows(r.out);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], "1");
  EXPECT_EQ(rows.back()[0], "1");
  r = tool({"plot", "classifier", tmp.dir()});
  EXPECT_EQ(xmlProblem(r.out), "");
  EXPECT_EQ(count(r.out, "<path"), 2u);
}

}  // namespace
