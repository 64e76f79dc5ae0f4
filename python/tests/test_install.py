"""pip installs the package offline with Debian's setuptools, and the
installed package finds the programs in the build directory of the tree it
was installed from."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import BIN, ROOT


def test_pip_install_finds_the_programs_of_its_source_tree(tmp_path):
    pytest.importorskip("setuptools")
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        pytest.skip("pip is not installed (apt-get install python3-pip)")
    # A copy of the tree, so that the build leaves nothing in the real one.
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "python"), src / "python", ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    (src / "tools").mkdir()
    (src / "CMakeLists.txt").write_text("")
    os.symlink(BIN, src / "build")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_ROOT_USER_ACTION="ignore", PIP_DISABLE_PIP_VERSION_CHECK="1")
    install = subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps", "--target", str(tmp_path / "site"), str(src / "python")],
        capture_output=True,
        text=True,
        env=env,
    )
    assert install.returncode == 0, install.stderr
    env = {k: v for k, v in os.environ.items() if k != "LSSVM_BIN_DIR"}
    env.update(PYTHONPATH=str(tmp_path / "site"), PATH="/nonexistent")
    script = (
        "import lssvm, numpy as np\n"
        "print(lssvm.__file__)\n"
        "print(lssvm.find_program('train_estimator'))\n"
        "X = np.arange(12.0).reshape(6, 2)\n"
        "print(lssvm.LSSVMRegressor().fit(X, X[:, 0]).predict(X).shape)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == [
        str(tmp_path / "site" / "lssvm" / "__init__.py"),
        str(src / "build" / "train_estimator"),
        "(6,)",
    ]
