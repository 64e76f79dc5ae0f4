#include "evaluation.h"

#include <atomic>
#include <cstdint>

#include "kernel.h"
#include "parallel.h"
#include "simd.h"

namespace {

constexpr int kPoints = 64;    // new points per task
constexpr int kTraining = 64;  // training points per kernel block

int threadsFor(int count) {
  const int tasks = (count + kPoints - 1) / kPoints;
  return tasks >= 2 ? poolThreads() : 1;
}

long perThread(int outputs) {
  return separatedStride(static_cast<long>(kTraining + outputs) * kPoints);
}

}  // namespace

long evaluationWorkSize(int count, int outputs) {
  return perThread(outputs) * threadsFor(count) + kPageDoubles;
}

void evaluateSums(Kernel* kernel, long n, int count, int outputs, const double* coefficients,
                  const double* b, double* workStorage, double* out) {
  // The kernel is built with the training points as set 1: K(g, s) between
  // training point g and new point s is the same double as K(s, g) for all
  // three kernels (products and squared differences do not depend on the
  // order of their operands), and one of its rows covers consecutive new
  // points, whose sums then run side by side, each over g in ascending order.
  const int tasks = (count + kPoints - 1) / kPoints;
  const int threads = threadsFor(count);
  // Each thread's kernel values and sums on pages of their own.
  const long stride = perThread(outputs);
  double* work = alignToPage(workStorage);
  std::atomic<int> nextTask{0};
  auto body = [&](int thread, int) {
    double* psi = work + stride * thread;
    double* y = psi + static_cast<std::int64_t>(kTraining) * kPoints;
    for (int task = nextTask.fetch_add(1, std::memory_order_relaxed); task < tasks;
         task = nextTask.fetch_add(1, std::memory_order_relaxed)) {
      const int s0 = task * kPoints;
      const int width = count - s0 < kPoints ? count - s0 : kPoints;
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(outputs) * kPoints; ++i) y[i] = 0.0;
      for (long g0 = 0; g0 < n; g0 += kTraining) {
        const int rows = n - g0 < kTraining ? static_cast<int>(n - g0) : kTraining;
        for (int g = 0; g < rows; ++g)
          kernel->getKernelRow(static_cast<int>(g0 + g), s0, s0 + width, psi + g * kPoints);
        for (int r = 0; r < outputs; ++r)
          weightedRowSums(psi, kPoints, coefficients + r * n + g0, rows, y + r * kPoints, width);
      }
      for (int r = 0; r < outputs; ++r)
        for (int s = 0; s < width; ++s)
          out[s0 + s + static_cast<std::int64_t>(r) * count] = y[r * kPoints + s] + b[r];
    }
  };
  runJob(body, threads);
}
