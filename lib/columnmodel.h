// The models that the training engines compute from their solutions, so
// that the same solutions give the same bytes in every engine.
//
// The model of one classifier output column from the solutions of its two
// systems H * eta = y and H * nu = 1: s = y . eta, b = (1 . eta) / s and
// alfa = nu - ((1 . eta) * eta) / s, the sums in ascending index from +0,
// each product rounded before it is added.
#ifndef LSSVM_COLUMNMODEL_H
#define LSSVM_COLUMNMODEL_H

// Writes b and the n support values alfa; returns false, writing nothing,
// when s is exactly 0 (the column has no bias term).
bool classifierColumnModel(long n, const double* y, const double* eta, const double* nu, double* b,
                           double* alfa);

// The model of one output of the estimator solved as (K + D) eta = 1 and
// (K + D) nu = y: b = (1 . nu) / (1 . eta), alfa = nu - b * eta, the sums
// in ascending index from +0. Writes b and the n support values alfa.
void estimatorOutputModel(long n, const double* eta, const double* nu, double* b, double* alfa);

#endif
