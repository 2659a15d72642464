/*
 * Wraps FFTW's guru64 planner and executors behind Plan, which holds the FFTW handle as an untyped
 * pointer. Each factory first probes for memory, then plans under one process-wide mutex and turns
 * a null plan into OtherFailure; destruction takes the same mutex, while execution takes none.
 * When TAVREL_RESAMPLER is not defined, the factories throw instead, so no Plan ever holds a
 * handle and the remaining methods have nothing to do.
 */
#include "audio/grids/fft_fftw.hpp"

#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "base/failure.hpp"

#if defined(TAVREL_RESAMPLER)
#include <fftw3.h>
#endif

namespace tavrel::audio::fft {

#if defined(TAVREL_RESAMPLER)

namespace {

// A function-local static is constructed on first use, under the language's own thread-safe
// initialisation, so plans made during static initialisation find it ready.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

// FFTW's planner aborts the process when its own allocations fail, so ask
// for the room its tables will need first: when that much is not there, the
// caller gets std::bad_alloc instead of a crash.
void check_planning_headroom(std::size_t n) {
  // Guards the product below: cfloat takes 8 bytes, so the probe is 16 * n bytes (16,000,000 for a
  // million points), which would wrap for a huge n and ask for too little.
  if (n > static_cast<std::size_t>(-1) / (2 * sizeof(cfloat))) throw std::bad_alloc();
  void* probe = std::malloc(2 * n * sizeof(cfloat));
  if (probe == nullptr) throw std::bad_alloc();
  std::free(probe);
}

// Strides count elements of the array they apply to, not bytes: floats on a real side, complex
// values on a complex side.
fftwf_iodim64 dim(std::size_t n, std::ptrdiff_t is, std::ptrdiff_t os) {
  fftwf_iodim64 d;
  d.n = static_cast<std::ptrdiff_t>(n);
  d.is = is;
  d.os = os;
  return d;
}

// A throw from here unwinds through the caller's lock_guard, so the planner lock is released on
// failure too.
void* require(fftwf_plan plan, std::size_t n) {
  if (plan == nullptr) {
    throw OtherFailure("FFTW could not plan a transform of " + std::to_string(n) + " points");
  }
  return plan;
}

}  // namespace


Plan Plan::complex(std::size_t n, std::size_t howmany, std::ptrdiff_t istride, std::ptrdiff_t idist,
                   std::ptrdiff_t ostride, std::ptrdiff_t odist, cfloat* in, cfloat* out, int sign) {
  check_planning_headroom(n);
  fftwf_iodim64 d = dim(n, istride, ostride);
  fftwf_iodim64 h = dim(howmany, idist, odist);
  std::lock_guard<std::mutex> hold(planner_lock());
  // With howmany of 1 the batch rank is 0, so FFTW ignores h and both distances. FFTW_ESTIMATE
  // leaves the arrays untouched while planning, so they may already hold data.
  fftwf_plan p = fftwf_plan_guru64_dft(1, &d, howmany > 1 ? 1 : 0, &h, reinterpret_cast<fftwf_complex*>(in),
                                       reinterpret_cast<fftwf_complex*>(out), sign, FFTW_ESTIMATE);
  return Plan(require(p, n));
}

Plan Plan::real_to_complex(std::size_t n, std::size_t howmany, const float* in, std::ptrdiff_t istride,
                           std::ptrdiff_t idist, cfloat* out, std::ptrdiff_t odist) {
  check_planning_headroom(n);
  // The length is the count of reals, not of bins: n = 8 writes 5 bins per signal, at stride 1.
  fftwf_iodim64 d = dim(n, istride, 1);
  fftwf_iodim64 h = dim(howmany, idist, odist);
  std::lock_guard<std::mutex> hold(planner_lock());
  // FFTW_PRESERVE_INPUT: the input is the caller's and is only read.
  fftwf_plan p = fftwf_plan_guru64_dft_r2c(1, &d, howmany > 1 ? 1 : 0, &h, const_cast<float*>(in),
                                           reinterpret_cast<fftwf_complex*>(out),
                                           FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  return Plan(require(p, n));
}

Plan Plan::complex_to_real(std::size_t n, std::size_t howmany, cfloat* in, std::ptrdiff_t idist, float* out,
                           std::ptrdiff_t ostride, std::ptrdiff_t odist, bool preserve_input) {
  check_planning_headroom(n);
  fftwf_iodim64 d = dim(n, 1, ostride);
  fftwf_iodim64 h = dim(howmany, idist, odist);
  std::lock_guard<std::mutex> hold(planner_lock());
  // FFTW_DESTROY_INPUT lets FFTW use the bins as scratch space, so a caller that runs the same
  // spectrum again must ask for preserve_input.
  fftwf_plan p = fftwf_plan_guru64_dft_c2r(1, &d, howmany > 1 ? 1 : 0, &h, reinterpret_cast<fftwf_complex*>(in), out,
                                           FFTW_ESTIMATE | (preserve_input ? FFTW_PRESERVE_INPUT : FFTW_DESTROY_INPUT));
  return Plan(require(p, n));
}

Plan& Plan::operator=(Plan&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties other, the outer one installs its handle here and yields the old
    // one, which dying destroys under the planner lock at the end of this block.
    Plan dying(std::exchange(plan_, std::exchange(other.plan_, nullptr)));
  }
  return *this;
}

Plan::~Plan() {
  // Default-constructed and moved-from plans leave here without touching the lock.
  if (plan_ == nullptr) return;
  std::lock_guard<std::mutex> hold(planner_lock());
  fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void Plan::execute() const { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

void Plan::execute_on(const float* in, cfloat* out) const {
  // The const_cast holds because real_to_complex plans with FFTW_PRESERVE_INPUT.
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), const_cast<float*>(in), reinterpret_cast<fftwf_complex*>(out));
}

// Overwrites the bins at in unless the plan was made with preserve_input.
void Plan::execute_on(cfloat* in, float* out) const {
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(plan_), reinterpret_cast<fftwf_complex*>(in), out);
}

