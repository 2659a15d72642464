#include "audio/fft_any_length.hpp"

#include <algorithm>
#include <complex>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "audio/fft_unit_roots.hpp"

namespace tavrel::audio::fft {

namespace {

using cdouble = std::complex<double>;

// x * w with w in double, rounded back to single precision.
inline cfloat times(cfloat x, cdouble w) {
  double re = static_cast<double>(x.real()) * w.real() - static_cast<double>(x.imag()) * w.imag();
  double im = static_cast<double>(x.real()) * w.imag() + static_cast<double>(x.imag()) * w.real();
  return {static_cast<float>(re), static_cast<float>(im)};
}

// w[i] *= k[i], written out: std::complex's operator* takes a slow path
// for the sake of infinities that cannot occur here.
inline void multiply(cfloat* w, const cfloat* k, std::uint64_t count) {
  float* a = reinterpret_cast<float*>(w);
  const float* b = reinterpret_cast<const float*>(k);
  for (std::uint64_t i = 0; i < 2 * count; i += 2) {
    const float re = a[i] * b[i] - a[i + 1] * b[i + 1];
    const float im = a[i] * b[i + 1] + a[i + 1] * b[i];
    a[i] = re;
    a[i + 1] = im;
  }
}

// w[i] *= k[-i] for i = 0 .. count-1 (k points at the last factor): the
// upper half of a symmetric spectrum stored as its lower half.
inline void multiply_reversed(cfloat* w, const cfloat* k, std::uint64_t count) {
  float* a = reinterpret_cast<float*>(w);
  for (std::uint64_t i = 0; i < count; ++i) {
    const cfloat f = *(k - static_cast<std::ptrdiff_t>(i));
    const float re = a[2 * i] * f.real() - a[2 * i + 1] * f.imag();
    const float im = a[2 * i] * f.imag() + a[2 * i + 1] * f.real();
    a[2 * i] = re;
    a[2 * i + 1] = im;
  }
}

// The smallest 2^a 3^b 5^c that is at least `target`: FFTW's fastest sizes.
std::uint64_t smooth_size_at_least(std::uint64_t target) {
  std::uint64_t best = std::uint64_t{1} << 63;
  for (std::uint64_t p5 = 1; p5 < best; p5 *= 5) {
    for (std::uint64_t p35 = p5; p35 < best; p35 *= 3) {
      std::uint64_t v = p35;
      while (v < target) v *= 2;
      best = std::min(best, v);
    }
  }
  return best;
}

std::vector<std::uint64_t> distinct_prime_factors(std::uint64_t n) {
  std::vector<std::uint64_t> factors;
  for (std::uint64_t f = 2; f * f <= n; ++f) {
    if (n % f == 0) {
      factors.push_back(f);
      while (n % f == 0) n /= f;
    }
  }
  if (n > 1) factors.push_back(n);
  return factors;
}

std::uint64_t pow_mod(std::uint64_t b, std::uint64_t e, std::uint64_t m) {
  std::uint64_t r = 1 % m;
  b %= m;
  while (e > 0) {
    if (e & 1) r = mul_mod(r, b, m);
    b = mul_mod(b, b, m);
    e >>= 1;
  }
  return r;
}

std::uint64_t primitive_root(std::uint64_t p) {
  const std::vector<std::uint64_t> factors = distinct_prime_factors(p - 1);
  for (std::uint64_t g = 2;; ++g) {
    bool generates = true;
    for (std::uint64_t f : factors) {
      if (pow_mod(g, (p - 1) / f, p) == 1) {
        generates = false;
        break;
      }
    }
    if (generates) return g;
  }
}

// x * g mod p for a small generator g, without a division.
inline std::uint64_t times_mod(std::uint64_t x, std::uint64_t g, std::uint64_t p) {
  if (g > 16 || p > (std::uint64_t{1} << 59)) return mul_mod(x, g, p);
  std::uint64_t y = x * g;
  while (y >= p) y -= p;
  return y;
}

}  // namespace

struct AnyLengthDft::Engine {
  virtual ~Engine() = default;
  // Whether run() may be given out == in (stride 1).
  virtual bool in_place() const = 0;
  // run() for an input that is real (imaginary parts zero) or whose output
  // is real (the input is conjugate-symmetric); routes that can use it
  // compute about half as much.
  virtual void run_symmetric(cfloat* in, cfloat* out, std::ptrdiff_t out_stride, Symmetry) { run(in, out, out_stride); }
  // n contiguous values at `in` (overwritten) to out[k * out_stride]; out may
  // be in itself (with stride 1).
  virtual void run(cfloat* in, cfloat* out, std::ptrdiff_t out_stride) = 0;
  virtual std::string describe() const = 0;
};

namespace {

using Engine = AnyLengthDft::Engine;

std::unique_ptr<Engine> make_engine(std::uint64_t n, int sign, DftRoute route, std::size_t threads);

// FFTW on the caller's arrays; the plan is made on first use and remade only
// when the arrays change.
// FFTW on the caller's arrays. Plans are made on first use and reused for
// other arrays of the same alignment, in-placeness and stride (rows of one
// matrix differ only in alignment).
class DirectEngine final : public Engine {
 public:
  DirectEngine(std::uint64_t n, int sign) : n_(n), sign_(sign) {}

