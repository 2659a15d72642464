#include "audio/grids/fourier_resampler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "audio/grids/grid_kernel.hpp"
#include "audio/grids/grid_loops.hpp"
#include "audio/large_memory.hpp"
#include "audio/grids/smooth_grid.hpp"
#include "audio/test_seams.hpp"
#include "audio/worker_pool.hpp"
#include "base/failure.hpp"

namespace tavrel::audio {

namespace {

std::atomic<ResamplerMode> mode{ResamplerMode::normal};

// Applies the test seam; throws what the mode asks for.
void check_mode() {
  switch (mode.load()) {
    case ResamplerMode::normal:
      break;
    case ResamplerMode::missing:
      throw OtherFailure("the resampler is not part of this build");
    case ResamplerMode::failing:
      throw OtherFailure("resampler failed for testing");
    case ResamplerMode::out_of_memory:
      throw std::bad_alloc();
  }
#if !defined(TAVREL_RESAMPLER)
  throw OtherFailure("the resampler is not part of this build");
#endif
}

void check_lengths(std::size_t m, std::size_t n) {
  if (m == 0) throw ValueFailure("cannot resample a signal of no samples");
  if (n == 0) throw ValueFailure("cannot resample to a length of no samples");
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Largest |value| with NaN winning over any number.
struct Peak {
  float value = 0.0f;
  bool nan = false;
  void add(const float* v, std::size_t count, std::size_t stride) {
    float p = value;
    bool bad = false;
    for (std::size_t i = 0; i < count; ++i) {
      const float a = std::fabs(v[i * stride]);
      bad |= a != a;
      p = a > p ? a : p;
    }
    value = p;
    nan |= bad;
  }
  void add(float v) {
    nan |= v != v;
    value = v > value ? v : value;
  }
  float get() const { return nan ? kNaN : value; }
};

// Adds x * 0 for every sample of `frames` frames of `width` channels to
// sums[channel]: a sum turns NaN when its channel holds NaN or infinity.
void finite_sums(const float* samples, std::size_t frames, std::size_t width, float* sums) {
  // Lanes of a fixed count that every usual channel count divides, so the
  // loop runs over the flat array and vectorises.
  constexpr std::size_t kLanes = 48;
  std::size_t done = 0;
  if (kLanes % width == 0) {
    float lanes[kLanes] = {};
    const std::size_t values = frames * width;
    for (; done + kLanes <= values; done += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += samples[done + j] * 0.0f;
    }
    for (std::size_t j = 0; j < kLanes; ++j) sums[j % width] += lanes[j];
  }
  for (std::size_t i = done; i < frames * width; ++i) sums[i % width] += samples[i] * 0.0f;
}

// Grid length for a band of `width` bins.
std::uint64_t grid_request(std::size_t m, std::size_t n) {
  const std::uint64_t width = std::min(m, n);
  if (width > (std::uint64_t{1} << 40)) throw std::bad_alloc();
  return static_cast<std::uint64_t>(std::ceil(grid::kGridFactor * static_cast<double>(width)));
}

// Ranges of about equal size for parallel work, none smaller than `least`.
std::size_t task_count(std::size_t items, std::size_t least) {
  return std::clamp<std::size_t>(items / least, 1, 8 * usable_cores());
}

}  // namespace

bool resampler_available() {
#if defined(TAVREL_RESAMPLER)
  return mode.load() != ResamplerMode::missing;
#else
  return false;
#endif
}

void set_resampler_mode_for_testing(ResamplerMode new_mode) { mode.store(new_mode); }

struct GridResampling::Impl {
  explicit Impl(Interruption stop) : watch(std::move(stop)) {}

  InterruptionWatch watch;
  const float* samples = nullptr;
  std::size_t m = 0, n = 0;
  std::size_t stride = 0;
  std::vector<int> channels;  // block channel of each resampled channel
  struct Lane {
    int grid = -1;  // -1: the channel holds NaN or infinity
    int part = 0;   // 0: real, 1: imaginary
    bool spoilt = false;  // on a grid that holds zeros for it: NaN found in a piece
    bool off_grid() const { return grid < 0 || spoilt; }
  };
  std::size_t spread_so_far = 0;  // frames, for a block that arrives in pieces
  std::vector<Lane> lanes;
  std::vector<grid::SmoothGrid> grids;
  std::vector<std::pair<int, int>> pairs;  // resampled channels on each grid (second -1: none)
  grid::Band band;
  // The peaks between the output samples of each grid (both parts), once
  // found for `factor` (0: not yet), range by range of output samples, so
  // that where a peak lies is found again by scanning only the range that
  // holds it.
  struct RangePeaks {
    std::size_t begin = 0, end = 0;
    float peaks[2] = {0.0f, 0.0f};
  };
  struct BetweenPeaks {
    int factor = 0;
    float all[2] = {0.0f, 0.0f};
    std::vector<RangePeaks> ranges;
  };
  mutable std::vector<BetweenPeaks> between;  // per grid

