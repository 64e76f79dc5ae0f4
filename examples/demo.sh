#!/usr/bin/env bash
# make demo: trains and evaluates the three example data sets with the
# programs in the build directory, through lssvm_data, and leaves every file
# in demo-output/ (made afresh on every run).
#
#   breast_cancer  RBF classifier, two classes       -> test accuracy
#   iris           RBF classifier, three classes     -> test accuracy (one-vs-rest,
#                                                       class of the largest decision value)
#   diabetes       RBF function estimator            -> test RMSE and R^2
#   iris           convergence chart of the CG runs  -> demo-output/iris_convergence.svg
#
# The features are standardised with the training split's mean and deviation.
# sigma and gamma were chosen by 5-fold cross-validation on the training
# splits only (examples/tune.sh, grid sigma = {0.5, 1, 2, 4} x sqrt(features),
# gamma = {0.1, 1, 10, 100}); the test splits are used for nothing but the
# final figures.
#
# usage: bash examples/demo.sh <build dir>
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# The build directory as the commands are shown: relative when it is inside.
SHOWN=${BUILD#"$ROOT"/}
DATA=examples/data
OUT=demo-output
for program in lssvm_data train_classifier classify_points train_estimator estimate_points; do
  if [ ! -x "$BUILD/$program" ]; then
    echo "demo: $BUILD/$program is missing; build first (make demo does)" >&2
    exit 1
  fi
done
rm -rf "$OUT"
mkdir -p "$OUT"

heading() { printf '\n==== %s ====\n\n' "$*"; }

# A command line as it would be typed, with the build directory as shown.
typed() {
  local word line="\$"
  for word in "${@/#$BUILD/$SHOWN}"; do
    if [[ $word =~ [^A-Za-z0-9_./=+-] ]]; then word="'$word'"; fi
    line+=" $word"
  done
  echo "$line"
}

# Runs a command, showing it first; its console output is shown whole.
show() {
  typed "$@"
  "$@"
}

# Runs a command, showing it; its console output goes to a file of which the
# first and last lines are shown.
show_summarised() {
  local keep=$1
  shift
  echo "$(typed "$@") > $keep"
  "$@" >"$keep"
  local lines
  lines=$(wc -l <"$keep")
  if [ "$lines" -le 40 ]; then
    cat "$keep"
  else
    # The start of the table, the stop and progress messages of the middle,
    # and the end.
    head -n 22 "$keep"
    echo "      [... the rest of the table is in $keep; its stop and progress lines:]"
    sed -n "23,$((lines - 14))p" "$keep" | grep -E 'stopped|completed|Maximal|Adjusting|rror' || true
    echo "      [... and its last lines:]"
    tail -n 14 "$keep"
  fi
}

# The value of a "name: value ..." line of lssvm_data score, to 4 decimals,
# with what follows it (the counts).
figure() {
  awk -v key="$1" 'index($0, key ": ") == 1 {
    sub(/^[^:]*: /, ""); value = $1; $1 = ""; printf "%.4f%s", value, $0 }' "$2"
}

# --------------------------------------------------------------------------
heading "1. breast_cancer: RBF classifier, two classes (sigma 5.47723 = sqrt(30), gamma 1)"
D=$OUT/breast_cancer
show "$BUILD/lssvm_data" prepare classifier $DATA/breast_cancer/train.csv $D \
  --target diagnosis --standardise --sigma 5.47723 --gamma 1
echo
# M keeps the system matrix in memory: faster for a few hundred points.
show "$BUILD/train_classifier" $D/ RBF M
show "$BUILD/lssvm_data" points classifier $DATA/breast_cancer/test.csv $D
show "$BUILD/classify_points" $D/ RBF
show "$BUILD/lssvm_data" results classifier $D -o $D/predictions.csv
echo "(first lines of $D/predictions.csv:)"
head -n 4 $D/predictions.csv
show "$BUILD/lssvm_data" score classifier $D $DATA/breast_cancer/test.csv | tee $D/score.txt

# --------------------------------------------------------------------------
heading "2. iris: RBF classifier, three classes one-vs-rest (sigma 4 = 2 sqrt(4), gamma 10)"
D=$OUT/iris
show "$BUILD/lssvm_data" prepare classifier $DATA/iris/train.csv $D \
  --target species --standardise --sigma 4 --gamma 10
echo
show_summarised $D/train_classifier.txt "$BUILD/train_classifier" $D/ RBF M
show "$BUILD/lssvm_data" points classifier $DATA/iris/test.csv $D
show "$BUILD/classify_points" $D/ RBF
# The labels alone leave a point without a class where no column or several
# say +1. The decision values of the three columns, computed by
# estimate_points from alpha * y, give every point the class of the largest.
show "$BUILD/lssvm_data" decision classifier $D
show "$BUILD/estimate_points" $D/decision/ RBF
show "$BUILD/lssvm_data" results classifier $D -o $D/predictions.csv
echo "($D/predictions.csv: the label of each column, its decision value, the class:)"
cat $D/predictions.csv
show "$BUILD/lssvm_data" score classifier $D $DATA/iris/test.csv | tee $D/score.txt
echo
show "$BUILD/lssvm_data" log classifier $D -o $D/log.csv
show "$BUILD/lssvm_data" plot classifier $D -o $OUT/iris_convergence.svg \
  --title "Iris, one-vs-rest RBF classifier: residual norm per CG iteration"

# --------------------------------------------------------------------------
heading "3. diabetes: RBF function estimator (sigma 6.32456 = 2 sqrt(10), gamma 1)"
D=$OUT/diabetes
show "$BUILD/lssvm_data" prepare estimator $DATA/diabetes/train.csv $D \
  --target progression --standardise --sigma 6.32456 --gamma 1
echo
show_summarised $D/train_estimator.txt "$BUILD/train_estimator" $D/ RBF M
show "$BUILD/lssvm_data" points estimator $DATA/diabetes/test.csv $D
show "$BUILD/estimate_points" $D/ RBF
show "$BUILD/lssvm_data" results estimator $D -o $D/predictions.csv
show "$BUILD/lssvm_data" score estimator $D $DATA/diabetes/test.csv | tee $D/score.txt

# --------------------------------------------------------------------------
heading "Summary (test splits)"
printf 'breast_cancer  test accuracy %s  (%s)\n' \
  "$(figure "class accuracy" $OUT/breast_cancer/score.txt)" "required: at least 0.96"
printf 'iris           test accuracy %s  (%s)\n' \
  "$(figure "class accuracy" $OUT/iris/score.txt)" "required: at least 0.93"
printf 'diabetes       test RMSE %s, R^2 %s  (%s)\n' \
  "$(figure "RMSE of progression" $OUT/diabetes/score.txt)" \
  "$(figure "R^2 of progression" $OUT/diabetes/score.txt)" "required: R^2 at least 0.45"
echo "convergence chart: $OUT/iris_convergence.svg"
echo "every file of the demo: $OUT/"
