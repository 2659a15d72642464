#include "audio/smooth_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/fft_fftw.hpp"
#include "audio/fft_unit_roots.hpp"
#include "audio/grid_kernel.hpp"
#include "audio/large_memory.hpp"
#include "audio/worker_pool.hpp"
#include "base/failure.hpp"

namespace tavrel::audio::grid {
namespace {

using fft::Buffer;
using fft::Plan;

// Up to this length the grid is one row: a single FFTW transform.
constexpr std::uint64_t kOneRowLength = std::uint64_t{1} << 15;
// Columns transformed together, copied into a small contiguous block.
constexpr std::uint64_t kColumnBlock = 8;

bool smooth(std::uint64_t n) {
  for (std::uint64_t p : {2, 3, 5, 7}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

std::uint64_t next_smooth(std::uint64_t n, std::uint64_t multiple_of = 1) {
  n = (n + multiple_of - 1) / multiple_of * multiple_of;
  while (!smooth(n)) n += multiple_of;
  return n;
}

struct Split {
  std::uint64_t rows, columns;
};

Split split_for(std::uint64_t at_least) {
  at_least = std::max<std::uint64_t>(at_least, 16);
  if (at_least <= kOneRowLength) return {1, next_smooth(at_least)};
  // Rows of about twice as many cells as there are rows run fastest
  // (bench/resampler); among splits near that, the smallest grid wins.
  const double root = std::sqrt(static_cast<double>(at_least));
  Split best{0, 0};
  for (std::uint64_t rows = next_smooth(static_cast<std::uint64_t>(root / 4)); rows <= root; rows = next_smooth(rows + 1)) {
    const std::uint64_t columns = next_smooth((at_least + rows - 1) / rows, kColumnBlock);
    const std::uint64_t size = rows * columns;
    const std::uint64_t best_size = best.rows * best.columns;
    const auto off = [](const Split& s) {
      return std::fabs(std::log(static_cast<double>(s.columns) / (2.0 * static_cast<double>(s.rows))));
    };
    if (best.rows == 0 || size < best_size || (size == best_size && off({rows, columns}) < off(best))) {
      best = {rows, columns};
    }
  }
  return best;
}

// Complex multiply of interleaved float pairs by twiddles, x *= t or x *= conj(t).
void twiddle(cfloat* x, const cfloat* t, std::uint64_t n, bool conjugate) {
  float* v = reinterpret_cast<float*>(x);
  const float* w = reinterpret_cast<const float*>(t);
  const float sign = conjugate ? -1.0f : 1.0f;
  for (std::uint64_t j = 0; j < n; ++j) {
    const float xr = v[2 * j], xi = v[2 * j + 1];
    const float tr = w[2 * j], ti = sign * w[2 * j + 1];
    v[2 * j] = xr * tr - xi * ti;
    v[2 * j + 1] = xr * ti + xi * tr;
  }
}

}  // namespace

struct SmoothGrid::Impl {
  Split split{};
  std::uint64_t size = 0;
  Buffer<cfloat> cells;
  Plan column_forward, column_backward, row_forward, row_backward;
  std::unique_ptr<fft::UnitRoots> roots;  // exp(-2 pi i e / G)

  // exp(-2 pi i row * j / G) for j in [0, C), as floats.
  void twiddles_of(std::uint64_t row, cfloat* out) const {
    constexpr std::uint64_t kRun = 64;
    std::complex<double> step[kRun];
    for (std::uint64_t l = 0; l < kRun; ++l) step[l] = (*roots)((row * l) % size);
    const std::uint64_t columns = split.columns;
    for (std::uint64_t h = 0; h < columns; h += kRun) {
      const std::complex<double> base = (*roots)((row * h) % size);
      const std::uint64_t count = std::min(kRun, columns - h);
      for (std::uint64_t l = 0; l < count; ++l) {
        const double re = base.real() * step[l].real() - base.imag() * step[l].imag();
        const double im = base.real() * step[l].imag() + base.imag() * step[l].real();
        out[h + l] = cfloat(static_cast<float>(re), static_cast<float>(im));
      }
    }
  }

  // Per task of a pass: a block of columns (row after row) and a row
  // of twiddles. Made once with the grid, so no pass takes fresh memory.
  struct Scratch {
    Buffer<cfloat> columns, twiddles;
  };
  std::vector<Scratch> scratch;

  void columns_pass(const Plan& plan) {
    if (split.rows == 1) return;
    const std::uint64_t rows = split.rows, columns = split.columns;
    const std::uint64_t blocks = columns / kColumnBlock;
    const std::size_t tasks = scratch.size();
    cfloat* grid = cells.data();
    parallel_for(tasks, [&](std::size_t task) {
      cfloat* block = scratch[task].columns.data();
      for (std::uint64_t b = blocks * task / tasks; b < blocks * (task + 1) / tasks; ++b) {
        cfloat* first = grid + b * kColumnBlock;
        for (std::uint64_t r = 0; r < rows; ++r) {
          std::memcpy(static_cast<void*>(block + r * kColumnBlock), first + r * columns, kColumnBlock * sizeof(cfloat));
        }
        plan.execute_on(block, block);
        for (std::uint64_t r = 0; r < rows; ++r) {
          std::memcpy(static_cast<void*>(first + r * columns), block + r * kColumnBlock, kColumnBlock * sizeof(cfloat));
        }
      }
    });
  }
};

std::uint64_t SmoothGrid::length_for(std::uint64_t at_least) {
  const Split s = split_for(at_least);
  return s.rows * s.columns;
}

std::size_t SmoothGrid::bytes_for(std::uint64_t at_least) {
  const Split s = split_for(at_least);
  // Cells; per task a column block, a row of twiddles and a row of bins
  // (at most 8 tasks a core, but at most two blocks alive a core at once).
  const std::size_t scratch = usable_cores() * (s.rows * kColumnBlock + s.columns) * sizeof(cfloat);
  return s.rows * s.columns * sizeof(cfloat) + scratch + (std::size_t{64} << 10);
}

SmoothGrid::SmoothGrid(std::uint64_t at_least) : impl_(std::make_unique<Impl>()) {
  Impl& g = *impl_;
  g.split = split_for(at_least);
  g.size = g.split.rows * g.split.columns;
  g.cells = Buffer<cfloat>(g.size);
  if (!large_memory_is_zeroed(g.size * sizeof(cfloat))) std::fill_n(g.cells.data(), g.size, cfloat(0.0f, 0.0f));
  const std::uint64_t rows = g.split.rows, columns = g.split.columns;
  if (rows > 1) {
    for (unsigned t = 0; t < usable_cores(); ++t) {
      g.scratch.push_back({Buffer<cfloat>(rows * kColumnBlock), Buffer<cfloat>(columns)});
    }
    cfloat* block = g.scratch.front().columns.data();
    g.column_forward = Plan::complex(rows, kColumnBlock, kColumnBlock, 1, kColumnBlock, 1, block, block, -1);
    g.column_backward = Plan::complex(rows, kColumnBlock, kColumnBlock, 1, kColumnBlock, 1, block, block, +1);
    g.roots = std::make_unique<fft::UnitRoots>(g.size, -1);
  } else {
    g.scratch.emplace_back();
  }
  g.row_forward = Plan::complex(columns, 1, 1, 0, 1, 0, g.cells.data(), g.cells.data(), -1);
  g.row_backward = Plan::complex(columns, 1, 1, 0, 1, 0, g.cells.data(), g.cells.data(), +1);
}

SmoothGrid::~SmoothGrid() = default;
SmoothGrid::SmoothGrid(SmoothGrid&&) noexcept = default;
SmoothGrid& SmoothGrid::operator=(SmoothGrid&&) noexcept = default;

cfloat* SmoothGrid::cells() const { return impl_->cells.data(); }
std::uint64_t SmoothGrid::size() const { return impl_->size; }

void SmoothGrid::filter(const Band& band) {
  Impl& g = *impl_;
  const std::uint64_t rows = g.split.rows, columns = g.split.columns, size = g.size;
  if (band.width == 0 || static_cast<double>(band.width) * kGridFactor > static_cast<double>(size)) {
    throw ValueFailure("a band of " + std::to_string(band.width) + " bins does not fit a grid of " +
                       std::to_string(size));
  }
  cfloat* grid = g.cells.data();
  const Deconvolution& deconvolution = Deconvolution::shared();
  const double inverse_size = 1.0 / static_cast<double>(size);
  const std::uint64_t width = band.width;

  g.columns_pass(g.column_forward);

  auto forward_row = [&](std::uint64_t row, cfloat* twiddles) {
    cfloat* x = grid + row * columns;
    if (rows > 1) {
      g.twiddles_of(row, twiddles);
      twiddle(x, twiddles, columns, false);
    }
    g.row_forward.execute_on(x, x);
  };

  // The Nyquist component, when the band has one, needs bins +width/2 and
  // -width/2 together; their rows are transformed first.
  const bool nyquist = width % 2 == 0;
  const std::uint64_t plus = width / 2, minus = size - width / 2;
  cfloat nyquist_value{};
  std::vector<std::uint64_t> early;
  if (nyquist) {
    const Buffer<cfloat>& twiddles = g.scratch.front().twiddles;
    for (std::uint64_t row : {plus % rows, minus % rows}) {
      if (std::find(early.begin(), early.end(), row) == early.end()) {
        forward_row(row, twiddles.data());
        early.push_back(row);
      }
    }
    const cfloat a = grid[(plus % rows) * columns + plus / rows];
    const cfloat b = grid[(minus % rows) * columns + minus / rows];
    // Split: both bins carry the one input component; each gets half of it.
    // Gathered: the two input components summed, then shared evenly.
    const double share = band.shortening ? 0.5 : 0.25;
    const double weight = share * band.scale * deconvolution(static_cast<double>(plus) * inverse_size);
    nyquist_value = cfloat(static_cast<float>((static_cast<double>(a.real()) + b.real()) * weight),
                           static_cast<float>((static_cast<double>(a.imag()) + b.imag()) * weight));
  }

  // Bin k = row + rows * j of a row; signed, |k| <= size / 2. Only bins
  // with |k| <= width / 2 survive: j below `low` on the positive side, from
  // `high` on on the negative side.
  const double steps_per_bin = Deconvolution::kSteps / Deconvolution::kLimit * inverse_size;
  const float scale = static_cast<float>(band.scale);
  auto weigh_row = [&](std::uint64_t row, cfloat* x) {
    const std::uint64_t half = width / 2;
    const std::uint64_t low = row > half ? 0 : std::min<std::uint64_t>(columns, (half - row) / rows + 1);
    const std::uint64_t from_top = size - half;  // smallest k on the negative side that survives
    const std::uint64_t high = row >= from_top ? 0 : std::max<std::uint64_t>(low, (from_top - row + rows - 1) / rows);
    float* v = reinterpret_cast<float*>(x);
    for (std::uint64_t j = 0; j < low; ++j) {
      const float w = scale * deconvolution.at_step(static_cast<double>(row + rows * j) * steps_per_bin);
      v[2 * j] *= w;
      v[2 * j + 1] *= w;
    }
    std::fill(x + low, x + std::max(low, std::min(high, columns)), cfloat(0.0f, 0.0f));
    for (std::uint64_t j = high; j < columns; ++j) {
      const float w = scale * deconvolution.at_step(static_cast<double>(size - (row + rows * j)) * steps_per_bin);
      v[2 * j] *= w;
      v[2 * j + 1] *= w;
    }
    if (nyquist) {
      // +-width/2 sit at the edges of the two ranges; they take the shared
      // Nyquist value instead.
      if (plus % rows == row) x[plus / rows] = nyquist_value;
      if (minus % rows == row) x[minus / rows] = nyquist_value;
    }
  };

  const std::size_t tasks = std::min<std::uint64_t>(rows, g.scratch.size());
  parallel_for(tasks, [&](std::size_t task) {
    const Buffer<cfloat>& twiddles = g.scratch[task].twiddles;
    for (std::uint64_t row = rows * task / tasks; row < rows * (task + 1) / tasks; ++row) {
      const bool done = std::find(early.begin(), early.end(), row) != early.end();
      if (!done) forward_row(row, twiddles.data());
      else if (rows > 1) g.twiddles_of(row, twiddles.data());
      cfloat* x = grid + row * columns;
      weigh_row(row, x);
      g.row_backward.execute_on(x, x);
      if (rows > 1) twiddle(x, twiddles.data(), columns, true);
    }
  });

  g.columns_pass(g.column_backward);
}

}  // namespace tavrel::audio::grid
