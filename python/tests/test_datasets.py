"""The shipped data sets, with the demo's kernels and parameters, reach the
demo's floors on their test splits."""

import csv
import os

import numpy as np
from sklearn.preprocessing import StandardScaler

from conftest import ROOT
from lssvm import LSSVMClassifier, LSSVMRegressor

DATA = os.path.join(ROOT, "examples", "data")


def table(name, split, target):
    with open(os.path.join(DATA, name, split + ".csv"), newline="") as f:
        rows = list(csv.reader(f))
    header, rows = rows[0], rows[1:]
    t = header.index(target)
    X = np.array([[float(v) for i, v in enumerate(r) if i != t] for r in rows])
    y = np.array([r[t] for r in rows])
    return X, y


def split(name, target):
    X, y = table(name, "train", target)
    P, truth = table(name, "test", target)
    scaler = StandardScaler().fit(X)
    return scaler.transform(X), y, scaler.transform(P), truth


def test_breast_cancer_accuracy():
    X, y, P, truth = split("breast_cancer", "diagnosis")
    clf = LSSVMClassifier(sigma=5.47723, gamma=1.0).fit(X, y)
    assert clf.score(P, truth) >= 0.96


def test_iris_accuracy_with_every_point_classified():
    X, y, P, truth = split("iris", "species")
    clf = LSSVMClassifier(sigma=4.0, gamma=10.0).fit(X, y)
    predicted = clf.predict(P)
    assert set(predicted) <= set(clf.classes_) and len(predicted) == len(truth)
    assert list(clf.classes_) == ["setosa", "versicolor", "virginica"]
    assert np.mean(predicted == truth) >= 0.93


def test_diabetes_r2():
    X, y, P, truth = split("diabetes", "progression")
    reg = LSSVMRegressor(sigma=6.32456, gamma=1.0).fit(X, y.astype(float))
    assert reg.score(P, truth.astype(float)) >= 0.45
