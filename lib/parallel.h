// The cores this process may run on.
#ifndef LSSVM_PARALLEL_H
#define LSSVM_PARALLEL_H

// The number of CPUs in the process's affinity mask (at least 1).
int usableCores();

#endif