  // NaN, as the definition makes it, for each output channel kept off the
  // grids, in `frames` interleaved frames at `out`.
  void fill_off_grid(float* out, std::size_t frames) const {
    const std::size_t width = channels.size();
    for (std::size_t c = 0; c < width; ++c) {
      if (!lanes[c].off_grid()) continue;
      for (std::size_t i = 0; i < frames; ++i) out[i * width + c] = kNaN;
    }
  }

  // The peaks between the output samples of grid `g` for `factor`, found
  // now unless they were already.
  const BetweenPeaks& between_peaks(int g, int factor) const;

  // A lone channel has a real grid, a pair a complex one.
  static grid::GridKind kind_for(const std::pair<int, int>& pair) {
    return pair.second < 0 ? grid::GridKind::real : grid::GridKind::complex;
  }
  grid::PointPositions inputs(std::size_t g) const { return {0, 1, grids[g].size(), m}; }

  // Spreads frames [begin, end) of the block, held from `at_begin` on (the
  // sample of frame `begin`, channel 0), over the cores: each task takes its
  // own range but for its first `guard` frames, so that no two tasks write
  // the same cell; the guards follow on this thread. With `discard`, the
  // block's pages go back to the system as they are spread.
  void spread_frames(const float* at_begin, std::size_t begin, std::size_t end, bool discard);

