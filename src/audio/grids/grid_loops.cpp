/*
 * Compiles one set of loop bodies three times, each in its own namespace and for its own
 * instruction set, and sends every public loop call to one of the copies. The choice is a
 * process-wide level, worked out from the processor's features when it is first asked for and held
 * in an atomic that each call reads. Only set_level_for_testing replaces it afterwards, and it
 * refuses a level the processor cannot run.
 */
#include "audio/grids/grid_loops.hpp"

#include <atomic>
#include <string>

#include "audio/grids/grid_kernel.hpp"
#include "audio/test_seams.hpp"
#include "base/failure.hpp"

// Vectors never cross a call boundary here (the loops' helpers are always
// inlined), so the note that their passing convention differs between
// instruction sets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrel::audio::grid {

#define TAVREL_GRID_NARROW 1
namespace portable {
#include "audio/grids/grid_loops.inc"
}  // namespace portable
#undef TAVREL_GRID_NARROW

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
#include "audio/grids/grid_loops.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma")
// Seen by the AVX-512 copy only. The pop_options after it matters: the feature check and the
// dispatchers below run on every processor, so they must not be built with these instructions.
#define TAVREL_GRID_WIDE 1
namespace avx512 {
#include "audio/grids/grid_loops.inc"
}  // namespace avx512
#undef TAVREL_GRID_WIDE
#pragma GCC pop_options

namespace {

bool runs(Level level) {
  // Needed in case the first call comes from a static initializer, before the runtime has filled
  // in the processor data.
  __builtin_cpu_init();
  switch (level) {
    case Level::portable:
      return true;
    case Level::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Level::avx512:
      return runs(Level::avx2) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
  }
  return false;
}

// A function-local static is initialised once, even when several threads arrive together, and is
// ready for callers in other files' static initializers.
std::atomic<Level>& current() {
  static std::atomic<Level> level{best_level()};
  return level;
}

}  // namespace

Level best_level() {
  // Widest first, so the first hit is the best: with AVX2 and FMA but no avx512dq, the first test
  // fails and avx2 is returned.
  for (Level l : {Level::avx512, Level::avx2}) {
    if (runs(l)) return l;
  }
  return Level::portable;
}

Level level() { return current().load(); }

const char* level_name(Level l) {
  switch (l) {
    case Level::portable:
      return "portable";
    case Level::avx2:
      return "AVX2";
    case Level::avx512:
      return "AVX-512";
  }
  return "?";
}

void set_level_for_testing(Level l) {
  // Thrown before the store, so a refused level leaves the current one in use.
  if (!runs(l)) throw ValueFailure(std::string("this processor does not run the ") + level_name(l) + " loops");
  current().store(l);
}

// Runs the version of loop `name` for the level in use.
#define DISPATCH(name, ...)                  \
  switch (level()) {                         \
    case Level::avx512:                      \
      return avx512::name(__VA_ARGS__);      \
    case Level::avx2:                        \
      return avx2::name(__VA_ARGS__);        \
    case Level::portable:                    \
      break;                                 \
  }                                          \
  return portable::name(__VA_ARGS__)

void spread(const float* a, const float* b, std::size_t step, const PointPositions& at, std::uint64_t begin,
            std::uint64_t end, cfloat* grid) {
  // The level is read once per call, so a call finishes in the version it started with even if the
  // level changes meanwhile.
  DISPATCH(spread, a, b, step, at, begin, end, grid);
}

void interpolate(const cfloat* grid, const PointPositions& at, std::uint64_t begin, std::uint64_t end, float* a,
                 float* b, std::size_t step) {
  DISPATCH(interpolate, grid, at, begin, end, a, b, step);
}

void interpolate_oversampled(const cfloat* grid, std::uint64_t cells, std::uint64_t outputs, int factor,
                             std::uint64_t begin, std::uint64_t end, float* a, float* b, std::size_t step,
                             float peaks[2], const float below[2]) {
  DISPATCH(interpolate_oversampled, grid, cells, outputs, factor, begin, end, a, b, step, peaks, below);
}

void spread_real(const float* a, std::size_t step, const PointPositions& at, std::uint64_t begin, std::uint64_t end,
                 float* grid) {
  DISPATCH(spread_real, a, step, at, begin, end, grid);
}

void interpolate_real(const float* grid, const PointPositions& at, std::uint64_t begin, std::uint64_t end, float* a,
                      std::size_t step) {
  DISPATCH(interpolate_real, grid, at, begin, end, a, step);
}

void interpolate_oversampled_real(const float* grid, std::uint64_t cells, std::uint64_t outputs, int factor,
                                  std::uint64_t begin, std::uint64_t end, float* a, std::size_t step, float* peak,
                                  float below) {
  DISPATCH(interpolate_oversampled_real, grid, cells, outputs, factor, begin, end, a, step, peak, below);
}

// For n = 130 the last element, 129 = 2 * 64 + 1, takes bases[2] and steps[1], so `bases` needs n
// / 64 entries, rounded up.
void make_twiddles(const std::complex<double>* bases, const std::complex<double>* steps, std::size_t n,
                   cfloat* out) {
  DISPATCH(make_twiddles, bases, steps, n, out);
}

void rotate(cfloat* x, const cfloat* t, std::size_t n, bool conjugate) {
  DISPATCH(rotate, x, t, n, conjugate);
}

// Interpolation reads table[i + 1] too: in Deconvolution's table, position 65536 reaches entry
// 65537, its last.
void weigh(cfloat* x, std::size_t n, double position, double step, const double* table, float scale) {
  DISPATCH(weigh, x, n, position, step, table, scale);
}

#undef DISPATCH

}  // namespace tavrel::audio::grid
