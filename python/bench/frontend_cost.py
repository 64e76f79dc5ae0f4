"""What the Python front end itself costs: the time of fit + predict minus the
time the programs run (each measured from starting the process to its exit),
on synthetic data of 10 features.

    /usr/bin/python3 python/bench/frontend_cost.py            # N = 1000 and 8000
    /usr/bin/python3 python/bench/frontend_cost.py 2000 4000  # other sizes

run from the top of the repository after make (or with LSSVM_BIN_DIR set).
Prediction is on 1000 new points. The front end's share should stay below
10 % of the total at N = 8000.
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from lssvm import LSSVMClassifier, LSSVMRegressor, _programs  # noqa: E402

D = 10
P = 1000


def data(n, seed):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n + P, D))
    signal = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=n + P)
    return X[:n], X[n:], signal[:n]


def measure(model, X, P_, y):
    del _programs.TIMINGS[:]
    start = time.perf_counter()
    model.fit(X, y)
    model.predict(P_)
    total = time.perf_counter() - start
    programs = sum(seconds for _, seconds in _programs.TIMINGS)
    return total, programs, [name for name, _ in _programs.TIMINGS]


def main(sizes):
    print("%-16s %6s %10s %12s %12s %8s  %s" % ("estimator", "N", "total s", "programs s", "front end s", "share", "programs run"))
    for n in sizes:
        X, P_, signal = data(n, n)
        for name, model, y in [
            ("LSSVMRegressor", LSSVMRegressor(sigma=4.0, gamma=1.0), signal),
            ("LSSVMClassifier", LSSVMClassifier(sigma=4.0, gamma=1.0), np.where(signal > np.median(signal), "a", "b")),
        ]:
            total, programs, runs = measure(model, X, P_, y)
            front = total - programs
            print("%-16s %6d %10.3f %12.3f %12.3f %7.2f%%  %s" % (name, n, total, programs, front, 100 * front / total, ", ".join(runs)))


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1000, 8000])