// The new arrays must also match the plan in being the same array or two different ones.
void Plan::execute_on(cfloat* in, cfloat* out) const {
  fftwf_execute_dft(static_cast<fftwf_plan>(plan_), reinterpret_cast<fftwf_complex*>(in),
                    reinterpret_cast<fftwf_complex*>(out));
}

// Compares offsets from FFTW's SIMD boundary, so two equally misaligned pointers match.
bool Plan::same_alignment(const void* a, const void* b) {
  return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(a))) ==
         fftwf_alignment_of(static_cast<float*>(const_cast<void*>(b)));
}

#else  // a build without FFTW: nothing can be planned

namespace {
// Being noreturn lets the factories below end without returning a Plan.
[[noreturn]] void no_fftw() { throw OtherFailure("the resampler is not part of this build"); }
}  // namespace

Plan Plan::complex(std::size_t, std::size_t, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, cfloat*,
                   cfloat*, int) {
  no_fftw();
}
Plan Plan::real_to_complex(std::size_t, std::size_t, const float*, std::ptrdiff_t, std::ptrdiff_t, cfloat*,
                           std::ptrdiff_t) {
  no_fftw();
}
Plan Plan::complex_to_real(std::size_t, std::size_t, cfloat*, std::ptrdiff_t, float*, std::ptrdiff_t,
                           std::ptrdiff_t, bool) {
  no_fftw();
}
Plan& Plan::operator=(Plan&& other) noexcept {
  std::swap(plan_, other.plan_);
  return *this;
}
Plan::~Plan() = default;
void Plan::execute() const {}
void Plan::execute_on(const float*, cfloat*) const {}
void Plan::execute_on(cfloat*, float*) const {}
void Plan::execute_on(cfloat*, cfloat*) const {}
bool Plan::same_alignment(const void*, const void*) { return true; }

#endif  // TAVREL_RESAMPLER

}  // namespace tavrel::audio::fft
