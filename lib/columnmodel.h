// The model of one classifier output column from the solutions of its two
// systems H * eta = y and H * nu = 1: s = y . eta, b = (1 . eta) / s and
// alfa = nu - ((1 . eta) * eta) / s, the sums in ascending index from +0,
// each product rounded before it is added. Every training engine computes
// a column's model here, so the same solutions give the same bytes.
#ifndef LSSVM_COLUMNMODEL_H
#define LSSVM_COLUMNMODEL_H

// Writes b and the n support values alfa; returns false, writing nothing,
// when s is exactly 0 (the column has no bias term).
bool classifierColumnModel(long n, const double* y, const double* eta, const double* nu, double* b,
                           double* alfa);

#endif
