"""`lssvm select` side by side with what it replaces, in one run.

    /usr/bin/python3 bench/select_bench.py [BUILD] [--points N] [--quick]
                                           [--skip-loop] [--skip-sklearn] [--skip-dense]
                                           [--jobs J] [--keep]

BUILD is the build directory (default build/). On N synthetic points (default
4000, d = 10), for a classifier (labels +1/-1, one column) and an estimator
(one output): 5 folds (row i in fold i mod 5), sigma^2 in {2.5, 10, 40, 160},
gamma in numpy.logspace(-1, 3, 8), eps = 1e-6, the cache (M). --quick: sigma^2
in {2.5, 40}, gamma in {0.1, 10, 1000}.

1. Agreement: the scores of select.csv against a cross-validation by dense
   solves in this script (one eigendecomposition of each fold's training
   kernel matrix per sigma, then every gamma through its eigenvectors): the
   largest difference of mean R^2, and the (sigma, gamma) cells whose mean
   accuracy differs, with whether each fold's difference of counts is within
   the number of its points whose dense decision value lies within 1e-6 of 0
   (the points whose sign a converged solve may take either way). The
   eight programs' loop is compared the same way.
2. Time, every contender on one core (taskset -c 0): `lssvm select ... M`
   (a whole run; also once unpinned, on every core), the eight programs'
   loop over the same folds and grid (train_classifier M + classify_points,
   train_estimator M + estimate_points, one pair of runs per fold and grid
   cell, their wall and processor seconds summed), and scikit-learn's
   GridSearchCV (SVC(C=gamma, gamma=1/sigma^2) and KernelRidge(alpha=1/gamma,
   gamma=1/sigma^2), the same folds, n_jobs=1, refit=False) in a process of
   its own with one BLAS thread.

The table (stdout) is headed by the date, commit and machine; progress goes to
stderr. The dense solves run untimed, in --jobs processes (default 2).
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# The dense solves are not timed; one BLAS thread per worker process keeps
# them to the cores the pool is given. Set while numpy loads its BLAS, then
# put back, so that the programs run (and nproc) see the caller's
# environment.
BLAS_THREADS = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")
_saved = {name: os.environ.get(name) for name in BLAS_THREADS}
for _name in BLAS_THREADS:
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

for _name, _value in _saved.items():
    if _value is None:
        del os.environ[_name]
    else:
        os.environ[_name] = _value

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
from lssvm import _files  # noqa: E402

D = 10
FOLDS = 5
EPS = 1e-6
NEAR_ZERO = 1e-6
SIGMA2_FULL = [2.5, 10.0, 40.0, 160.0]
GAMMA_FULL = [float(g) for g in np.logspace(-1, 3, 8)]
SIGMA2_QUICK = [2.5, 40.0]
GAMMA_QUICK = [0.1, 10.0, 1000.0]
TARGET_LOOP = 10.0
TARGET_SKLEARN = 3.0


def log(message):
    sys.stderr.write("[select bench %s] %s\n" % (time.strftime("%H:%M:%S"), message))
    sys.stderr.flush()


# ---------------------------------------------------------------------------
# Data


def synthetic(n, seed=2026):
    """Standard normal features in d = 10; four of them carry the signal.
    Classifier: the sign (0 as +1) of a nonlinear function plus noise, so
    that accuracy moves with sigma and gamma. Estimator: a smooth function
    plus noise of deviation 0.3."""
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, D))
    f = X[:, 0] * X[:, 1] + np.sin(2.0 * X[:, 2]) + 0.5 * (X[:, 3] ** 2 - 1.0) + 0.5 * rng.normal(size=n)
    labels = np.where(f >= 0.0, 1.0, -1.0)
    t = np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.3 * X[:, 3] ** 2 + 0.3 * rng.normal(size=n)
    return X, labels, t


def fold_rows(n, k):
    rows = np.arange(n)
    return rows[rows % FOLDS != k], rows[rows % FOLDS == k]


def params(sigma, gamma, n):
    return _files.params_bytes(sigma, gamma, EPS, 0.0, n)


# ---------------------------------------------------------------------------
# Timing and load


class LoadSampler(threading.Thread):
    """The 1-minute load average every few seconds, for the rows' ranges."""

    def __init__(self, period=5.0):
        super().__init__(daemon=True)
        self.period = period
        self.samples = []
        self.stop_event = threading.Event()

    @staticmethod
    def read():
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])

    def sample(self):
        self.samples.append((time.time(), self.read()))

    def run(self):
        while not self.stop_event.is_set():
            self.sample()
            self.stop_event.wait(self.period)

    def range(self, start, end):
        values = [v for t, v in self.samples if start <= t <= end]
        return min(values), max(values)

    def mark(self):
        """A sample now; its time, for the start or end of a timed row."""
        self.sample()
        return self.samples[-1][0]


