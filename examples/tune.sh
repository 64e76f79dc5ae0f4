#!/usr/bin/env bash
# Chooses sigma and gamma for the demo by 5-fold cross-validation on the
# training split only (the test split is never looked at). Rows are dealt to
# the folds in turn (row i goes to fold i mod 5); every fold is held out once
# while the other four train. The grid runs from smooth to sharp models, and
# the first best mean score wins, so ties go to the smoother model.
#
# usage: bash examples/tune.sh <build dir>      (about a minute or two)
set -euo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
DATA=$HERE/data
TOOL=$BUILD/lssvm_data
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# fold <csv> <k> <fit.csv> <held.csv>
fold() {
  awk -F, -v k="$2" -v fit="$3" -v held="$4" \
    'NR == 1 { print > fit; print > held; next }
     { if ((NR - 2) % 5 == k) print > held; else print > fit }' "$1"
}

# search <kind> <dataset> <target> <measure line prefix> <sigma factors> <gammas>
search() {
  local kind=$1 set=$2 target=$3 measure=$4 factors=$5 gammas=$6
  local train=$DATA/$set/train.csv
  local features
  features=$(($(head -1 "$train" | tr ',' '\n' | wc -l) - 1))
  local best="" bestScore=-1e300
  for factor in $factors; do
    local sigma
    sigma=$(awk -v f="$factor" -v d="$features" 'BEGIN { printf "%.6g", f * sqrt(d) }')
    for gamma in $gammas; do
      local total=0
      for k in 0 1 2 3 4; do
        local dir=$WORK/$set-$k/
        mkdir -p "$dir"
        fold "$train" "$k" "$WORK/fit.csv" "$WORK/held.csv"
        "$TOOL" prepare "$kind" "$WORK/fit.csv" "$dir" --target "$target" --standardise \
          --sigma "$sigma" --gamma "$gamma" >/dev/null
        "$TOOL" points "$kind" "$WORK/held.csv" "$dir" >/dev/null
        if [ "$kind" = classifier ]; then
          "$BUILD/train_classifier" "$dir" RBF M >/dev/null
          "$BUILD/classify_points" "$dir" RBF >/dev/null
        else
          "$BUILD/train_estimator" "$dir" RBF M >/dev/null
          "$BUILD/estimate_points" "$dir" RBF >/dev/null
        fi
        local score
        score=$("$TOOL" score "$kind" "$dir" "$WORK/held.csv" | awk -v m="$measure" \
          'index($0, m) == 1 { sub(/^[^:]*: /, ""); print $1 }')
        total=$(awk -v a="$total" -v b="$score" 'BEGIN { printf "%.17g", a + b }')
      done
      local mean
      mean=$(awk -v t="$total" 'BEGIN { printf "%.4f", t / 5 }')
      echo "$set  sigma $sigma (= $factor * sqrt($features))  gamma $gamma  mean $measure $mean"
      if awk -v a="$mean" -v b="$bestScore" 'BEGIN { exit !(a > b) }'; then
        bestScore=$mean
        best="sigma $sigma gamma $gamma"
      fi
    done
  done
  echo "== $set: best $best (mean $measure $bestScore)"
}

search classifier breast_cancer diagnosis "class accuracy" "4 2 1 0.5" "0.1 1 10 100"
search classifier iris species "class accuracy" "4 2 1 0.5" "0.1 1 10 100"
search estimator diabetes progression "R^2 of progression" "4 2 1 0.5" "0.1 1 10 100"
