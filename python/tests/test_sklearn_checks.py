"""scikit-learn's own estimator checks, for both estimators."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from lssvm import LSSVMClassifier, LSSVMRegressor


@parametrize_with_checks(
    [LSSVMClassifier(), LSSVMRegressor(), LSSVMClassifier(solver="pcg"), LSSVMRegressor(solver="pcg")]
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