SAMPLER = LoadSampler()


def children_cpu():
    import resource

    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class Timed:
    def __init__(self):
        self.wall = 0.0
        self.cpu = 0.0
        self.runs = 0
        self.start = None
        self.end = None


def run_timed(command, console, totals=None):
    """Runs a program with its console in a file; returns (status, wall,
    processor seconds) and adds them to totals."""
    cpu = children_cpu()
    start = time.perf_counter()
    with open(console, "wb") as out:
        status = subprocess.call(command, stdout=out, stderr=subprocess.STDOUT)
    wall = time.perf_counter() - start
    cpu = children_cpu() - cpu
    if totals is not None:
        totals.wall += wall
        totals.cpu += cpu
        totals.runs += 1
    return status, wall, cpu


# ---------------------------------------------------------------------------
# Scores


def accuracy(labels, decision):
    predicted = np.where(decision >= 0.0, 1.0, -1.0)
    return float(np.count_nonzero(predicted == labels)) / labels.shape[0]


def r2(target, estimate):
    residual = float(np.sum((target - estimate) ** 2))
    total = float(np.sum((target - np.mean(target)) ** 2))
    if total == 0.0:
        return 1.0 if residual == 0.0 else 0.0
    return 1.0 - residual / total


def mean_of(scores):
    """The folds' scores summed in order, over K."""
    s = 0.0
    for v in scores:
        s += v
    return s / len(scores)


# ---------------------------------------------------------------------------
# Dense cross-validation


def rbf(A, B, s2):
    d2 = (A * A).sum(1)[:, None] + (B * B).sum(1)[None, :] - 2.0 * (A @ B.T)
    np.maximum(d2, 0.0, out=d2)
    return np.exp(-d2 / s2)


def dense_task(task):
    """One sigma and one fold: decision values (classifier) and estimates of
    the fold's rows for every gamma, by the bordered system
    [0 1^T; 1 K+I/gamma] [b; a] = [0; t]: a = (K+D)^{-1} (t - b 1),
    b = 1^T (K+D)^{-1} t / 1^T (K+D)^{-1} 1. The classifier's bordered system
    [0 y^T; y Y(K+D)Y] [b; alpha] = [0; 1] is the same with t = y and
    a = Y alpha (Y^2 = I), so both kinds share one eigendecomposition."""
    X, labels, target, sigma, gammas, k = task
    s2 = sigma * sigma
    train, valid = fold_rows(X.shape[0], k)
    K = rbf(X[train], X[train], s2)
    lam, Q = np.linalg.eigh(K)
    del K
    KV = rbf(X[valid], X[train], s2)
    ones = Q.T @ np.ones(train.shape[0])
    out = {"classifier": [], "estimator": []}
    for kind, t in (("classifier", labels), ("estimator", target)):
        qt = Q.T @ t[train]
        for g in gammas:
            w = 1.0 / (lam + 1.0 / g)
            b = float(ones @ (w * qt)) / float(ones @ (w * ones))
            a = Q @ (w * (qt - b * ones))
            out[kind].append(KV @ a + b)
    return sigma, k, out


