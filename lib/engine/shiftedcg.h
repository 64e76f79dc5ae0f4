// Conjugate gradients for a family of bordered systems that differ by a
// multiple of one diagonal, all from one Krylov space: the systems
//   (K + c_j * T^-1) x + beta_j * 1 = b,   sum of x_i = 0,   j = 0 ... J - 1,
// K being the kernel matrix and T = diag(t_i), t_i > 0 on the rows a set
// solves for and 0 on the rows it leaves out (where x is 0, and which
// neither the equations nor the sum include). This is the LS-SVM's system
// with its bias beta (the classifier's in the form x = y * alpha). With
// S = diag(sqrt(t_i)), s = S * 1 and x = S * u they are, on the subspace
// s . u = 0 with Q = I - s * s^T / (s . s) its projector,
//   (Q * S * K * S * Q + c_j * I) u = Q * S * b,
// shifts of one operator, whose Krylov spaces from Q * S * b are one and the
// same: one product per iteration serves every c_j. This is where the search
// runs every grid value of gamma that the rank rule gives no preconditioner
// (c_j = 1/g_j, t_i the parameter file's gamma_i, or 1), in place of one run
// per grid value.
//
// Per set, the seed is the smallest shift c_0 (the hardest system): plain
// conjugate gradients on H = Q * S * K * S * Q + c_0 * I with r = Q * S * b,
// p = r, rr = r . r. Q * v is v_i - (mu * s_i), mu = (s . v) / (s . s). An
// iteration, for every set that has a shift still running:
//   P_i = s_i * p_i; W = K * P (the shared product, from +0);
//   h_i = s_i * W_i + c_0 * p_i (s_i = 0: h_i = +0 + c_0 * p_i); h = Q * h;
//   pHp = sum over i ascending of p_i * h_i;
//   a = rr / pHp; r_i = r_i - a * h_i; rr' = sum over i ascending of r_i * r_i;
//   q = sum over i ascending, rows with s_i > 0, of (r_i / s_i)^2
//     (so that sqrt(q) is the norm of the residual of the original system
//     with the bias that fits it best in the norm weighted by t);
//   b' = rr' / rr;
//   for every shift j still running, with d = c_j - c_0 and z, z_old its
//   residual's factors (r_j = z * r; both 1 at the start; a_old = 1 and
//   b_old = 0 before the first iteration):
//     z_new = (z * z_old * a_old)
//             / ((a * b_old) * (z_old - z) + (z_old * a_old) * (1 + d * a)),
//     a_j = a * (z_new / z), b_j = b' * ((z_new / z) * (z_new / z)),
//     u_i = u_i + a_j * p_j,i;  p_j,i = z_new * r_i + b_j * p_j,i;
//   then a_old = a, b_old = b', p_i = r_i + b' * p_i, rr = rr'.
// Every product above is rounded before it is added; each sum runs over i
// ascending from +0 on one thread, so the bytes do not depend on threads.
// Each shift of each set stops by the rules of the programs: its residual
// |z_new| * sqrt(q) below eps * |b|, or deltaFi below deltaStop, with
// Fi = -(sum over i ascending of x_i * (z_new * r_i / s_i + b_i)) * 0.5
// (x_i = s_i * u_i; rows with s_i = 0 left out); a set whose pHp or rr is
// exactly 0 cannot step and all its shifts stop. The bias is left to the
// caller: the mean of b - (K + c_j * T^-1) x over the set's rows is the one
// that fits best.
#ifndef LSSVM_ENGINE_SHIFTEDCG_H
#define LSSVM_ENGINE_SHIFTEDCG_H

#include <memory>
#include <vector>

#include "engine/setproduct.h"

namespace engine {

class ShiftedCG {
 public:
  struct Set {
    const double* b;  // right-hand side, N values (0 where the set's t is 0)
    const double* t;  // N values t_i >= 0
  };
  // shifts: c_0 < c_1 < ... (the first is the seed). product: W = K * P for
  // the sets' vectors (P is 0 where the set's t is 0, and W is not used
  // there, so the product may leave those rows out).
  ShiftedCG(long n, const std::vector<Set>& sets, const std::vector<double>& shifts, double eps,
            double deltaStop, SetProduct& product);

  // Iterations until every shift of every set has stopped or kMax are done.
  void run(int kMax);

  // Writes the solution x = S * u of set v at shift j (N values) to x.
  void solution(int v, int j, double* x) const;
  // The iterations until shift j had stopped in every set.
  int count(int j) const { return _count[static_cast<std::size_t>(j)]; }
  // Whether shift j was still running in some set at kMax.
  bool limitReached(int j) const;

 private:
  bool iterate();

  long _n;
  int _sets;
  int _shifts;
  std::vector<Set> _info;
  std::vector<double> _c;
  double _deltaStop;
  SetProduct& _product;
  int _k = 0;
  std::unique_ptr<double[]> _scale;              // per set: s_i
  std::unique_ptr<double[]> _r, _p, _P, _W, _h;  // per set
  std::unique_ptr<double[]> _u, _pj;             // per set and shift
  std::vector<double> _rr, _ss, _threshold, _aOld, _bOld;  // per set
  std::vector<double> _z, _zOld, _previousFi;  // per set and shift
  std::vector<char> _running;                  // per set and shift
  std::vector<char> _stepping;                 // per set, this iteration
  std::vector<double> _alpha, _beta, _q;       // per set, this iteration
  std::vector<char> _stuck;                    // per set, this iteration
  std::vector<int> _count;
  std::vector<SymmetricProduct::Vector> _products;
  std::vector<int> _setOf;  // the set of each vector of a product
};

}  // namespace engine

#endif
