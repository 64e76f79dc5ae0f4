/*
 * Maps a kernel type string to a kernel object. The letters are tested first; whatever is left
 * goes through strtol, so a string without a leading number gives degree 0.
 */
#include "kernelchoice.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "binfile.h"
#include "linkernel.h"
#include "polkernel.h"
#include "rbfkernel.h"

bool isRbfKernel(const char* kernelType) {
  return kernelType[0] == 'R';
}

int polynomialDegree(const char* kernelType) {
  const long value = std::strtol(kernelType, nullptr, 10);
  // The unsigned steps keep the low 32 bits: where long has 64 bits, "4294967299" becomes 3, and
  // that reduced value is what createKernel compares with its limit.
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned long>(value)));
}

std::unique_ptr<Kernel> createKernel(const char* kernelType, double sigma, int size1, int size2,
                                     int dimX, const double* vectorX1, const double* vectorX2) {
  if (isRbfKernel(kernelType))
    return std::make_unique<RBFKernel>(sigma, size1, size2, dimX, vectorX1, vectorX2);
  if (kernelType[0] == 'L')
    return std::make_unique<LinKernel>(size1, size2, dimX, vectorX1, vectorX2);
  const int degree = polynomialDegree(kernelType);
  if (degree > 10000)
    binfile::fail(std::string("ERROR polynomial degree above 10000 : ") + kernelType + " !\n");
  return std::make_unique<PolKernel>(degree, size1, size2, dimX, vectorX1, vectorX2);
}