  void run(cfloat* in, cfloat* out, std::ptrdiff_t out_stride) override {
    for (const Cached& c : plans_) {
      if (c.in_place == (in == out) && c.stride == out_stride && Plan::same_alignment(c.in, in) &&
          Plan::same_alignment(c.out, out)) {
        c.plan.execute_on(in, out);
        return;
      }
    }
    plans_.push_back(Cached{Plan::complex(n_, 1, 1, 0, out_stride, 0, in, out, sign_), in, out, out_stride, in == out});
    plans_.back().plan.execute();
  }

  bool in_place() const override { return true; }
  std::string describe() const override { return "fftw(" + std::to_string(n_) + ")"; }

 private:
  struct Cached {
    Plan plan;
    const void* in;
    const void* out;
    std::ptrdiff_t stride;
    bool in_place;
  };
  std::uint64_t n_;
  int sign_;
  std::vector<Cached> plans_;
};

// Bluestein: k*m = (k^2 + m^2 - (k-m)^2) / 2 turns the transform into a
// convolution with the chirp c[m] = exp(sign*pi*i*m^2/n), done by FFTW over a
// smooth length P >= 2n - 1. The chirp comes from exact roots of period 2n.
class BluesteinEngine final : public Engine {
 public:
  BluesteinEngine(std::uint64_t n, int sign)
      : n_(n), p_(smooth_size_at_least(2 * n - 1)), chirp_(2 * n, sign), work_(p_), kernel_(p_ / 2 + 1) {
    forward_ = Plan::complex(p_, 1, 1, 0, 1, 0, work_.data(), work_.data(), -1);
    backward_ = Plan::complex(p_, 1, 1, 0, 1, 0, work_.data(), work_.data(), +1);
    // Kernel: conj(c[j]) at j and P - j for |j| < n, scaled by 1/P so the
    // round trip needs no further scaling. It is symmetric (b[P-j] = b[j]),
    // so is its spectrum: keep bins 0 .. P/2 only.
    cfloat* b = work_.data();
    std::fill(b, b + p_, cfloat(0, 0));
    const double scale = 1.0 / static_cast<double>(p_);
    for_each_chirp([&](std::uint64_t j, cdouble c) {
      cfloat v(static_cast<float>(c.real() * scale), static_cast<float>(-c.imag() * scale));
      b[j] = v;
      if (j != 0) b[p_ - j] = v;
    });
    forward_.execute();
    std::copy(b, b + p_ / 2 + 1, kernel_.data());
  }

  bool in_place() const override { return true; }

