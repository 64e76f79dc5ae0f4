"""Runs the Python tests (ctest runs this with the build directory in
LSSVM_BIN_DIR). Exits with 77, which ctest counts as skipped, when numpy,
scikit-learn or pytest is not installed."""

import os
import sys

missing = []
for module in ("numpy", "sklearn", "pytest"):
    try:
        __import__(module)
    except ImportError:
        missing.append(module)
if missing:
    print("skipped: %s not installed (apt-get install python3-numpy python3-sklearn python3-pytest)" % ", ".join(missing))
    sys.exit(77)

import pytest  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", os.path.join(here, "tests")] + sys.argv[1:]))
