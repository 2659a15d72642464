#include "audio/grids/smooth_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/grids/fft_fftw.hpp"
#include "audio/grids/fft_unit_roots.hpp"
#include "audio/grids/grid_kernel.hpp"
#include "audio/grids/grid_loops.hpp"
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

// a * b and a * conj(b), written out: std::complex's product takes a slow
// call to be exact about infinities, which the grid never holds.
inline cfloat times(cfloat a, cfloat b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline cfloat times_conj(cfloat a, cfloat b) {
  return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

}  // namespace

struct SmoothGrid::Impl {
  Split split{};
  std::uint64_t size = 0;  // complex cells (a real grid has twice as many real ones)
  bool real = false;
  Buffer<cfloat> cells;
  Plan column_forward, column_backward, row_forward, row_backward;
  std::unique_ptr<fft::UnitRoots> roots;       // exp(-2 pi i e / size)
  std::unique_ptr<fft::UnitRoots> real_roots;  // exp(-2 pi i e / (2 size)), for a real grid

  // Per task of a pass: a block of columns (row after row), rows of
  // twiddles and the table they are made from. Made once with the grid, so
  // no pass takes fresh memory.
  struct Scratch {
    Buffer<cfloat> columns, twiddles, partner_twiddles, real_twiddles;
    std::vector<std::complex<double>> bases;
  };
  std::vector<Scratch> scratch;

  // out[j] = exp(-2 pi i (first + step * j) / period of `r`) for j in
  // [0, C), as floats.
  void twiddles_of(const fft::UnitRoots& r, std::uint64_t first, std::uint64_t step, Scratch& s, cfloat* out) const {
    constexpr std::uint64_t kRun = 64;
    const std::uint64_t period = r.period();
    std::complex<double> steps[kRun];
    for (std::uint64_t l = 0; l < kRun; ++l) steps[l] = r(fft::mul_mod(step, l, period));
    for (std::uint64_t h = 0; h < s.bases.size(); ++h) {
      s.bases[h] = r((first + fft::mul_mod(step, h * kRun, period)) % period);
    }
    make_twiddles(s.bases.data(), steps, split.columns, out);
  }

  // Row `row` of the four-step transform: the twiddle (kept in `twiddles`
  // for the way back) and the row's transform.
  void forward_row(std::uint64_t row, Scratch& s, cfloat* twiddles) const {
    cfloat* x = cells.data() + row * split.columns;
    if (split.rows > 1) {
      twiddles_of(*roots, 0, row, s, twiddles);
      rotate(x, twiddles, split.columns, false);
    }
    row_forward.execute_on(x, x);
  }
  void backward_row(std::uint64_t row, const cfloat* twiddles) const {
    cfloat* x = cells.data() + row * split.columns;
    row_backward.execute_on(x, x);
    if (split.rows > 1) rotate(x, twiddles, split.columns, true);
  }

  void filter_complex(const Band& band, const InterruptionWatch& watch);
  void filter_real(const Band& band, const InterruptionWatch& watch);

  void columns_pass(const Plan& plan, const InterruptionWatch& watch) {
    if (split.rows == 1) return;
    const std::uint64_t rows = split.rows, columns = split.columns;
    const std::uint64_t blocks = columns / kColumnBlock;
    const std::size_t tasks = scratch.size();
    cfloat* grid = cells.data();
    parallel_for(tasks, [&](std::size_t task) {
      cfloat* block = scratch[task].columns.data();
      for (std::uint64_t b = blocks * task / tasks; b < blocks * (task + 1) / tasks; ++b) {
        watch.check();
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

namespace {

// The complex cells of a grid of at least `at_least` cells of its kind.
std::uint64_t complex_cells(std::uint64_t at_least, GridKind kind) {
  return kind == GridKind::real ? (at_least + 1) / 2 : at_least;
}

}  // namespace

std::uint64_t SmoothGrid::length_for(std::uint64_t at_least, GridKind kind) {
  const Split s = split_for(complex_cells(at_least, kind));
  return s.rows * s.columns * (kind == GridKind::real ? 2 : 1);
}

std::size_t SmoothGrid::bytes_for(std::uint64_t at_least, GridKind kind) {
  const Split s = split_for(complex_cells(at_least, kind));
  // Cells; per core a column block, the rows of twiddles and their table.
  const std::size_t rows_of_twiddles = kind == GridKind::real ? 3 : 1;
  const std::size_t scratch =
      usable_cores() *
      ((s.rows * kColumnBlock + rows_of_twiddles * s.columns) * sizeof(cfloat) + (s.columns / 64 + 1) * 16);
  return s.rows * s.columns * sizeof(cfloat) + scratch + (std::size_t{64} << 10);
}

SmoothGrid::SmoothGrid(std::uint64_t at_least, GridKind kind) : impl_(std::make_unique<Impl>()) {
  Impl& g = *impl_;
  g.real = kind == GridKind::real;
  g.split = split_for(complex_cells(at_least, kind));
  g.size = g.split.rows * g.split.columns;
  g.cells = Buffer<cfloat>(g.size);
  if (!large_memory_is_zeroed(g.size * sizeof(cfloat))) std::fill_n(g.cells.data(), g.size, cfloat(0.0f, 0.0f));
  const std::uint64_t rows = g.split.rows, columns = g.split.columns;
  const std::size_t tasks = rows > 1 ? usable_cores() : 1;
  for (std::size_t t = 0; t < tasks; ++t) {
    Impl::Scratch s;
    if (rows > 1) s.columns = Buffer<cfloat>(rows * kColumnBlock);
    if (rows > 1 || g.real) s.bases.resize((columns + 63) / 64);
    if (rows > 1) s.twiddles = Buffer<cfloat>(columns);
    if (rows > 1 && g.real) s.partner_twiddles = Buffer<cfloat>(columns);
    if (g.real) s.real_twiddles = Buffer<cfloat>(columns);
    g.scratch.push_back(std::move(s));
  }
  if (rows > 1) {
    cfloat* block = g.scratch.front().columns.data();
    g.column_forward = Plan::complex(rows, kColumnBlock, kColumnBlock, 1, kColumnBlock, 1, block, block, -1);
    g.column_backward = Plan::complex(rows, kColumnBlock, kColumnBlock, 1, kColumnBlock, 1, block, block, +1);
    g.roots = std::make_unique<fft::UnitRoots>(g.size, -1);
  }
  if (g.real) g.real_roots = std::make_unique<fft::UnitRoots>(2 * g.size, -1);
  g.row_forward = Plan::complex(columns, 1, 1, 0, 1, 0, g.cells.data(), g.cells.data(), -1);
  g.row_backward = Plan::complex(columns, 1, 1, 0, 1, 0, g.cells.data(), g.cells.data(), +1);
}

SmoothGrid::~SmoothGrid() = default;
SmoothGrid::SmoothGrid(SmoothGrid&&) noexcept = default;
SmoothGrid& SmoothGrid::operator=(SmoothGrid&&) noexcept = default;

GridKind SmoothGrid::kind() const { return impl_->real ? GridKind::real : GridKind::complex; }
cfloat* SmoothGrid::cells() const { return impl_->cells.data(); }
float* SmoothGrid::real_cells() const { return reinterpret_cast<float*>(impl_->cells.data()); }
std::uint64_t SmoothGrid::size() const { return impl_->real ? 2 * impl_->size : impl_->size; }

void SmoothGrid::filter(const Band& band, const InterruptionWatch& watch) {
  if (band.width == 0 || static_cast<double>(band.width) * kGridFactor > static_cast<double>(size())) {
    throw ValueFailure("a band of " + std::to_string(band.width) + " bins does not fit a grid of " +
                       std::to_string(size()));
  }
  watch.check_now();
  if (impl_->real) {
    impl_->filter_real(band, watch);
  } else {
    impl_->filter_complex(band, watch);
  }
}

void SmoothGrid::Impl::filter_complex(const Band& band, const InterruptionWatch& watch) {
  Impl& g = *this;
  const std::uint64_t rows = g.split.rows, columns = g.split.columns, size = g.size;
  cfloat* grid = g.cells.data();
  const Deconvolution& deconvolution = Deconvolution::shared();
  const double inverse_size = 1.0 / static_cast<double>(size);
  const std::uint64_t width = band.width;

  g.columns_pass(g.column_forward, watch);

  // The Nyquist component, when the band has one, needs bins +width/2 and
  // -width/2 together; their rows are transformed first.
  const bool nyquist = width % 2 == 0;
  const std::uint64_t plus = width / 2, minus = size - width / 2;
  cfloat nyquist_value{};
  std::vector<std::uint64_t> early;
  if (nyquist) {
    Impl::Scratch& scratch = g.scratch.front();
    for (std::uint64_t row : {plus % rows, minus % rows}) {
      if (std::find(early.begin(), early.end(), row) == early.end()) {
        g.forward_row(row, scratch, scratch.twiddles.data());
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
    // Positive bins k = row + rows * j; negative ones at |k| = size - k.
    weigh(x, low, static_cast<double>(row) * steps_per_bin, static_cast<double>(rows) * steps_per_bin,
          deconvolution.table(), scale);
    std::fill(x + low, x + std::max(low, std::min(high, columns)), cfloat(0.0f, 0.0f));
    if (high < columns) {
      weigh(x + high, columns - high, static_cast<double>(size - (row + rows * high)) * steps_per_bin,
            -static_cast<double>(rows) * steps_per_bin, deconvolution.table(), scale);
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
    Impl::Scratch& scratch = g.scratch[task];
    for (std::uint64_t row = rows * task / tasks; row < rows * (task + 1) / tasks; ++row) {
      watch.check();
      const bool done = std::find(early.begin(), early.end(), row) != early.end();
      if (!done) g.forward_row(row, scratch, scratch.twiddles.data());
      else if (rows > 1) g.twiddles_of(*g.roots, 0, row, scratch, scratch.twiddles.data());
      weigh_row(row, grid + row * columns);
      g.backward_row(row, scratch.twiddles.data());
    }
  });

  g.columns_pass(g.column_backward, watch);
}


// The real grid's G = 2H cells are the H complex cells z[n] = x[2n] +
// i x[2n+1]. Their transform Z gives the real one's bins for k in [0, H]:
// X[k] = E[k] + W^k O[k], with E[k] = (Z[k] + conj Z[H-k]) / 2,
// O[k] = (Z[k] - conj Z[H-k]) / 2i and W = exp(-2 pi i / G); the bins past H
// are their conjugates. Each pair of bins k and H - k is taken apart,
// weighted as the complex grid's bins are, and put back together the same
// way in reverse, so that the inverse transform of H points gives the real
// cells the inverse of G points would. In the four-step order, bin
// k = r + R j lies in row r, column j, and H - k in row R - r, column
// C - 1 - j (row 0 pairs with itself, column C - j), so pairs of rows are
// transformed, weighted and transformed back together.
void SmoothGrid::Impl::filter_real(const Band& band, const InterruptionWatch& watch) {
  Impl& g = *this;
  const std::uint64_t rows = g.split.rows, columns = g.split.columns, half_size = g.size;
  cfloat* grid = g.cells.data();
  const Deconvolution& deconvolution = Deconvolution::shared();
  const double steps_per_bin = Deconvolution::kSteps / Deconvolution::kLimit / (2.0 * static_cast<double>(half_size));
  const std::uint64_t half = band.width / 2;
  const bool nyquist = band.width % 2 == 0;
  const float scale = static_cast<float>(band.scale);
  // The weight of frequency f in [0, H]: the band's bins but the Nyquist
  // one, which takes nyquist_weight times its real part (its two bins of
  // the complex grid, conjugates here, shared as there).
  const auto weight = [&](std::uint64_t f) {
    if (f > half || (nyquist && f == half)) return 0.0f;
    return scale * deconvolution.at_step(static_cast<double>(f) * steps_per_bin);
  };
  const float nyquist_weight =
      nyquist ? (band.shortening ? 1.0f : 0.5f) * scale * deconvolution.at_step(static_cast<double>(half) * steps_per_bin)
              : 0.0f;
  const auto weigh_bin = [&](std::uint64_t f, cfloat x) {
    if (nyquist && f == half) return cfloat(nyquist_weight * x.real(), 0.0f);
    return x * weight(f);
  };

  g.columns_pass(g.column_forward, watch);
  const std::uint64_t pairs = rows / 2 + 1;  // rows r and R - r, for r in [0, R/2]
  const std::size_t tasks = std::min<std::uint64_t>(pairs, g.scratch.size());
  parallel_for(tasks, [&](std::size_t task) {
    Impl::Scratch& scratch = g.scratch[task];
    for (std::uint64_t r = pairs * task / tasks; r < pairs * (task + 1) / tasks; ++r) {
      watch.check();
      const std::uint64_t partner = (rows - r) % rows;
      g.forward_row(r, scratch, scratch.twiddles.data());
      if (partner != r) g.forward_row(partner, scratch, scratch.partner_twiddles.data());
      g.twiddles_of(*g.real_roots, r, rows, scratch, scratch.real_twiddles.data());
      cfloat* x = grid + r * columns;
      cfloat* y = grid + partner * columns;
      for (std::uint64_t j = 0; j < columns; ++j) {
        const std::uint64_t jp = r == 0 ? (columns - j) % columns : columns - 1 - j;
        if (partner == r && jp < j) continue;  // done with its pair
        const std::uint64_t k = r + rows * j;
        if (k > half && half_size - k > half) {
          x[j] = y[jp] = cfloat(0.0f, 0.0f);
          continue;
        }
        const cfloat t = scratch.real_twiddles[j];
        const cfloat zk = x[j], zp = std::conj(y[jp]);
        const cfloat e = 0.5f * (zk + zp);
        const cfloat d = 0.5f * (zk - zp);
        const cfloat to = times(t, cfloat(d.imag(), -d.real()));  // W^k O[k]
        const cfloat yk = weigh_bin(k, e + to);
        const cfloat yp = std::conj(weigh_bin(half_size - k, std::conj(e - to)));
        // The inverse's E and O (twice over, as the inverse of H points
        // gives half of what one of G points would).
        const cfloat e2 = yk + yp;
        const cfloat o2 = times_conj(yk - yp, t);
        x[j] = e2 + cfloat(-o2.imag(), o2.real());
        y[jp] = std::conj(e2) + cfloat(o2.imag(), o2.real());
      }
      g.backward_row(r, scratch.twiddles.data());
      if (partner != r) g.backward_row(partner, scratch.partner_twiddles.data());
    }
  });
  g.columns_pass(g.column_backward, watch);
}

}  // namespace tavrel::audio::grid