  void run(cfloat* in, cfloat* out, std::ptrdiff_t out_stride) override {
    cfloat* w = work_.data();
    for_each_chirp([&](std::uint64_t m, cdouble c) { w[m] = times(in[m], c); });
    std::fill(w + n_, w + p_, cfloat(0, 0));
    forward_.execute();
    const cfloat* k = kernel_.data();
    const std::uint64_t half = p_ / 2;
    multiply(w, k, half + 1);
    multiply_reversed(w + half + 1, k + (p_ - half - 1), p_ - half - 1);
    backward_.execute();
    for_each_chirp([&](std::uint64_t m, cdouble c) { out[static_cast<std::ptrdiff_t>(m) * out_stride] = times(w[m], c); });
  }

  std::string describe() const override {
    return "bluestein(" + std::to_string(n_) + " over " + std::to_string(p_) + ")";
  }

 private:
  // Calls f(m, c[m]) for m = 0 .. n-1, with m^2 mod 2n kept incrementally.
  template <class F>
  void for_each_chirp(F&& f) const {
    const std::uint64_t period = 2 * n_;
    std::uint64_t e = 0;  // m^2 mod 2n
    std::uint64_t d = 1;  // (2m + 1) mod 2n
    for (std::uint64_t m = 0; m < n_; ++m) {
      f(m, chirp_(e));
      e += d;
      if (e >= period) e -= period;
      d += 2;
      if (d >= period) d -= period;
    }
  }

  std::uint64_t n_, p_;
  UnitRoots chirp_;
  Buffer<cfloat> work_, kernel_;
  Plan forward_, backward_;
};

// Rader: for a prime n with generator g, X[g^-r] = x[0] + sum_q x[g^q] w^(g^(q-r)),
// a cyclic convolution of length n - 1, which FFTW does fast when n - 1 is
// smooth.
class RaderEngine final : public Engine {
 public:
  RaderEngine(std::uint64_t n, int sign, std::size_t threads)
      : n_(n), g_(primitive_root(n)), work_(n - 1), kernel_(n - 1) {
    const std::uint64_t len = n - 1;
    if (fftw_suits(len)) {
      forward_ = Plan::complex(len, 1, 1, 0, 1, 0, work_.data(), work_.data(), -1);
      backward_ = Plan::complex(len, 1, 1, 0, 1, 0, work_.data(), work_.data(), +1);
    } else {
      // n - 1 has a large factor itself: the convolution's transforms take
      // the any-length route (a split, each row again Rader or Bluestein).
      spare_ = Buffer<cfloat>(len);
      conv_forward_ = make_engine(len, -1, DftRoute::automatic, threads);
      conv_backward_ = make_engine(len, +1, DftRoute::automatic, threads);
    }
    // kernel[q] = w^(g^-q) / (n-1); g^-q = g^(n-1-q), so walk t = n-1-q upwards.
    const UnitRoots roots(n, sign);
    const double scale = 1.0 / static_cast<double>(len);
    cfloat* b = conv_forward_ ? spare_.data() : kernel_.data();
    auto put = [&](std::uint64_t q, std::uint64_t e) {
      cdouble v = roots(e) * scale;
      b[q] = cfloat(static_cast<float>(v.real()), static_cast<float>(v.imag()));
    };
    put(0, 1);
    std::uint64_t e = 1;
    for (std::uint64_t t = 1; t < len; ++t) {
      e = times_mod(e, g_, n);
      put(len - t, e);
    }
    if (conv_forward_) {
      conv_forward_->run(b, kernel_.data(), 1);
    } else {
      Plan kernel_plan = Plan::complex(len, 1, 1, 0, 1, 0, kernel_.data(), kernel_.data(), -1);
      kernel_plan.execute();
    }
  }

