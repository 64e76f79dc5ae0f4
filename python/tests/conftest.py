"""Shared helpers: the programs run by hand, and their files written here
independently of the package (struct, point by point)."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "python"))

BIN = os.environ.get("LSSVM_BIN_DIR") or os.path.join(ROOT, "build")


@pytest.fixture(autouse=True, scope="session")
def programs_built():
    missing = [p for p in ("train_classifier", "estimate_points", "lssvm") if not os.access(os.path.join(BIN, p), os.X_OK)]
    if missing:
        pytest.fail("the programs are not built in %s (run make, or set LSSVM_BIN_DIR)" % BIN)


def by_hand(program, directory, kernel, *extra, before=()):
    """Runs a program as a user would at the shell (PROGRAM [before...] DIR
    KERNEL [extra...]); returns (stdout, stderr)."""
    result = subprocess.run(
        [os.path.join(BIN, program), *before, os.path.join(directory, ""), kernel, *extra],
        capture_output=True,
        check=False,
    )
    assert result.returncode == 0, (program, result.returncode, result.stderr)
    return result.stdout, result.stderr


def samples_file(points):
    """int32 d, then every feature's values over all points."""
    n, d = len(points), len(points[0])
    values = [float(points[i][z]) for z in range(d) for i in range(n)]
    return struct.pack("<i", d) + struct.pack("<%dd" % len(values), *values)


def targets_file(columns):
    values = [float(v) for column in columns for v in column]
    return struct.pack("<i", len(columns)) + struct.pack("<%dd" % len(values), *values)


def params_file(sigma, gammas, eps, delta_stop, max_iter):
    flag = 1 if len(gammas) > 1 else 0
    return (
        struct.pack("<di", sigma, flag)
        + struct.pack("<%dd" % len(gammas), *gammas)
        + struct.pack("<ddi", eps, delta_stop, max_iter)
    )


def points_file(points):
    n, d = len(points), len(points[0])
    values = [float(points[i][z]) for z in range(d) for i in range(n)]
    return struct.pack("<%dd" % len(values), *values)


def write(directory, name, data):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def read(directory, name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


def doubles(data, offset=0):
    count = (len(data) - offset) // 8
    return list(struct.unpack_from("<%dd" % count, data, offset))


def int32s(data, offset=0):
    count = (len(data) - offset) // 4
    return list(struct.unpack_from("<%di" % count, data, offset))


def as_bytes(values):
    """Doubles as the programs store them."""
    values = [float(v) for v in np.ravel(values)]
    return struct.pack("<%dd" % len(values), *values)


def blobs(n=40, d=3, classes=2, seed=0):
    """Separable-ish clusters with a little overlap."""
    rng = np.random.RandomState(seed)
    centres = rng.uniform(-3, 3, size=(classes, d))
    y = np.arange(n) % classes
    X = centres[y] + rng.normal(size=(n, d))
    return X, y


def regression(n=40, d=3, outputs=1, seed=1):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, d))
    Y = np.column_stack([np.sin(X[:, 0] * (k + 1)) + 0.5 * X[:, 1] + 0.1 * rng.normal(size=n) for k in range(outputs)])
    return X, (Y[:, 0] if outputs == 1 else Y)


def rbf_matrix(A, B, sigma):
    """exp(-|a - b|^2 / sigma^2) between the rows of A and of B."""
    squared = ((A[:, None, :] - B[None, :, :]) ** 2).sum(axis=-1)
    return np.exp(-squared / sigma**2)


def dense_system(X, targets, gammas, sigma, labels=None):
    """The bordered LS-SVM system of order N + 1, written out: [[0, t'],
    [t, Omega + diag(1/gamma)]] with Omega = K for the function estimator
    (t = ones, right-hand side [0; y]) and Omega = y y' * K for a classifier
    column with labels y (t = y, right-hand side [0; ones]). Returns (A, B),
    B holding one right-hand side per column of targets."""
    n = X.shape[0]
    K = rbf_matrix(X, X, sigma)
    border = np.ones(n) if labels is None else labels
    omega = K if labels is None else labels[:, None] * labels[None, :] * K
    A = np.zeros((n + 1, n + 1))
    A[0, 1:] = border
    A[1:, 0] = border
    A[1:, 1:] = omega + np.diag(1.0 / np.broadcast_to(np.asarray(gammas, dtype=float), (n,)))
    B = np.vstack([np.zeros((1, targets.shape[1])), targets])
    return A, B