  // Checks and keeps the lengths and the channels to resample.
  void take_shape(std::size_t frames, int stride, std::vector<int> resampled, std::size_t target);
  // The lanes' pairs are settled: the grids, the band.
  void make_grids();
  grid::PointPositions outputs(std::size_t g) const { return {0, 1, grids[g].size(), n}; }
};

GridResampling::GridResampling(std::span<const float> samples, std::size_t frames, int stride,
                               std::vector<int> channels, std::size_t n, Interruption stop)
    : impl_(std::make_unique<Impl>(std::move(stop))) {
  Impl& r = *impl_;
  r.take_shape(frames, stride, std::move(channels), n);
  const std::size_t width = r.stride;
  if (samples.size() / width < frames) throw ValueFailure("the block holds fewer samples than its frames need");
  r.samples = samples.data();

  // A sum of x * 0 is NaN exactly when some x is NaN or infinite.
  r.watch.check_now();
  const std::size_t tasks = task_count(frames, std::size_t{1} << 16);
  std::vector<std::vector<float>> sums(tasks, std::vector<float>(width, 0.0f));
  parallel_for(tasks, [&](std::size_t t) {
    r.watch.check();
    const std::size_t begin = frames * t / tasks, end = frames * (t + 1) / tasks;
    finite_sums(r.samples + begin * width, end - begin, width, sums[t].data());
  });
  r.lanes.resize(r.channels.size());
  int waiting = -1;
  for (std::size_t i = 0; i < r.channels.size(); ++i) {
    bool finite = true;
    for (const auto& sum : sums) finite &= sum[static_cast<std::size_t>(r.channels[i])] == 0.0f;
    if (!finite) continue;
    if (waiting < 0) {
      waiting = static_cast<int>(i);
      r.pairs.emplace_back(waiting, -1);
      r.lanes[i] = {static_cast<int>(r.pairs.size() - 1), 0};
    } else {
      r.pairs.back().second = static_cast<int>(i);
      r.lanes[i] = {static_cast<int>(r.pairs.size() - 1), 1};
      waiting = -1;
    }
  }
  r.make_grids();
}

GridResampling::GridResampling(std::size_t frames, int stride, std::vector<int> channels, std::size_t n,
                               Interruption stop)
    : impl_(std::make_unique<Impl>(std::move(stop))) {
  Impl& r = *impl_;
  r.take_shape(frames, stride, std::move(channels), n);
  r.lanes.resize(r.channels.size());
  for (std::size_t i = 0; i < r.channels.size(); ++i) {
    if (i % 2 == 0) r.pairs.emplace_back(static_cast<int>(i), -1);
    else r.pairs.back().second = static_cast<int>(i);
    r.lanes[i] = {static_cast<int>(r.pairs.size() - 1), static_cast<int>(i % 2)};
  }
  r.make_grids();
}

void GridResampling::Impl::take_shape(std::size_t frames, int width, std::vector<int> resampled, std::size_t target) {
  check_mode();
  check_lengths(frames, target);
  if (width < 1 || resampled.empty()) throw ValueFailure("cannot resample a block of no channels");
  for (int c : resampled) {
    if (c < 0 || c >= width) throw ValueFailure("channel " + std::to_string(c) + " is not in the block");
  }
  if (target >= std::vector<float>().max_size() / resampled.size()) throw std::bad_alloc();
  m = frames;
  n = target;
  stride = static_cast<std::size_t>(width);
  channels = std::move(resampled);
}

void GridResampling::Impl::make_grids() {
  const std::uint64_t cells = grid_request(m, n);
  for (const auto& pair : pairs) grids.emplace_back(cells, kind_for(pair));
  between.resize(pairs.size());
  band = {std::min<std::uint64_t>(m, n), n < m, 1.0 / static_cast<double>(m)};
}

GridResampling::~GridResampling() = default;

std::size_t GridResampling::working_bytes(std::size_t frames, int channels, std::size_t n) {
  const auto count = static_cast<std::size_t>(std::max(channels, 1));
  const std::uint64_t cells = grid_request(frames, n);
  return count / 2 * grid::SmoothGrid::bytes_for(cells, grid::GridKind::complex) +
         count % 2 * grid::SmoothGrid::bytes_for(cells, grid::GridKind::real);
}

std::size_t GridResampling::grid_bytes(std::size_t frames, int channels, std::size_t n) {
  const std::uint64_t cells = grid_request(frames, n);
  if (channels < 2) return grid::SmoothGrid::length_for(cells, grid::GridKind::real) * sizeof(float);
  return grid::SmoothGrid::length_for(cells, grid::GridKind::complex) * sizeof(std::complex<float>);
}

namespace {

// Pieces of output in flight: enough for every core to make one while the
// consumer takes another.
std::size_t stream_slots() { return 2 * usable_cores() + 2; }

}  // namespace

std::size_t GridResampling::stream_bytes(std::size_t piece, int channels) {
  return stream_slots() * piece * static_cast<std::size_t>(std::max(channels, 1)) * sizeof(float);
}

std::size_t GridResampling::frames() const { return impl_->n; }
int GridResampling::channels() const { return static_cast<int>(impl_->channels.size()); }

void GridResampling::Impl::spread_frames(const float* at_begin, std::size_t first_frame, std::size_t last_frame,
                                         bool discard) {
  std::uint64_t fewest_cells = grids.front().size();
  for (const grid::SmoothGrid& g : grids) fewest_cells = std::min(fewest_cells, g.size());
  const std::size_t guard = static_cast<std::size_t>(
      std::ceil((grid::kTaps + 1.0) * static_cast<double>(m) / static_cast<double>(fewest_cells))) + 1;
  const std::size_t count = last_frame - first_frame;
  const std::size_t tasks = task_count(count, std::max<std::size_t>(std::size_t{1} << 16, 4 * guard));
  auto spread_range = [&](std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    const float* frame = at_begin + (begin - first_frame) * stride;
    for (std::size_t g = 0; g < pairs.size(); ++g) {
      const auto [first, second] = pairs[g];
      const float* a = frame + channels[static_cast<std::size_t>(first)];
      if (second < 0) {
        grid::spread_real(a, stride, inputs(g), begin, end, grids[g].real_cells());
      } else {
        grid::spread(a, frame + channels[static_cast<std::size_t>(second)], stride, inputs(g), begin, end,
                     grids[g].cells());
      }
    }
  };
  parallel_for(tasks, [&](std::size_t t) {
    const std::size_t begin = first_frame + count * t / tasks, end = first_frame + count * (t + 1) / tasks;
    // In pieces, so that the block's pages go back as the grid's are taken.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    for (std::size_t from = std::min(begin + guard, end); from < end; from += kPiece) {
      watch.check();
      const std::size_t to = std::min(end, from + kPiece);
      spread_range(from, to);
      if (discard) {
        discard_pages(const_cast<float*>(at_begin) + (from - first_frame) * stride,
                      (to - from) * stride * sizeof(float));
      }
    }
  });
  for (std::size_t t = 0; t < tasks; ++t) {
    const std::size_t begin = first_frame + count * t / tasks, end = first_frame + count * (t + 1) / tasks;
    spread_range(begin, std::min(begin + guard, end));
  }
  if (discard) discard_pages(const_cast<float*>(at_begin), count * stride * sizeof(float));
}

void GridResampling::spread_and_filter(bool discard) {
  Impl& r = *impl_;
  r.watch.check_now();
  if (r.grids.empty()) return;
  if (r.samples != nullptr) r.spread_frames(r.samples, 0, r.m, discard);
  r.samples = nullptr;
  for (grid::SmoothGrid& g : r.grids) g.filter(r.band, r.watch);
}

void GridResampling::spread_piece(float* samples, std::size_t frames) {
  Impl& r = *impl_;
  r.watch.check_now();
  if (frames > r.m - r.spread_so_far) {
    throw ValueFailure("the block brought more than the " + std::to_string(r.m) + " frames it declared");
  }
  // A channel's NaN or infinity would spread into its partner on the grid:
  // its values become zeros, and the channel NaN.
  const std::size_t width = r.stride;
  std::vector<float> sums(width, 0.0f);
  finite_sums(samples, frames, width, sums.data());
  for (std::size_t i = 0; i < r.channels.size(); ++i) {
    const auto c = static_cast<std::size_t>(r.channels[i]);
    if (sums[c] != 0.0f) r.lanes[i].spoilt = true;
    // Zeros from the first piece that held it on.
    if (!r.lanes[i].spoilt) continue;
    for (std::size_t f = 0; f < frames; ++f) samples[f * width + c] = 0.0f;
  }
  r.spread_frames(samples, r.spread_so_far, r.spread_so_far + frames, false);
  r.spread_so_far += frames;
}

std::size_t GridResampling::frames_spread() const { return impl_->spread_so_far; }

void GridResampling::output(std::size_t begin, std::size_t end, float* out) const {
  const Impl& r = *impl_;
  const std::size_t width = r.channels.size();
  if (end <= begin) return;
  for (std::size_t g = 0; g < r.pairs.size(); ++g) {
    const auto [first, second] = r.pairs[g];
    if (second < 0) {
      grid::interpolate_real(r.grids[g].real_cells(), r.outputs(g), begin, end, out + first, width);
    } else {
      grid::interpolate(r.grids[g].cells(), r.outputs(g), begin, end, out + first, out + second, width);
    }
  }
  r.fill_off_grid(out, end - begin);
}

namespace {

// Peaks of both parts of `g` at the points between the output samples
// [begin, end) of an n-sample output oversampled `factor` times, folded into
// `peaks`; the output samples themselves go to a and b (when not null).
// Points that cannot reach `below` (peaks found elsewhere; null: none) may
// be left out, as grid::interpolate_oversampled says.
void peaks_between(const grid::SmoothGrid& g, std::size_t n, int factor, std::size_t begin, std::size_t end,
                   float peaks[2], float* a = nullptr, float* b = nullptr, std::size_t step = 1,
                   const float below[2] = nullptr) {
  if (g.kind() == grid::GridKind::real) {
    grid::interpolate_oversampled_real(g.real_cells(), g.size(), n, factor, begin, end, a, step, peaks,
                                       below ? below[0] : 0.0f);
  } else {
    grid::interpolate_oversampled(g.cells(), g.size(), n, factor, begin, end, a, b, step, peaks, below);
  }
}

// The largest peak between samples found so far by any piece, per part:
// a piece need not work out the points that cannot reach it. Only values
// that some point holds are put in, so it never exceeds the exact peak.
class PeaksSoFar {
 public:
  void get(float out[2]) const {
    for (int p = 0; p < 2; ++p) out[p] = parts_[p].load(std::memory_order_relaxed);
  }
  void raise(const float found[2]) {
    for (int p = 0; p < 2; ++p) {
      float now = parts_[p].load(std::memory_order_relaxed);
      // NaN is not a value to beat: it is reported by the piece that found it.
      while (found[p] > now && !parts_[p].compare_exchange_weak(now, found[p], std::memory_order_relaxed)) {
      }
    }
  }

