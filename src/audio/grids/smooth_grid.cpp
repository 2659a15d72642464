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

}  // namespace

struct SmoothGrid::Impl {
  Split split{};
  std::uint64_t size = 0;
  Buffer<cfloat> cells;
  Plan column_forward, column_backward, row_forward, row_backward;
  std::unique_ptr<fft::UnitRoots> roots;  // exp(-2 pi i e / G)

  // Per task of a pass: a block of columns (row after row), a row of
  // twiddles and the table they are made from. Made once with the grid, so
  // no pass takes fresh memory.
  struct Scratch {
    Buffer<cfloat> columns, twiddles;
    std::vector<std::complex<double>> bases;
  };
  std::vector<Scratch> scratch;

  // exp(-2 pi i row * j / G) for j in [0, C), as floats, into the task's
  // twiddles.
  void twiddles_of(std::uint64_t row, Scratch& s) const {
    constexpr std::uint64_t kRun = 64;
    std::complex<double> steps[kRun];
    for (std::uint64_t l = 0; l < kRun; ++l) steps[l] = (*roots)((row * l) % size);
    for (std::uint64_t h = 0; h < s.bases.size(); ++h) s.bases[h] = (*roots)((row * h * kRun) % size);
    make_twiddles(s.bases.data(), steps, split.columns, s.twiddles.data());
  }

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

std::uint64_t SmoothGrid::length_for(std::uint64_t at_least) {
  const Split s = split_for(at_least);
  return s.rows * s.columns;
}

std::size_t SmoothGrid::bytes_for(std::uint64_t at_least) {
  const Split s = split_for(at_least);
  // Cells; per core a column block, a row of twiddles and its table.
  const std::size_t scratch =
      usable_cores() * ((s.rows * kColumnBlock + s.columns) * sizeof(cfloat) + (s.columns / 64 + 1) * 16);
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
      g.scratch.push_back({Buffer<cfloat>(rows * kColumnBlock), Buffer<cfloat>(columns),
                           std::vector<std::complex<double>>((columns + 63) / 64)});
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

void SmoothGrid::filter(const Band& band, const InterruptionWatch& watch) {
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

  watch.check_now();
  g.columns_pass(g.column_forward, watch);

  auto forward_row = [&](std::uint64_t row, Impl::Scratch& scratch) {
    cfloat* x = grid + row * columns;
    if (rows > 1) {
      g.twiddles_of(row, scratch);
      rotate(x, scratch.twiddles.data(), columns, false);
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
    Impl::Scratch& scratch = g.scratch.front();
    for (std::uint64_t row : {plus % rows, minus % rows}) {
      if (std::find(early.begin(), early.end(), row) == early.end()) {
        forward_row(row, scratch);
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
      if (!done) forward_row(row, scratch);
      else if (rows > 1) g.twiddles_of(row, scratch);
      cfloat* x = grid + row * columns;
      weigh_row(row, x);
      g.row_backward.execute_on(x, x);
      if (rows > 1) rotate(x, scratch.twiddles.data(), columns, true);
    }
  });

  g.columns_pass(g.column_backward, watch);
}

}  // namespace tavrel::audio::grid