  void run(cfloat* in, cfloat* out, std::ptrdiff_t out_stride) override {
    const std::uint64_t len = n_ - 1;
    cfloat* w = work_.data();
    cdouble sum(0, 0);
    // The walk g^q jumps all over `in`: fetch kPrefetch steps ahead so that
    // many cache misses are in flight at once.
    std::uint64_t e = 1, ahead = 1;  // g^q, g^(q + kPrefetch)
    for (std::uint64_t i = 0; i < kPrefetch; ++i) ahead = times_mod(ahead, g_, n_);
    for (std::uint64_t q = 0; q < len; ++q) {
      __builtin_prefetch(in + ahead);
      ahead = times_mod(ahead, g_, n_);
      w[q] = in[e];
      sum += cdouble(in[e].real(), in[e].imag());
      e = times_mod(e, g_, n_);
    }
    const cfloat first = in[0];
    const cfloat* k = kernel_.data();
    if (conv_forward_) {
      conv_forward_->run(w, spare_.data(), 1);
      multiply(spare_.data(), k, len);
      conv_backward_->run(spare_.data(), w, 1);
    } else {
      forward_.execute();
      multiply(w, k, len);
      backward_.execute();
    }
    // out[g^-r] = x[0] + w[r]; g^-r = g^(len - r): r = 0 at index 1, then
    // walk the index upwards as g^t, t = 1 .. len-1, which is r = len - t.
    out[out_stride] = first + w[0];
    e = 1;
    ahead = 1;
    for (std::uint64_t i = 0; i <= kPrefetch; ++i) ahead = times_mod(ahead, g_, n_);
    for (std::uint64_t t = 1; t < len; ++t) {
      __builtin_prefetch(out + static_cast<std::ptrdiff_t>(ahead) * out_stride, 1);
      ahead = times_mod(ahead, g_, n_);
      e = times_mod(e, g_, n_);
      out[static_cast<std::ptrdiff_t>(e) * out_stride] = first + w[len - t];
    }
    sum += cdouble(first.real(), first.imag());
    out[0] = cfloat(static_cast<float>(sum.real()), static_cast<float>(sum.imag()));
  }

  bool in_place() const override { return true; }
  static constexpr std::uint64_t kPrefetch = 24;

  std::string describe() const override {
    return "rader(" + std::to_string(n_) + (conv_forward_ ? " via " + conv_forward_->describe() : std::string()) + ")";
  }

 private:
  std::uint64_t n_, g_;
  Buffer<cfloat> work_, kernel_, spare_;
  Plan forward_, backward_;
  std::unique_ptr<Engine> conv_forward_, conv_backward_;
};

// One Cooley-Tukey step n = n1 x n2, either n1 suited to FFTW and n2 the
// large prime, or n1 a middling prime and n2 the rest of a long length:
//   x[n2*m1 + m2] --(n1-point DFTs over m1)--> A[n2*k1 + m2], twiddled by
//   w_n^(k1*m2) in place; then for each k1 the n2-point DFT over m2 (a row,
//   by any route) gives X[k1 + n1*k2].
// The n1-point columns are gathered a block of consecutive m2 at a time into
// a small buffer (FFTW over a long stride is slow), and the columns and rows
// are shared between two threads, each with its own scratch.
class SplitEngine final : public Engine {
 public:
  SplitEngine(std::uint64_t n1, std::uint64_t n2, int sign, std::size_t threads)
      : n1_(n1), n2_(n2), twiddles_(n1 * n2, sign) {
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, n1));
    for (std::size_t t = 0; t < workers; ++t) {
      Worker w;
      w.block = Buffer<cfloat>(n1 * kBlock);
      w.columns = Plan::complex(n1, kBlock, kBlock, 1, kBlock, 1, w.block.data(), w.block.data(), sign);
      w.rows = make_engine(n2, sign, DftRoute::automatic, 1);
      workers_.push_back(std::move(w));
    }
  }

  void run(cfloat* in, cfloat* out, std::ptrdiff_t out_stride) override {
    run_symmetric(in, out, out_stride, Symmetry::none);
  }

