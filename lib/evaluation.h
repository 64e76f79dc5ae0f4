// The sums of an evaluation: for every new point s and output r, the sum over
// the training points g in ascending order of coefficient(g, r) * K(g, s),
// plus the bias term. Each point's sum is done whole by one thread, so the
// results do not depend on how the points are shared out.
#ifndef LSSVM_EVALUATION_H
#define LSSVM_EVALUATION_H

class Kernel;

// The work area the sums need, in doubles (kernel values and sums of each thread).
long evaluationWorkSize(int count, int outputs);

// kernel: built with the n training points as set 1 and the count new points
// as set 2. coefficients[g + r * n]; out[s + r * count] = sum + b[r]. work:
// evaluationWorkSize(count, outputs) doubles.
void evaluateSums(Kernel* kernel, long n, int count, int outputs, const double* coefficients,
                  const double* b, double* work, double* out);

#endif
