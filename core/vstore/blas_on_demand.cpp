// The BLAS and LAPACK routines the vector index library calls, loaded from the system's libraries
// (libblas.so.3, liblapack.so.3) by the first call instead of at the program's start: the optimised
// BLAS behind them is large and gives every thread of the process its own thread-local block, and
// a daemon that never trains or searches an index (a folder sync) has no use for it.
//
// Each routine forwards its arguments as they came, plus the length 1 of each one-letter argument
// that the Fortran calling convention passes after the others. A library or routine that is missing
// ends the process with a line that names it, as a missing library at start did.
#include "core/vstore/blas_on_demand.hpp"

#include <cstddef>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

#include "base/log.hpp"

// The routines as the index library declares them (an int result that no caller reads).
extern "C" {
int sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
           const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
           const float* beta, float* c, const int* ldc);
int dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
           const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
           const double* beta, double* c, const int* ldc);
int ssyrk_(const char* uplo, const char* trans, const int* n, const int* k, const float* alpha,
           const float* a, const int* lda, const float* beta, float* c, const int* ldc);
int sgeqrf_(const int* m, const int* n, float* a, const int* lda, float* tau, float* work, const int* lwork,
            int* info);
int sorgqr_(const int* m, const int* n, const int* k, float* a, const int* lda, const float* tau, float* work,
            const int* lwork, int* info);
int sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a, const int* lda,
            float* s, float* u, const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork,
            int* info);
int dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
            double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
            int* info);
int dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
           double* work, const int* lwork, int* info);
}

namespace {

// Each library is opened once; the handle also finds what it depends on (the optimised BLAS behind
// the system's libblas.so.3).
void* library_handle(const char* library) { return ::dlopen(library, RTLD_NOW | RTLD_LOCAL); }

void* resolve(const char* library, const char* routine) {
  void* handle = library_handle(library);
  void* address = handle != nullptr ? ::dlsym(handle, routine) : nullptr;
  if (address == nullptr) {
    const char* error = ::dlerror();
    vandrelle::base::log(
        vandrelle::base::LogLevel::error, "vstore",
        std::string("cannot load ") + routine + " from " + library + ": " + (error ? error : "not found"));
    std::abort();
  }
  return address;
}

template <typename F>
F routine(const char* library, const char* name) {
  return reinterpret_cast<F>(resolve(library, name));
}

constexpr const char* kBlas = "libblas.so.3";
constexpr const char* kLapack = "liblapack.so.3";
constexpr std::size_t kOne = 1;  // the length of a one-letter argument

}  // namespace

extern "C" {

int sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
           const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
           const float* beta, float* c, const int* ldc) {
  using F = void (*)(const char*, const char*, const int*, const int*, const int*, const float*, const float*,
                     const int*, const float*, const int*, const float*, float*, const int*, std::size_t,
                     std::size_t);
  static const F f = routine<F>(kBlas, "sgemm_");
  f(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, kOne, kOne);
  return 0;
}

int dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
           const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
           const double* beta, double* c, const int* ldc) {
  using F = void (*)(const char*, const char*, const int*, const int*, const int*, const double*,
                     const double*, const int*, const double*, const int*, const double*, double*, const int*,
                     std::size_t, std::size_t);
  static const F f = routine<F>(kBlas, "dgemm_");
  f(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, kOne, kOne);
  return 0;
}

int ssyrk_(const char* uplo, const char* trans, const int* n, const int* k, const float* alpha,
           const float* a, const int* lda, const float* beta, float* c, const int* ldc) {
  using F = void (*)(const char*, const char*, const int*, const int*, const float*, const float*, const int*,
                     const float*, float*, const int*, std::size_t, std::size_t);
  static const F f = routine<F>(kBlas, "ssyrk_");
  f(uplo, trans, n, k, alpha, a, lda, beta, c, ldc, kOne, kOne);
  return 0;
}

int sgeqrf_(const int* m, const int* n, float* a, const int* lda, float* tau, float* work, const int* lwork,
            int* info) {
  using F = void (*)(const int*, const int*, float*, const int*, float*, float*, const int*, int*);
  static const F f = routine<F>(kLapack, "sgeqrf_");
  f(m, n, a, lda, tau, work, lwork, info);
  return 0;
}

int sorgqr_(const int* m, const int* n, const int* k, float* a, const int* lda, const float* tau, float* work,
            const int* lwork, int* info) {
  using F = void (*)(const int*, const int*, const int*, float*, const int*, const float*, float*, const int*,
                     int*);
  static const F f = routine<F>(kLapack, "sorgqr_");
  f(m, n, k, a, lda, tau, work, lwork, info);
  return 0;
}

int sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a, const int* lda,
            float* s, float* u, const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork,
            int* info) {
  using F = void (*)(const char*, const char*, const int*, const int*, float*, const int*, float*, float*,
                     const int*, float*, const int*, float*, const int*, int*, std::size_t, std::size_t);
  static const F f = routine<F>(kLapack, "sgesvd_");
  f(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info, kOne, kOne);
  return 0;
}

int dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
            double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
            int* info) {
  using F = void (*)(const char*, const char*, const int*, const int*, double*, const int*, double*, double*,
                     const int*, double*, const int*, double*, const int*, int*, std::size_t, std::size_t);
  static const F f = routine<F>(kLapack, "dgesvd_");
  f(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info, kOne, kOne);
  return 0;
}

int dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
           double* work, const int* lwork, int* info) {
  using F = void (*)(const char*, const char*, const int*, double*, const int*, double*, double*, const int*,
                     int*, std::size_t, std::size_t);
  static const F f = routine<F>(kLapack, "dsyev_");
  f(jobz, uplo, n, a, lda, w, work, lwork, info, kOne, kOne);
  return 0;
}

}  // extern "C"

namespace vandrelle::vstore {

bool optimised_blas() {
  static const bool optimised = [] {
    void* handle = library_handle(kBlas);
    return handle != nullptr && ::dlsym(handle, "openblas_get_config") != nullptr;
  }();
  return optimised;
}

BlasSgemm optimised_sgemm() {
  static const BlasSgemm found = optimised_blas() ? &sgemm_ : nullptr;
  return found;
}

}  // namespace vandrelle::vstore