def dense_cv(X, labels, target, sigmas, gammas, jobs):
    """scores[kind][(i, j)] = per-fold scores; decisions[(i, j, k)] = the
    classifier's dense decision values on fold k."""
    tasks = [(X, labels, target, s, gammas, k) for s in sigmas for k in range(FOLDS)]
    results = {}
    done = 0
    start = time.perf_counter()
    if jobs > 1:
        import multiprocessing

        with multiprocessing.get_context("fork").Pool(jobs) as pool:
            for sigma, k, out in pool.imap_unordered(dense_task, tasks):
                results[(sigma, k)] = out
                done += 1
                log("dense solves: %d of %d (sigma, fold) done, %.0f s" % (done, len(tasks), time.perf_counter() - start))
    else:
        for task in tasks:
            sigma, k, out = dense_task(task)
            results[(sigma, k)] = out
            done += 1
            log("dense solves: %d of %d (sigma, fold) done, %.0f s" % (done, len(tasks), time.perf_counter() - start))
    n = X.shape[0]
    scores = {"classifier": {}, "estimator": {}}
    decisions = {}
    for i, s in enumerate(sigmas):
        for j in range(len(gammas)):
            acc, rr = [], []
            for k in range(FOLDS):
                _, valid = fold_rows(n, k)
                dec = results[(s, k)]["classifier"][j]
                decisions[(i, j, k)] = dec
                acc.append(accuracy(labels[valid], dec))
                rr.append(r2(target[valid], results[(s, k)]["estimator"][j]))
            scores["classifier"][(i, j)] = acc
            scores["estimator"][(i, j)] = rr
    return scores, decisions


# ---------------------------------------------------------------------------
# lssvm select


