// The .Call entries of the kernels module, one block per source file. Each
// takes and returns SEXPs; arguments are checked by the R callers, which
// pass plain vectors of the documented types and lengths.
#ifndef TAVREK_KERNELS_ROUTINES_H
#define TAVREK_KERNELS_ROUTINES_H

#include <Rinternals.h>

extern "C" {

}

#endif  // TAVREK_KERNELS_ROUTINES_H