 private:
  std::atomic<float> parts_[2] = {0.0f, 0.0f};
};

// Folds `more` into `peaks` (both parts), NaN winning.
void fold(float peaks[2], const float more[2]) {
  for (int p = 0; p < 2; ++p) {
    if (std::isnan(more[p]) || std::isnan(peaks[p])) {
      peaks[p] = kNaN;
    } else {
      peaks[p] = std::max(peaks[p], more[p]);
    }
  }
}

}  // namespace

void GridResampling::stream_output(std::size_t piece, const Consumer& consume, int oversampling) {
  Impl& r = *impl_;
  r.watch.check_now();
  const std::size_t n = r.n, width = r.channels.size();
  const bool with_peaks = oversampling > 1 && r.grids.size() == 1;
  piece = std::max<std::size_t>(piece, 1);
  const std::size_t pieces = (n + piece - 1) / piece;
  struct Slot {
    std::vector<float> samples, peaks;
    float between[2] = {0.0f, 0.0f};
    bool ready = false;
  };
  std::vector<Slot> ring(std::min(stream_slots(), pieces));
  PeaksSoFar so_far;
  for (Slot& s : ring) {
    s.samples.resize(piece * width);
    s.peaks.resize(width);
  }
  std::mutex lock;
  std::condition_variable changed;
  std::size_t claimed = 0, consumed = 0;
  bool stop = false;

  auto make = [&](std::size_t p) {
    r.watch.check();
    Slot& s = ring[p % ring.size()];
    const std::size_t begin = p * piece, end = std::min(n, begin + piece);
    s.between[0] = s.between[1] = 0.0f;
    if (with_peaks) {
      // The output samples and the points between them in one pass over the grid.
      // A piece's peaks are exact where they reach what other pieces found,
      // which is all that the range records below need: the range that
      // holds the largest peak holds it exactly.
      const auto [first, second] = r.pairs.front();
      float* out = s.samples.data();
      float below[2];
      so_far.get(below);
      peaks_between(r.grids.front(), n, oversampling, begin, end, s.between, out + first,
                    second < 0 ? nullptr : out + second, width, below);
      so_far.raise(s.between);
      r.fill_off_grid(out, end - begin);
    } else {
      output(begin, end, s.samples.data());
    }
    for (std::size_t c = 0; c < width; ++c) {
      Peak peak;
      peak.add(s.samples.data() + c, end - begin, width);
      s.peaks[c] = peak.get();
    }
  };
  Impl::BetweenPeaks between;
  if (with_peaks) between.ranges.reserve(pieces);
  // Claims the next piece when the ring has room for it and makes it, the
  // lock released meanwhile; false when there is none to claim now.
  auto make_next = [&](std::unique_lock<std::mutex>& hold) {
    if (claimed >= pieces || claimed >= consumed + ring.size()) return false;
    const std::size_t q = claimed++;
    hold.unlock();
    make(q);
    hold.lock();
    ring[q % ring.size()].ready = true;
    changed.notify_all();
    return true;
  };
  auto produce = [&] {
    std::unique_lock<std::mutex> hold(lock);
    while (!stop && claimed < pieces) {
      if (!make_next(hold)) changed.wait(hold);
    }
  };
  auto take = [&] {
    try {
      for (std::size_t p = 0; p < pieces; ++p) {
        r.watch.check();
        Slot& s = ring[p % ring.size()];
        {
          // While the piece is not ready, help make pieces rather than wait.
          std::unique_lock<std::mutex> hold(lock);
          while (!s.ready) {
            if (!make_next(hold)) changed.wait(hold);
          }
        }
        consume(s.samples.data(), std::min(n, (p + 1) * piece) - p * piece, s.peaks.data());
        if (with_peaks) {
          fold(between.all, s.between);
          Impl::RangePeaks range{p * piece, std::min(n, (p + 1) * piece), {s.between[0], s.between[1]}};
          between.ranges.push_back(range);
        }
        std::lock_guard<std::mutex> hold(lock);
        s.ready = false;
        consumed = p + 1;
        changed.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
      }
      changed.notify_all();
      throw;
    }
  };
  parallel_for(usable_cores(), [&](std::size_t task) {
    if (task == 0) {
      take();
    } else {
      produce();
    }
  });
  if (with_peaks) {
    between.factor = oversampling;
    r.between.front() = std::move(between);
  }
}

const GridResampling::Impl::BetweenPeaks& GridResampling::Impl::between_peaks(int g, int factor) const {
  BetweenPeaks& found = between[static_cast<std::size_t>(g)];
  if (found.factor == factor) return found;
  watch.check_now();
  // Ranges of output samples, each task taking a run of whole ranges.
  constexpr std::size_t kRange = std::size_t{1} << 15;
  const std::size_t count = (n + kRange - 1) / kRange;
  std::vector<RangePeaks> ranges(count);
  const std::size_t tasks = task_count(n, kRange);
  parallel_for(tasks, [&](std::size_t t) {
    for (std::size_t i = count * t / tasks; i < count * (t + 1) / tasks; ++i) {
      watch.check();
      RangePeaks& range = ranges[i];
      range.begin = i * kRange;
      range.end = std::min(n, range.begin + kRange);
      peaks_between(grids[static_cast<std::size_t>(g)], n, factor, range.begin, range.end, range.peaks);
    }
  });
  found = {};
  for (const RangePeaks& range : ranges) fold(found.all, range.peaks);
  found.ranges = std::move(ranges);
  found.factor = factor;
  return found;
}

double GridResampling::peak_between_samples(int index, int factor) const {
  const Impl& r = *impl_;
  if (factor < 1) throw ValueFailure("the oversampling factor must be at least 1");
  const Impl::Lane lane = r.lanes.at(static_cast<std::size_t>(index));
  if (lane.off_grid()) return std::numeric_limits<double>::quiet_NaN();
  if (factor == 1) return 0.0;
  return r.between_peaks(lane.grid, factor).all[lane.part];
}

std::optional<double> GridResampling::where_between_samples(int index, int factor) const {
  const Impl& r = *impl_;
  const double peak = peak_between_samples(index, factor);
  if (!(peak > 0.0)) return std::nullopt;
  const Impl::Lane lane = r.lanes.at(static_cast<std::size_t>(index));
  const Impl::BetweenPeaks& found = r.between_peaks(lane.grid, factor);
  const auto holds = [&](const Impl::RangePeaks& range) { return range.peaks[lane.part] == found.all[lane.part]; };
  const auto range = std::find_if(found.ranges.begin(), found.ranges.end(), holds);
  if (range == found.ranges.end()) return std::nullopt;
  // The range's points again, on and between its output samples, the
  // largest between them taken.
  const auto f = static_cast<std::uint64_t>(factor);
  const grid::SmoothGrid& g = r.grids[static_cast<std::size_t>(lane.grid)];
  const grid::PointPositions at{0, 1, g.size(), f * r.n};
  std::vector<float> values((range->end - range->begin) * f);
  float* out = values.data();
  if (g.kind() == grid::GridKind::real) {
    grid::interpolate_real(g.real_cells(), at, f * range->begin, f * range->end, out, 1);
  } else {
    grid::interpolate(g.cells(), at, f * range->begin, f * range->end, lane.part == 0 ? out : nullptr,
                      lane.part == 1 ? out : nullptr, 1);
  }
  std::size_t best = 1;
  float largest = -1.0f;
  for (std::size_t j = 1; j < values.size(); ++j) {
    if (j % f == 0) continue;
    const float a = std::fabs(values[j]);
    if (a > largest) {
      largest = a;
      best = j;
    }
  }
  return static_cast<double>(f * range->begin + best) / static_cast<double>(f);
}

std::vector<float> fourier_resample(std::span<const float> input, std::size_t n) {
  check_mode();
  check_lengths(input.size(), n);
  if (n == input.size()) return std::vector<float>(input.begin(), input.end());
  GridResampling resampling(input, input.size(), 1, {0}, n);
  resampling.spread_and_filter(false);
  std::vector<float> out(n);
  const std::size_t tasks = task_count(n, std::size_t{1} << 15);
  parallel_for(tasks, [&](std::size_t t) {
    const std::size_t begin = n * t / tasks, end = n * (t + 1) / tasks;
    resampling.output(begin, end, out.data() + begin);
  });
  return out;
}

double oversampled_peak(std::span<const float> input, int factor) {
  check_mode();
  if (factor < 1) throw ValueFailure("the oversampling factor must be at least 1");
  check_lengths(input.size(), input.size());
  Peak on_samples;  // the phase on the samples is the input itself
  on_samples.add(input.data(), input.size(), 1);
  for (float v : input) {
    if (!std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
  }
  if (factor == 1 || input.size() == 1) return on_samples.get();
  GridResampling resampling(input, input.size(), 1, {0}, input.size());
  resampling.spread_and_filter(false);
  return std::max<double>(on_samples.get(), resampling.peak_between_samples(0, factor));
}

}  // namespace tavrel::audio
