"""LS-SVM estimators with scikit-learn's conventions, driving the LS-SVM
conjugate-gradient programs through their files.

The programs are found in $LSSVM_BIN_DIR, else in the build directory of the
repository this package comes from, else on PATH.
"""

from ._cv import LSSVMClassifierCV, LSSVMRegressorCV
from ._estimators import LSSVMClassifier, LSSVMRegressor
from ._programs import ProgramError, ProgramNotFoundError, find_program

__all__ = [
    "LSSVMClassifier",
    "LSSVMRegressor",
    "LSSVMClassifierCV",
    "LSSVMRegressorCV",
    "ProgramError",
    "ProgramNotFoundError",
    "find_program",
]
__version__ = "1.0.0"
