// The kernel that a kernel type string names, as the programs take it on
// their command line: the choice and the reading of the polynomial degree.
#ifndef LSSVM_KERNELCHOICE_H
#define LSSVM_KERNELCHOICE_H

#include <memory>

#include "kernel.h"

// Chooses the kernel by the first character of kernelType: 'R' gives the RBF
// kernel, 'L' the linear kernel, anything else the polynomial kernel whose
// degree is the decimal value of the string. Degrees above 10000 are refused
// (the message is printed and binfile::Failure thrown).
std::unique_ptr<Kernel> createKernel(const char* kernelType, double sigma, int size1, int size2,
                                     int dimX, const double* vectorX1, const double* vectorX2);

// True when kernelType names the RBF kernel (the only one that uses sigma).
bool isRbfKernel(const char* kernelType);

// The polynomial degree that a kernel type string stands for (strtol's value
// taken modulo 2^32, as a conversion to a 32-bit int does).
int polynomialDegree(const char* kernelType);

#endif
