"""scikit-learn's own estimator checks, for every estimator."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from lssvm import LSSVMClassifier, LSSVMClassifierCV, LSSVMRegressor, LSSVMRegressorCV


@parametrize_with_checks(
    [
        LSSVMClassifier(),
        LSSVMRegressor(),
        LSSVMClassifier(solver="pcg"),
        LSSVMRegressor(solver="pcg"),
        LSSVMClassifierCV(),
        LSSVMRegressorCV(),
    ]
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