def select_available(lssvm):
    try:
        p = subprocess.run([lssvm, "select"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    text = p.stdout.decode(errors="replace")
    return "lssvm select" in text and "unknown command" not in text


def read_select_csv(path, sigmas, gammas):
    with open(path) as f:
        lines = [line.strip() for line in f if line.strip()]
    header = lines[0].split(",")
    want = ["sigma", "gamma"] + ["fold%d" % k for k in range(FOLDS)] + ["mean", "deviation", "iterations"]
    if header != want:
        raise ValueError("%s: header %s" % (path, lines[0]))
    table = {}
    rows = lines[1:]
    if len(rows) != len(sigmas) * len(gammas):
        raise ValueError("%s: %d rows" % (path, len(rows)))
    for r, line in enumerate(rows):
        v = line.split(",")
        i, j = divmod(r, len(gammas))
        if float(v[0]) != sigmas[i] or float(v[1]) != gammas[j]:
            raise ValueError("%s: row %d is sigma %s gamma %s" % (path, r + 1, v[0], v[1]))
        table[(i, j)] = {
            "folds": [float(x) for x in v[2 : 2 + FOLDS]],
            "mean": float(v[2 + FOLDS]),
            "iterations": int(v[4 + FOLDS]),
        }
    return table


def run_select(build, kind, directory, sigmas, gammas, pin, name):
    command = ([] if not pin else ["taskset", "-c", "0"]) + [
        os.path.join(build, "lssvm"),
        "select",
        kind,
        directory,
        "RBF",
        "M",
        "--sigma",
        ",".join(repr(s) for s in sigmas),
        "--gamma",
        ",".join(repr(g) for g in gammas),
        "--folds",
        str(FOLDS),
    ]
    t = Timed()
    t.start = SAMPLER.mark()
    status, _, _ = run_timed(command, directory + name + ".txt", t)
    t.end = SAMPLER.mark()
    if status != 0:
        raise RuntimeError("%s exited with %d (console in %s%s.txt)" % (" ".join(command), status, directory, name))
    with open(os.path.join(directory, "select.csv"), "rb") as f:
        table_bytes = f.read()
    os.rename(os.path.join(directory, "select.csv"), os.path.join(directory, name + ".csv"))
    return t, table_bytes


# ---------------------------------------------------------------------------
# The eight programs' loop


def run_loop(build, kind, root, X, y, sigmas, gammas):
    """One training and one evaluation per fold and grid cell, each program
    pinned to core 0; returns the timing and the per-fold scores."""
    names = _files.CLASSIFIER if kind == "classifier" else _files.ESTIMATOR
    train_program = os.path.join(build, "train_classifier" if kind == "classifier" else "train_estimator")
    apply_program = os.path.join(build, "classify_points" if kind == "classifier" else "estimate_points")
    n = X.shape[0]
    dirs = []
    for k in range(FOLDS):
        train, valid = fold_rows(n, k)
        d = os.path.join(root, "loop_%s_%d" % (kind, k)) + "/"
        os.makedirs(d)
        _files.write_training_files(d, names, X[train], y[train][:, None], params(sigmas[0], gammas[0], n))
        _files.write(d, names["points"], _files.points_bytes(X[valid]))
        dirs.append(d)
    t = Timed()
    t.start = SAMPLER.mark()
    scores = {}
    for i, s in enumerate(sigmas):
        for j, g in enumerate(gammas):
            fold_scores = []
            for k in range(FOLDS):
                _, valid = fold_rows(n, k)
                d = dirs[k]
                _files.write(d, names["params"], params(s, g, n))
                for program in (train_program, apply_program):
                    command = ["taskset", "-c", "0", program, d, "RBF"] + (["M"] if program == train_program else [])
                    status, _, _ = run_timed(command, d + "console.txt", t)
                    if status != 0:
                        raise RuntimeError("%s exited with %d (console in %sconsole.txt)" % (" ".join(command), status, d))
                out = _files.read(d, names["results"])
                if kind == "classifier":
                    predicted = _files.read_labels(out, valid.shape[0])[:, 0]
                    fold_scores.append(float(np.count_nonzero(predicted == y[valid])) / valid.shape[0])
                else:
                    fold_scores.append(r2(y[valid], _files.read_estimates(out, valid.shape[0])[:, 0]))
            scores[(i, j)] = fold_scores
            log(
                "loop %s sigma^2 %g gamma %.4g: mean %.6f; %d runs, %.1f s so far"
                % (kind, s * s, g, mean_of(fold_scores), t.runs, t.wall)
            )
    t.end = SAMPLER.mark()
    return t, scores


# ---------------------------------------------------------------------------
# scikit-learn (a process of its own, on core 0)


def sklearn_worker(data_path, kind, out_path):
    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV
    from sklearn.svm import SVC

    data = np.load(data_path)
    X, y = data["X"], data[kind]
    sigmas, gammas = list(data["sigmas"]), list(data["gammas"])
    n = X.shape[0]
    cv = [fold_rows(n, k) for k in range(FOLDS)]
    kernel_gammas = [1.0 / (s * s) for s in sigmas]
    if kind == "classifier":
        model, grid = SVC(kernel="rbf"), {"gamma": kernel_gammas, "C": gammas}
    else:
        model, grid = KernelRidge(kernel="rbf"), {"gamma": kernel_gammas, "alpha": [1.0 / g for g in gammas]}
    search = GridSearchCV(model, grid, cv=cv, n_jobs=1, refit=False)
    wall = time.perf_counter()
    cpu = time.process_time()
    search.fit(X, y)
    wall = time.perf_counter() - wall
    cpu = time.process_time() - cpu
    means = search.cv_results_["mean_test_score"]
    params_ = search.cv_results_["params"]
    best = int(np.argmax(means))
    result = {"wall": wall, "cpu": cpu, "best": float(means[best]), "best_params": {k: float(v) for k, v in params_[best].items()}}
    with open(out_path, "w") as f:
        json.dump(result, f)


def run_sklearn(root, kind):
    env = dict(os.environ)
    for name in BLAS_THREADS:
        env[name] = "1"
    out = os.path.join(root, "sklearn_%s.json" % kind)
    command = ["taskset", "-c", "0", "/usr/bin/python3", os.path.abspath(__file__), "--sklearn-worker", os.path.join(root, "data.npz"), kind, out]
    start = SAMPLER.mark()
    with open(os.path.join(root, "sklearn_%s.txt" % kind), "wb") as console:
        status = subprocess.call(command, stdout=console, stderr=subprocess.STDOUT, env=env)
    end = SAMPLER.mark()
    if status != 0:
        raise RuntimeError("scikit-learn worker exited with %d (console in %s)" % (status, console.name))
    with open(out) as f:
        result = json.load(f)
    t = Timed()
    t.wall, t.cpu, t.runs, t.start, t.end = result["wall"], result["cpu"], 1, start, end
    return t, result


# ---------------------------------------------------------------------------
# Agreement


def compare_r2(reference, other):
    mean_diff = max(abs(mean_of(reference[c]) - other[c]["mean"]) for c in reference)
    fold_diff = max(abs(a - b) for c in reference for a, b in zip(reference[c], other[c]["folds"]))
    return mean_diff, fold_diff


def compare_accuracy(reference, other, decisions, n):
    """Cells whose mean accuracy differs; for each, whether every fold's
    difference of counts is covered by points whose dense decision value is
    within NEAR_ZERO of 0."""
    sizes = [fold_rows(n, k)[1].shape[0] for k in range(FOLDS)]
    cells = []
    for c in sorted(reference):
        if abs(mean_of(reference[c]) - other[c]["mean"]) <= 1e-12:
            continue
        covered = True
        detail = []
        for k in range(FOLDS):
            delta = int(round(other[c]["folds"][k] * sizes[k])) - int(round(reference[c][k] * sizes[k]))
            if delta == 0:
                continue
            dec = np.abs(decisions[(c[0], c[1], k)])
            near = int(np.count_nonzero(dec <= NEAR_ZERO))
            covered = covered and abs(delta) <= near
            detail.append("fold %d: %+d points, %d within 1e-6 of 0 (smallest |decision| %.1e)" % (k, delta, near, float(dec.min())))
        cells.append((c, covered, detail))
    return cells


def as_table(scores):
    return {c: {"folds": v, "mean": mean_of(v)} for c, v in scores.items()}


def best_cell(table, sigmas, gammas):
    """Highest mean; ties to the larger sigma, then the smaller gamma."""
    best = None
    for (i, j), row in table.items():
        key = (row["mean"], sigmas[i], -gammas[j])
        if best is None or key > best[0]:
            best = (key, (i, j))
    return best[1]


# ---------------------------------------------------------------------------


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return model, str(len(os.sched_getaffinity(0)))


def commit():
    try:
        p = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return p.stdout.decode().strip() or "unknown"
    except OSError:
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--points", type=int, default=4000)
    parser.add_argument("--quick", action="store_true", help="sigma^2 in {2.5, 40}, gamma in {0.1, 10, 1000}")
    parser.add_argument("--skip-loop", action="store_true", help="leave out the eight programs' loop")
    parser.add_argument("--skip-sklearn", action="store_true", help="leave out GridSearchCV")
    parser.add_argument("--skip-dense", action="store_true", help="leave out the dense cross-validation")
    parser.add_argument("--jobs", type=int, default=2, help="processes for the (untimed) dense solves")
    parser.add_argument("--keep", action="store_true", help="keep the working directory")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    n = args.points
    if n < 2 * FOLDS:
        parser.error("--points must be at least %d" % (2 * FOLDS))
    sigma2s = SIGMA2_QUICK if args.quick else SIGMA2_FULL
    gammas = GAMMA_QUICK if args.quick else GAMMA_FULL
    sigmas = [math.sqrt(s2) for s2 in sigma2s]
    X, labels, target = synthetic(n)
    targets = {"classifier": labels, "estimator": target}
    root = tempfile.mkdtemp(prefix="lssvm-select-bench-")
    np.savez(os.path.join(root, "data.npz"), X=X, classifier=labels, estimator=target, sigmas=np.array(sigmas), gammas=np.array(gammas))

    sampler = SAMPLER
    sampler.start()
    bench_start = time.time()
    model, nproc = machine()
    head = commit()
    have_select = select_available(os.path.join(build, "lssvm"))
    if not have_select:
        log("%s has no select command: its rows are left out" % os.path.join(build, "lssvm"))

    dense = decisions = None
    if not args.skip_dense:
        log("dense cross-validation: %d sigmas x %d folds, eigendecompositions of order %d, %d processes" % (len(sigmas), FOLDS, n - n // FOLDS, args.jobs))
        dense, decisions = dense_cv(X, labels, target, sigmas, gammas, args.jobs)

    results = {}
    for kind in ("classifier", "estimator"):
        r = results[kind] = {}
        names = _files.CLASSIFIER if kind == "classifier" else _files.ESTIMATOR
        y = targets[kind]
        if have_select:
            d = os.path.join(root, "select_" + kind) + "/"
            os.makedirs(d)
            _files.write_training_files(d, names, X, y[:, None], params(sigmas[0], gammas[0], n))
            log("lssvm select %s M, every core" % kind)
            r["select_all"], all_bytes = run_select(build, kind, d, sigmas, gammas, False, "select_all")
            log("  %.2f s" % r["select_all"].wall)
            log("lssvm select %s M, core 0" % kind)
            r["select_one"], one_bytes = run_select(build, kind, d, sigmas, gammas, True, "select_one")
            log("  %.2f s" % r["select_one"].wall)
            r["same_bytes"] = all_bytes == one_bytes
            r["table"] = read_select_csv(os.path.join(d, "select_one.csv"), sigmas, gammas)
        if not args.skip_loop:
            log("the eight programs' loop, %s, core 0: %d runs" % (kind, 2 * FOLDS * len(sigmas) * len(gammas)))
            r["loop"], r["loop_scores"] = run_loop(build, kind, root, X, y, sigmas, gammas)
        if not args.skip_sklearn:
            log("scikit-learn GridSearchCV, %s, core 0" % ("SVC" if kind == "classifier" else "KernelRidge"))
            r["sklearn"], r["sklearn_result"] = run_sklearn(root, kind)
            log("  %.2f s" % r["sklearn"].wall)
    sampler.stop_event.set()

    # ------------------------------------------------------------------ report
    out = sys.stdout
    out.write("lssvm select against the eight programs' loop and scikit-learn GridSearchCV\n")
    out.write("date %s, commit %s, machine: %s, nproc %s\n" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(bench_start)), head, model, nproc))
    out.write(
        "N = %d synthetic points, d = %d; %d folds (row i in fold i mod %d); sigma^2 in {%s}; gamma in {%s};\n"
        "eps = %g, RBF, the cache (M). numpy and scikit-learn: Debian's (%s).\n\n"
        % (n, D, FOLDS, FOLDS, ", ".join("%g" % s for s in sigma2s), ", ".join("%.4g" % g for g in gammas), EPS, blas_name())
    )

    out.write("1. Agreement with a dense cross-validation (eigendecomposition of each fold's training kernel)\n")
    if dense is None:
        out.write("  (dense cross-validation skipped)\n")
    for kind, what in (("classifier", "accuracy"), ("estimator", "R^2")):
        r = results[kind]
        sources = []
        if "table" in r:
            sources.append(("lssvm select", r["table"]))
        if "loop_scores" in r:
            sources.append(("the eight programs' loop", as_table(r["loop_scores"])))
        if dense is None:
            continue
        for name, table in sources:
            if kind == "estimator":
                mean_diff, fold_diff = compare_r2(dense[kind], table)
                out.write(
                    "  estimator, %s: largest |difference| of mean R^2 %.2e (target <= 1e-6: %s); of a fold's R^2 %.2e\n"
                    % (name, mean_diff, "met" if mean_diff <= 1e-6 else "NOT MET", fold_diff)
                )
            else:
                cells = compare_accuracy(dense[kind], table, decisions, n)
                uncovered = [c for c in cells if not c[1]]
                out.write(
                    "  classifier, %s: %d of %d (sigma, gamma) cells differ in mean accuracy; %d of them not explained by a decision value within 1e-6 of 0\n"
                    % (name, len(cells), len(dense[kind]), len(uncovered))
                )
                for (i, j), covered, detail in cells:
                    out.write("    sigma^2 %g, gamma %.4g%s: %s\n" % (sigma2s[i], gammas[j], "" if covered else " (NOT explained)", "; ".join(detail)))
        best_dense = best_cell(as_table(dense[kind]), sigmas, gammas)
        line = "  %s best pair: dense sigma^2 %g gamma %.4g (mean %s %.6f)" % (kind, sigma2s[best_dense[0]], gammas[best_dense[1]], what, mean_of(dense[kind][best_dense]))
        if "table" in r:
            b = best_cell(r["table"], sigmas, gammas)
            line += "; lssvm select sigma^2 %g gamma %.4g (%.6f)" % (sigma2s[b[0]], gammas[b[1]], r["table"][b]["mean"])
        if "sklearn_result" in r:
            sk = r["sklearn_result"]
            kg = sk["best_params"]["gamma"]
            reg = sk["best_params"]["C"] if kind == "classifier" else 1.0 / sk["best_params"]["alpha"]
            line += "; GridSearchCV (its own model) sigma^2 %g gamma %.4g (%.6f)" % (1.0 / kg, reg, sk["best"])
        out.write(line + "\n")
    for kind in ("classifier", "estimator"):
        r = results[kind]
        if "same_bytes" in r:
            out.write("  %s: select.csv of the run on every core and of the run on core 0 the same bytes: %s\n" % (kind, "yes" if r["same_bytes"] else "NO"))
        if "table" in r:
            its = [r["table"][c]["iterations"] for c in sorted(r["table"])]
            out.write("  %s: iterations per (sigma, gamma) solve (all folds together): %d to %d, %d in all\n" % (kind, min(its), max(its), sum(its)))

    out.write("\n2. Time (whole runs; processor s = user + system of all threads; ratio = this row / lssvm select on core 0)\n")
    header = "  %-11s %-52s %5s %10s %10s %8s %8s %9s  %s\n"
    out.write(header % ("kind", "run", "runs", "wall s", "cpu s", "ratio", "cpu ratio", "load", "target"))
    for kind in ("classifier", "estimator"):
        r = results[kind]
        base = r.get("select_one")
        rows = [
            ("select_all", "lssvm select %s M, every core (%s)" % (kind, nproc), ""),
            ("select_one", "lssvm select %s M, core 0" % kind, ""),
            ("loop", "%s M + %s, core 0" % (("train_classifier", "classify_points") if kind == "classifier" else ("train_estimator", "estimate_points")), ">= %gx" % TARGET_LOOP),
            ("sklearn", "GridSearchCV(%s), core 0" % ("SVC" if kind == "classifier" else "KernelRidge"), ">= %gx" % TARGET_SKLEARN),
        ]
        for key, name, target in rows:
            if key not in r:
                continue
            t = r[key]
            lo, hi = sampler.range(t.start, t.end)
            if base is not None and key != "select_one":
                ratio, cpu_ratio = t.wall / base.wall, t.cpu / base.cpu
                verdict = ""
                if target:
                    goal = TARGET_LOOP if key == "loop" else TARGET_SKLEARN
                    verdict = "%s: %s" % (target, "met" if ratio >= goal else "NOT MET")
                ratio_s, cpu_ratio_s = "%7.2fx" % ratio, "%7.2fx" % cpu_ratio
            else:
                ratio_s = cpu_ratio_s = "%8s" % ("1" if key == "select_one" else "-")
                verdict = target
            out.write(header % (kind, name, t.runs, "%.2f" % t.wall, "%.2f" % t.cpu, ratio_s, cpu_ratio_s, "%.1f-%.1f" % (lo, hi), verdict))
    out.write("\n  GridSearchCV: the fit alone (refit=False), timed inside its process, one BLAS thread;\n")
    out.write("  the loop: the programs' runs summed (the files they read written in between, untimed).\n")
    out.write("  load: the 1-minute load average at the row's start and end and every 5 s between (the run itself adds about 1).\n")
    out.write("total bench time %.0f s\n" % (time.time() - bench_start))
    out.flush()
    if args.keep:
        log("working directory kept: %s" % root)
    else:
        shutil.rmtree(root, ignore_errors=True)


def blas_name():
    """Which BLAS numpy uses here (the peers' dense solves depend on it)."""
    try:
        path = os.path.realpath("/etc/alternatives/libblas.so.3-x86_64-linux-gnu")
        if "openblas" in path:
            return "OpenBLAS"
        if "atlas" in path:
            return "ATLAS"
        if "/blas/" in path:
            return "reference BLAS"
        return os.path.basename(os.path.dirname(path))
    except OSError:
        return "BLAS unknown"


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--sklearn-worker":
        sklearn_worker(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main()
