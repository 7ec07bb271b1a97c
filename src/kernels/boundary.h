// The .Call boundary of the kernels: C++ exceptions become R errors only
// after every C++ frame of the call has unwound (an R error is a long jump,
// which would skip destructors), and an interrupt seen by parallel_for()
// becomes an R error once the workers have joined.
#ifndef TAVREK_KERNELS_BOUNDARY_H
#define TAVREK_KERNELS_BOUNDARY_H

#include <R.h>
#include <Rinternals.h>

#include <exception>
#include <new>
#include <string>

namespace tavrek_kernels {

// Thrown on the calling thread when the user interrupted a parallel_for().
struct interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted by the user"; }
};

// f() builds and returns the routine's result. Objects it protected are
// released by R's error handling if it throws.
template <typename F>
SEXP call_boundary(F f) {
  std::string message;
  try {
    return f();
  } catch (const std::bad_alloc&) {
    message = "not enough memory for the computation";
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown C++ exception";
  }
  Rf_error("%s", message.c_str());
  return R_NilValue;  // not reached
}

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_BOUNDARY_H
