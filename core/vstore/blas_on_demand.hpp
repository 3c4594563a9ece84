// The system's BLAS, which the vector index library calls and which the program loads at the first
// call instead of at its start (blas_on_demand.cpp).
#pragma once

namespace vandrelle::vstore {

using BlasSgemm = int (*)(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                          const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
                          const float* beta, float* c, const int* ldc);

// True when the system's BLAS is the optimised one (OpenBLAS, which the packages install in the
// place of the reference one); loads it on the first call. Thread-safe.
bool optimised_blas();

// The BLAS's matrix product when it is the optimised one, else null. Thread-safe.
BlasSgemm optimised_sgemm();

}  // namespace vandrelle::vstore
