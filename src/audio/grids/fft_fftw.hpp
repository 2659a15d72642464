// The small surface through which the resampler uses FFTW (single precision):
// aligned buffers that report exhaustion as std::bad_alloc, and plans that are
// made and destroyed under one process-wide lock (FFTW's planner is not
// thread-safe; executing a plan is).
//
// All lengths and strides are 64-bit (FFTW's guru64 interface), so transforms
// past 2^31 - 1 points work when memory allows.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "audio/large_memory.hpp"

namespace tavrel::audio::fft {

using cfloat = std::complex<float>;

// An owned array of `size` values of T (float or cfloat), from
// allocate_large: aligned, zero when large (large_memory_is_zeroed), else
// uninitialised. Movable, not copyable. Not thread-safe beyond what T[] is.
template <class T>
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t size) : data_(static_cast<T*>(allocate_large(bytes_for(size)))), size_(size) {}
  Buffer(Buffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      free_large(data_, size_ * sizeof(T));
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { free_large(data_, size_ * sizeof(T)); }

  T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) const { return data_[i]; }
  void reset() { *this = Buffer(); }

 private:
  static std::size_t bytes_for(std::size_t size);
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

template <class T>
std::size_t Buffer<T>::bytes_for(std::size_t size) {
  // Past PTRDIFF_MAX bytes no allocation can succeed (and FFTW's strides
  // could not address it).
  if (size > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
  return size * sizeof(T);
}

// One FFTW plan, made with FFTW_ESTIMATE for the arrays it is given and run
// on exactly those arrays. Making and destroying take the planner lock;
// execute() does not and may run on several plans at once. A plan that FFTW
// cannot make throws OtherFailure.
class Plan {
 public:
  // `howmany` complex transforms of length n: element j of transform t is at
  // in[t*idist + j*istride] (out likewise). sign is FFTW_FORWARD (-1) or
  // FFTW_BACKWARD (+1). Unnormalised. in == out is allowed.
  static Plan complex(std::size_t n, std::size_t howmany, std::ptrdiff_t istride, std::ptrdiff_t idist,
                      std::ptrdiff_t ostride, std::ptrdiff_t odist, cfloat* in, cfloat* out, int sign);
  // Real to half-complex, `howmany` at once: n reals (element j of signal t
  // at in[t*idist + j*istride]) to n/2 + 1 bins each (contiguous, signal t
  // at out + t*odist). Preserves the input.
  static Plan real_to_complex(std::size_t n, std::size_t howmany, const float* in, std::ptrdiff_t istride,
                              std::ptrdiff_t idist, cfloat* out, std::ptrdiff_t odist);
  // Half-complex to real, `howmany` at once: n/2 + 1 bins (signal t at
  // in + t*idist) to n reals (element j of signal t at out[t*odist + j*ostride]).
  // Destroys the input bins unless `preserve_input`.
  static Plan complex_to_real(std::size_t n, std::size_t howmany, cfloat* in, std::ptrdiff_t idist, float* out,
                              std::ptrdiff_t ostride, std::ptrdiff_t odist, bool preserve_input = false);

  Plan() = default;
  Plan(Plan&& other) noexcept : plan_(std::exchange(other.plan_, nullptr)) {}
  Plan& operator=(Plan&& other) noexcept;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan();

  void execute() const;
  // Runs a real-to-complex (complex-to-real) plan on other arrays of the same
  // sizes and strides, which must be as aligned as those it was made for
  // (same_alignment). Saves planning the same transform again.
  void execute_on(const float* in, cfloat* out) const;
  void execute_on(cfloat* in, float* out) const;
  void execute_on(cfloat* in, cfloat* out) const;
  static bool same_alignment(const void* a, const void* b);
  explicit operator bool() const { return plan_ != nullptr; }

 private:
  explicit Plan(void* plan) : plan_(plan) {}
  void* plan_ = nullptr;  // fftwf_plan
};

}  // namespace tavrel::audio::fft