  void run_symmetric(cfloat* in, cfloat* out, std::ptrdiff_t out_stride, Symmetry symmetry) override {
    const std::uint64_t blocks = (n2_ + kBlock - 1) / kBlock;
    in_parallel([&](std::size_t t, std::size_t count) {
      for (std::uint64_t b = t; b < blocks; b += count) columns(workers_[t], in, b * kBlock);
    });
    // Rows in place. A real input makes row n1-k1 the conjugate mirror of
    // row k1, so only rows up to n1/2 are transformed; a real output makes
    // every row's output real, so rows go in pairs, one as the imaginary part.
    if (symmetry == Symmetry::real_output) {
      in_parallel([&](std::size_t t, std::size_t count) {
        Worker& w = workers_[t];
        if (w.pair.size() != n2_) w.pair = Buffer<cfloat>(n2_);
        for (std::uint64_t k1 = 2 * t; k1 < n1_; k1 += 2 * count) {
          cfloat* a = in + k1 * n2_;
          if (k1 + 1 == n1_) {
            row_in_place(w, a);
            break;
          }
          cfloat* b = a + n2_;
          cfloat* z = w.pair.data();
          for (std::uint64_t j = 0; j < n2_; ++j) z[j] = cfloat(a[j].real() - b[j].imag(), a[j].imag() + b[j].real());
          row_in_place(w, z);
          for (std::uint64_t j = 0; j < n2_; ++j) {
            a[j] = cfloat(z[j].real(), 0.0f);
            b[j] = cfloat(z[j].imag(), 0.0f);
          }
        }
      });
    } else {
      const std::uint64_t rows = symmetry == Symmetry::real_input ? n1_ / 2 + 1 : n1_;
      in_parallel([&](std::size_t t, std::size_t count) {
        for (std::uint64_t k1 = t; k1 < rows; k1 += count) row_in_place(workers_[t], in + k1 * n2_);
      });
    }
    // A blocked transpose into `out`: writing each row straight to its
    // strided places would touch every cache line of `out` n1 times.
    const bool mirrored = symmetry == Symmetry::real_input;
    in_parallel([&](std::size_t t, std::size_t count) {
      for (std::uint64_t b = t; b < blocks; b += count) {
        const std::uint64_t k2 = b * kBlock, end = std::min<std::uint64_t>(k2 + kBlock, n2_);
        for (std::uint64_t j = k2; j < end; ++j) {
          cfloat* to = out + static_cast<std::ptrdiff_t>(n1_ * j) * out_stride;
          for (std::uint64_t k1 = 0; k1 < n1_; ++k1) {
            // X[k1 + n1*j] = conj X[(n1-k1) + n1*(n2-1-j)] for a real input.
            const cfloat v = mirrored && 2 * k1 > n1_ ? std::conj(in[n2_ * (n1_ - k1) + (n2_ - 1 - j)]) : in[n2_ * k1 + j];
            to[static_cast<std::ptrdiff_t>(k1) * out_stride] = v;
          }
        }
      }
    });
  }

  bool in_place() const override { return false; }
  std::string describe() const override {
    return "split " + std::to_string(n1_) + " x " + workers_.front().rows->describe();
  }

 private:
  static constexpr std::size_t kBlock = 32;

  struct Worker {
    Buffer<cfloat> block;  // n1 x kBlock
    Plan columns;
    std::unique_ptr<Engine> rows;
    Buffer<cfloat> pair;    // two rows as one, for a real output
    Buffer<cfloat> result;  // for a row route that cannot work in place
  };

  void row_in_place(Worker& w, cfloat* row) {
    if (w.rows->in_place()) {
      w.rows->run(row, row, 1);
      return;
    }
    if (w.result.size() != n2_) w.result = Buffer<cfloat>(n2_);
    w.rows->run(row, w.result.data(), 1);
    std::copy(w.result.data(), w.result.data() + n2_, row);
  }

  // The n1-point DFTs of columns m2 .. m2 + kBlock - 1, twiddled, in place.
  void columns(Worker& w, cfloat* in, std::uint64_t m2) const {
    const std::uint64_t width = std::min<std::uint64_t>(kBlock, n2_ - m2);
    cfloat* block = w.block.data();
    for (std::uint64_t m1 = 0; m1 < n1_; ++m1) {
      const cfloat* from = in + n2_ * m1 + m2;
      cfloat* to = block + m1 * kBlock;
      std::copy(from, from + width, to);
      std::fill(to + width, to + kBlock, cfloat(0, 0));
    }
    w.columns.execute();
    const std::uint64_t n = n1_ * n2_;
    for (std::uint64_t k1 = 0; k1 < n1_; ++k1) {
      const cfloat* from = block + k1 * kBlock;
      cfloat* to = in + n2_ * k1 + m2;
      std::uint64_t e = k1 < (std::uint64_t{1} << 32) && m2 < (std::uint64_t{1} << 32) ? k1 * m2 % n : mul_mod(k1, m2, n);  // k1 * (m2 + b) mod n
      for (std::uint64_t b = 0; b < width; ++b) {
        to[b] = times(from[b], twiddles_(e));
        e += k1;
        if (e >= n) e -= n;
      }
    }
  }

