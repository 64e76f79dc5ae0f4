"""The three example data sets with the Python package: LS-SVM models trained
by the programs, each test score printed next to scikit-learn's SVC or
KernelRidge on the same split, with the same kernel width and regularisation.

    make demo                                   # runs this after the programs' demo
    /usr/bin/python3 examples/python_demo.py   # after make, from the top of the repository

sigma and gamma are those of examples/demo.sh (chosen there by
cross-validation on the training splits), given explicitly: the demo does
not use the default sigma='scale', sqrt(d * Var(X)), which on these
standardised features is sqrt(d) (5.47723 for breast_cancer's 30 features,
the value used there; 2 for iris, 3.16228 for diabetes). The RBF kernel of the programs is
exp(-|a-b|^2 / sigma^2), which is scikit-learn's rbf kernel with
gamma = 1 / sigma^2; the LS-SVM gamma weighs the squared errors, which is
SVC's C, and KernelRidge's alpha = 1 / gamma.
"""

import csv
import os
import sys
import time

try:
    import numpy as np
    from sklearn.kernel_ridge import KernelRidge
    from sklearn.preprocessing import StandardScaler
    from sklearn.svm import SVC
except ImportError as exc:
    print("Python demo skipped: %s (apt-get install python3-numpy python3-sklearn)" % exc)
    sys.exit(0)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
from lssvm import LSSVMClassifier, LSSVMRegressor  # noqa: E402

DATA = os.path.join(ROOT, "examples", "data")


def table(name, split, target):
    """Features (every column but the target) and the target column."""
    with open(os.path.join(DATA, name, split + ".csv"), newline="") as f:
        rows = list(csv.reader(f))
    header, rows = rows[0], rows[1:]
    t = header.index(target)
    X = np.array([[float(v) for i, v in enumerate(row) if i != t] for row in rows])
    return X, np.array([row[t] for row in rows])


def split(name, target):
    """Training and test split, features standardised with the training
    split's mean and deviation."""
    X, y = table(name, "train", target)
    P, truth = table(name, "test", target)
    scaler = StandardScaler().fit(X)
    return scaler.transform(X), y, scaler.transform(P), truth


def timed(model, X, y):
    start = time.perf_counter()
    model.fit(X, y)
    return model, time.perf_counter() - start


print("LS-SVM (the programs, through the lssvm package) next to scikit-learn, test splits")
print()
print("%-14s %-44s %-10s %s" % ("data set", "model", "score", "fit seconds"))

for name, target, sigma, gamma in [("breast_cancer", "diagnosis", 5.47723, 1.0), ("iris", "species", 8.0, 100.0)]:
    X, y, P, truth = split(name, target)
    ours, t_ours = timed(LSSVMClassifier(kernel="rbf", sigma=sigma, gamma=gamma), X, y)
    svc, t_svc = timed(SVC(kernel="rbf", gamma=1.0 / sigma**2, C=gamma), X, y)
    iterations = "/".join(str(k) for k in ours.n_iter_)
    print("%-14s %-44s %-10.4f %.3f  (CG iterations per column: %s)" % (
        name, "LSSVMClassifier(sigma=%g, gamma=%g)" % (sigma, gamma), ours.score(P, truth), t_ours, iterations))
    print("%-14s %-44s %-10.4f %.3f" % ("", "SVC(gamma=1/sigma^2, C=gamma)", svc.score(P, truth), t_svc))

X, y, P, truth = split("diabetes", "progression")
y, truth = y.astype(float), truth.astype(float)
sigma, gamma = 6.32456, 1.0
ours, t_ours = timed(LSSVMRegressor(kernel="rbf", sigma=sigma, gamma=gamma), X, y)
ridge, t_ridge = timed(KernelRidge(kernel="rbf", gamma=1.0 / sigma**2, alpha=1.0 / gamma), X, y)
print("%-14s %-44s %-10.4f %.3f  (R^2; CG iterations: %d)" % (
    "diabetes", "LSSVMRegressor(sigma=%g, gamma=%g)" % (sigma, gamma), ours.score(P, truth), t_ours, ours.n_iter_))
print("%-14s %-44s %-10.4f %.3f  (R^2; no bias term)" % (
    "", "KernelRidge(gamma=1/sigma^2, alpha=1/gamma)", ridge.score(P, truth), t_ridge))
print()
print("The classifiers' scores are accuracies; iris with LS-SVM gives every point the class")
print("of its largest one-vs-rest decision value.")
