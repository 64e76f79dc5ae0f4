"""The binary files the programs exchange, written and read with numpy.

Every file is raw little-endian data without padding: 32-bit signed integers
('<i4') and IEEE-754 64-bit doubles ('<f8'). Sample matrices are stored
feature-major (all N values of feature 0, then feature 1, ...), targets and
coefficients output by output.
"""

import os

import numpy as np

F8 = np.dtype("<f8")
I4 = np.dtype("<i4")

# File names of the two model kinds.
CLASSIFIER = {
    "samples": "lssvm_cx.in",
    "targets": "lssvm_cy.in",
    "params": "lssvm_cpar.in",
    "coefficients": "lssvm_tc.out",
    "points": "lssvm_cl.in",
    "results": "lssvm_cl.out",
    "log": "log_c.tmp",
}
ESTIMATOR = {
    "samples": "lssvm_ax.in",
    "targets": "lssvm_ay.in",
    "params": "lssvm_apar.in",
    "coefficients": "lssvm_ta.out",
    "points": "lssvm_app.in",
    "results": "lssvm_app.out",
    "log": "log_a.tmp",
}


def restart_name(kind, column=0):
    """The restart file of a classifier column, or the estimator's one file."""
    return "cl_tmp%d" % column if kind is CLASSIFIER else "app_tmp"


def pcg_state_name(kind):
    """The state file of the preconditioned engine (lssvm train)."""
    return "pcg_c.tmp" if kind is CLASSIFIER else "pcg_a.tmp"


# The engine's state file: 8 bytes of magic, then int32 version, kind, N,
# S (sets), rank r, iterations k; int32 pivots[r]; int32 stopped[S];
# double previous |cost|[S]; double X, P, R (S * N each, set after set).
_PCG_COUNT_OFFSET = 28


def read_pcg_state(data):
    """The fields of an engine state file that a fit reports: rank, count
    (iterations), stopped (S flags) and R (S, N), the residuals."""
    n, sets, rank, count = (int(v) for v in np.frombuffer(data, dtype=I4, count=4, offset=16))
    offset = 32 + 4 * rank
    stopped = np.frombuffer(data, dtype=I4, count=sets, offset=offset) != 0
    offset += 4 * sets + 8 * sets + 2 * 8 * sets * n
    residuals = np.frombuffer(data, dtype=F8, count=sets * n, offset=offset).reshape(sets, n)
    return {"rank": rank, "count": count, "stopped": stopped.copy(), "R": residuals.copy()}


def with_pcg_count(data, count):
    """An engine state file's bytes with another iteration count. A resumed
    run allows min(count + limit, N) - count further iterations; with count 0
    that is min(limit, N)."""
    return data[:_PCG_COUNT_OFFSET] + np.array([count], dtype=I4).tobytes() + data[_PCG_COUNT_OFFSET + 4 :]


def _write(path, *parts):
    with open(path, "wb") as f:
        for part in parts:
            f.write(part)


def samples_bytes(X):
    """int32 d, then the (N, d) matrix feature-major."""
    X = np.asarray(X, dtype=F8)
    return np.array([X.shape[1]], dtype=I4).tobytes() + X.T.tobytes()


def targets_bytes(Y):
    """int32 m, then the (N, m) targets column by column."""
    Y = np.asarray(Y, dtype=F8)
    return np.array([Y.shape[1]], dtype=I4).tobytes() + Y.T.tobytes()


def params_bytes(sigma, gamma, eps, delta_stop, max_iter):
    """sigma; weighting flag; gamma (one value, or one per point: flag 1);
    eps; deltaStop; iteration limit."""
    gamma = np.atleast_1d(np.asarray(gamma, dtype=F8))
    flag = 1 if gamma.shape[0] > 1 else 0
    return b"".join(
        [
            np.array([sigma], dtype=F8).tobytes(),
            np.array([flag], dtype=I4).tobytes(),
            gamma.tobytes(),
            np.array([eps, delta_stop], dtype=F8).tobytes(),
            np.array([max_iter], dtype=I4).tobytes(),
        ]
    )


def points_bytes(X):
    """No header: the (P, d) points feature-major."""
    return np.asarray(X, dtype=F8).T.tobytes()


def coefficients_bytes(intercept, coef):
    """m bias terms, then the N support values of each output: coef is (m, N)."""
    return np.asarray(intercept, dtype=F8).tobytes() + np.asarray(coef, dtype=F8).tobytes()


def write_training_files(directory, kind, X, Y, params):
    _write(os.path.join(directory, kind["samples"]), samples_bytes(X))
    _write(os.path.join(directory, kind["targets"]), targets_bytes(Y))
    _write(os.path.join(directory, kind["params"]), params)


def write(directory, name, data):
    _write(os.path.join(directory, name), data)


def read(directory, name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


def read_coefficients(data, m, n):
    """(intercept (m,), coef (m, N)) from a coefficient file's bytes."""
    values = np.frombuffer(data, dtype=F8).astype(np.float64)
    if values.shape[0] != m * (n + 1):
        raise ValueError("coefficient file of %d bytes, expected %d" % (len(data), 8 * m * (n + 1)))
    return values[:m].copy(), values[m:].reshape(m, n).copy()


def read_estimates(data, points):
    """The (P, m) estimates of an estimate file's bytes."""
    m = int(np.frombuffer(data[:4], dtype=I4)[0])
    values = np.frombuffer(data, dtype=F8, offset=4).astype(np.float64)
    if values.shape[0] != m * points:
        raise ValueError("estimate file of %d bytes, expected %d" % (len(data), 4 + 8 * m * points))
    return values.reshape(m, points).T.copy()


def read_labels(data, points):
    """The (P, m) labels (+1/-1) of a label file's bytes."""
    m = int(np.frombuffer(data[:4], dtype=I4)[0])
    values = np.frombuffer(data, dtype=I4, offset=4).astype(np.int64)
    return values.reshape(m, points).T.copy()


def restart_count(data):
    """The running iteration count at the start of a restart file."""
    return int(np.frombuffer(data[:8], dtype=F8)[0])


def with_count(data, count):
    """A restart file's bytes with another iteration count. The programs
    that resume or start from a guess allow min(count + limit, order) -
    count further iterations; with count 0 that is min(limit, order)."""
    return np.array([count], dtype=F8).tobytes() + data[8:]


def restart_previous_costs(data, rhs):
    """The magnitudes of the cost functions saved at the end of a restart
    file, one per right-hand side: what a resumed run's first change of cost
    is measured against."""
    return np.frombuffer(data, dtype=F8, count=rhs, offset=len(data) - 8 * rhs).astype(np.float64)


def read_log(data, rhs, empty=()):
    """The run records of an iteration log, one per solver: a list of
    (cost, residual_norm) pairs of arrays of shape (iterations, rhs). The
    residual norm is the square root of the stored squared norm. The records
    numbered in empty are known to hold no iteration (their count 0 is not
    that of a record still being written)."""
    runs = []
    pos = 0
    while pos + 4 <= len(data):
        count = int(np.frombuffer(data, dtype=I4, count=1, offset=pos)[0])
        pos += 4
        if count == 0 and len(runs) not in empty:
            # A record still being written holds its whole iterations.
            count = (len(data) - pos) // (16 * rhs)
        pairs = np.frombuffer(data, dtype=F8, count=2 * count * rhs, offset=pos)
        pos += 16 * count * rhs
        pairs = pairs.reshape(count, rhs, 2)
        runs.append((pairs[:, :, 0].copy(), np.sqrt(pairs[:, :, 1])))
    return runs