  // Runs f(t, count) on `count` threads, t = 0 .. count-1, the caller's
  // thread being t = 0; rethrows the first failure.
  template <class F>
  void in_parallel(F&& f) {
    const std::size_t count = workers_.size();
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> failures(count);
    for (std::size_t t = 1; t < count; ++t) {
      threads.emplace_back([&, t] {
        try {
          f(t, count);
        } catch (...) {
          failures[t] = std::current_exception();
        }
      });
    }
    try {
      f(0, count);
    } catch (...) {
      failures[0] = std::current_exception();
    }
    for (std::thread& thread : threads) thread.join();
    for (std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

  std::uint64_t n1_, n2_;
  UnitRoots twiddles_;
  std::vector<Worker> workers_;
};

// The largest divisor d <= sqrt(n) with both d and n/d suited to FFTW, or 1.
std::uint64_t balanced_divisor(std::uint64_t n) {
  std::uint64_t d = 1;
  while ((d + 1) * (d + 1) <= n) ++d;
  for (; d > 1; --d) {
    if (n % d == 0 && fftw_suits(d) && fftw_suits(n / d)) return d;
  }
  return 1;
}

std::unique_ptr<Engine> make_engine(std::uint64_t n, int sign, DftRoute route, std::size_t threads) {
  if (route == DftRoute::fftw || n <= 2 || fftw_suits(n)) return std::make_unique<DirectEngine>(n, sign);
  if (route == DftRoute::bluestein) return std::make_unique<BluesteinEngine>(n, sign);
  if (n > kFftwLongLength) {
    // Too long for FFTW alone: two factors near the square root, each in cache.
    const std::uint64_t d = balanced_divisor(n);
    if (d > 1) return std::make_unique<SplitEngine>(d, n / d, sign, threads);
  }
  const std::uint64_t p = largest_prime_factor(n);
  if (p <= kFftwLargestGoodPrime) {
    // A long length with a middling prime: p-point columns, rows of n/p.
    return std::make_unique<SplitEngine>(p, n / p, sign, threads);
  }
  if (p == n) {
    if (route == DftRoute::rader || fftw_is_fast_at(n - 1)) return std::make_unique<RaderEngine>(n, sign, threads);
    return std::make_unique<BluesteinEngine>(n, sign);
  }
  if (fftw_suits(n / p)) return std::make_unique<SplitEngine>(n / p, p, sign, threads);
  return std::make_unique<BluesteinEngine>(n, sign);
}

}  // namespace

AnyLengthDft::AnyLengthDft(std::uint64_t n, int sign, DftRoute route)
    : n_(n), engine_(make_engine(n, sign, route, std::min(2u, std::max(1u, std::thread::hardware_concurrency())))) {}
AnyLengthDft::~AnyLengthDft() = default;
AnyLengthDft::AnyLengthDft(AnyLengthDft&&) noexcept = default;
AnyLengthDft& AnyLengthDft::operator=(AnyLengthDft&&) noexcept = default;

void AnyLengthDft::execute(cfloat* in, cfloat* out) { engine_->run(in, out, 1); }

void AnyLengthDft::execute_in_place(cfloat* data, Symmetry symmetry) {
  if (engine_->in_place()) {
    engine_->run_symmetric(data, data, 1, symmetry);
    return;
  }
  Buffer<cfloat> result(n_);
  engine_->run_symmetric(data, result.data(), 1, symmetry);
  std::copy(result.data(), result.data() + n_, data);
}

std::string AnyLengthDft::describe() const { return engine_->describe(); }

}  // namespace tavrel::audio::fft
