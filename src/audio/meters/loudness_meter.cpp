#include "audio/meters/loudness_meter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

constexpr int kMinRate = 16;
constexpr int kMaxRate = 2822400;
constexpr double kAbsoluteGate = -70.0;  // LUFS
constexpr double kRelativeGate = -10.0;  // LU
constexpr int kSubBlocksPerBlock = 4;    // 400 ms blocks every 100 ms
constexpr std::size_t kShortTermSubBlocks = 30;  // 3 s windows
constexpr double kRangeGate = -20.0;             // LU, of the loudness range
constexpr std::size_t kMaxSeriesValues = 3000;

// Channel weights by position for each channel count (index = count).
constexpr double kWeights[LoudnessMeter::kMaxChannels + 1][LoudnessMeter::kMaxChannels] = {
    {},
    {1.0},
    {1.0, 1.0},
    {1.0, 1.0, 1.0},
    {1.0, 1.0, 1.41, 1.41},
    {1.0, 1.0, 1.0, 1.41, 1.41},
    {1.0, 1.0, 1.0, 0.0, 1.41, 1.41},
};

double energy_to_loudness(double energy) { return -0.691 + 10.0 * std::log10(energy); }
double loudness_to_energy(double loudness) { return std::pow(10.0, (loudness + 0.691) / 10.0); }

// y = b0 x + s1; s1 = b1 x - a1 y + s2; s2 = b2 x - a2 y (transposed direct
// form II).
struct Biquad {
  double b0, b1, b2, a1, a2;
};

// The K-weighting stages for `rate` by the bilinear transform of the
// standard's analog prototype: a high shelf of +4 dB above about 1.7 kHz,
// then a second-order high pass at about 38 Hz.
void k_weighting(int rate, Biquad& shelf, Biquad& high_pass) {
  const double pi = std::numbers::pi;
  {
    const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
    const double k = std::tan(pi * f0 / rate);
    const double vh = std::pow(10.0, gain_db / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
             2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(pi * f0 / rate);
    const double a0 = 1.0 + k / q + k * k;
    high_pass = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
}

}  // namespace

struct LoudnessMeter::Measurement::State {
  int channels = 0;
  Biquad shelf{}, high_pass{};
  double weight[kMaxChannels] = {};
  // Filter memories per channel: shelf s1, s2, high pass s1, s2.
  double memory[kMaxChannels][4] = {};
  std::size_t sub_block_frames = 0;  // frames in 100 ms
  std::size_t filled = 0;            // frames in the current sub-block
  double sums[kMaxChannels] = {};    // squares of the current sub-block
  double recent[kSubBlocksPerBlock] = {};  // weighted sums of the last sub-blocks
  std::size_t sub_blocks = 0;
  std::vector<double> blocks;  // mean square of each gating block above the absolute gate
  std::vector<double> steps;   // weighted sum of squares of each 100 ms, for the profile

  // Filters `count` frames (count never crosses a sub-block's end).
  template <int kChannels>
  void filter(const float* frames, std::size_t count) {
    const int n = kChannels > 0 ? kChannels : channels;
    const Biquad s = shelf, h = high_pass;
    double m[kMaxChannels][4], sum[kMaxChannels];
    for (int c = 0; c < n; ++c) {
      for (int i = 0; i < 4; ++i) m[c][i] = memory[c][i];
      sum[c] = sums[c];
    }
    for (std::size_t f = 0; f < count; ++f) {
      const float* frame = frames + f * static_cast<std::size_t>(n);
      for (int c = 0; c < n; ++c) {
        const double x = frame[c];
        const double y1 = s.b0 * x + m[c][0];
        m[c][0] = s.b1 * x - s.a1 * y1 + m[c][1];
        m[c][1] = s.b2 * x - s.a2 * y1;
        const double y2 = h.b0 * y1 + m[c][2];
        m[c][2] = h.b1 * y1 - h.a1 * y2 + m[c][3];
        m[c][3] = h.b2 * y1 - h.a2 * y2;
        sum[c] += y2 * y2;
      }
    }
    for (int c = 0; c < n; ++c) {
      for (int i = 0; i < 4; ++i) m[c][i] = std::fabs(m[c][i]) < std::numeric_limits<double>::min() ? 0.0 : m[c][i];
      for (int i = 0; i < 4; ++i) memory[c][i] = m[c][i];
      sums[c] = sum[c];
    }
  }

  void close_sub_block() {
    double weighted = 0.0;
    for (int c = 0; c < channels; ++c) {
      weighted += weight[c] * sums[c];
      sums[c] = 0.0;
    }
    recent[sub_blocks % kSubBlocksPerBlock] = weighted;
    steps.push_back(weighted);
    ++sub_blocks;
    filled = 0;
    if (sub_blocks < kSubBlocksPerBlock) return;
    double total = 0.0;
    for (double r : recent) total += r;
    const double energy = total / static_cast<double>(kSubBlocksPerBlock * sub_block_frames);
    if (energy >= loudness_to_energy(kAbsoluteGate)) blocks.push_back(energy);
  }
};

LoudnessMeter::LoudnessMeter(int sample_rate) : sample_rate_(sample_rate) {
  if (sample_rate < kMinRate || sample_rate > kMaxRate) {
    throw ValueFailure("Cannot measure loudness at " + std::to_string(sample_rate) +
                       " Hz: the meter works from " + std::to_string(kMinRate) + " to " +
                       std::to_string(kMaxRate) + " Hz");
  }
}

LoudnessMeter::Measurement::Measurement(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoudnessMeter::Measurement::~Measurement() = default;
LoudnessMeter::Measurement::Measurement(Measurement&&) noexcept = default;
LoudnessMeter::Measurement& LoudnessMeter::Measurement::operator=(Measurement&&) noexcept = default;

void LoudnessMeter::Measurement::add(const float* frames, std::size_t count) {
  State& s = *state_;
  const auto channels = static_cast<std::size_t>(s.channels);
  while (count > 0) {
    const std::size_t take = std::min(count, s.sub_block_frames - s.filled);
    switch (s.channels) {
      case 1:
        s.filter<1>(frames, take);
        break;
      case 2:
        s.filter<2>(frames, take);
        break;
      default:
        s.filter<0>(frames, take);
        break;
    }
    s.filled += take;
    frames += take * channels;
    count -= take;
    if (s.filled == s.sub_block_frames) s.close_sub_block();
  }
}

double gated_loudness(std::span<const std::span<const double>> block_lists) {
  double mean = 0.0;
  std::size_t count = 0;
  for (std::span<const double> blocks : block_lists) {
    for (double b : blocks) mean += b;
    count += blocks.size();
  }
  if (count == 0) return -std::numeric_limits<double>::infinity();
  mean /= static_cast<double>(count);
  const double relative = mean * std::pow(10.0, kRelativeGate / 10.0);
  double gated = 0.0;
  std::size_t above = 0;
  for (std::span<const double> blocks : block_lists) {
    for (double b : blocks) {
      if (b >= relative) {
        gated += b;
        ++above;
      }
    }
  }
  if (above == 0) return -std::numeric_limits<double>::infinity();
  return energy_to_loudness(gated / static_cast<double>(above));
}

double LoudnessMeter::Measurement::integrated_loudness() const {
  const std::span<const double> blocks(state_->blocks);
  return gated_loudness(std::span<const std::span<const double>>(&blocks, 1));
}

namespace {

// The loudness of `energy` (a mean square), or none below the absolute gate.
std::optional<double> measurable(double energy) {
  if (!(energy >= loudness_to_energy(kAbsoluteGate))) return std::nullopt;
  return energy_to_loudness(energy);
}

// EBU Tech 3342 from the short-term energies that passed the absolute gate
// (reordered). Percentiles by rank round((m - 1) p), as libebur128 takes
// them, so that the two agree.
std::optional<double> loudness_range(std::vector<double>& energies) {
  if (energies.empty()) return std::nullopt;
  double mean = 0.0;
  for (double e : energies) mean += e;
  mean /= static_cast<double>(energies.size());
  const double gate = mean * std::pow(10.0, kRangeGate / 10.0);
  std::sort(energies.begin(), energies.end());
  const auto first = static_cast<std::size_t>(std::lower_bound(energies.begin(), energies.end(), gate) -
                                              energies.begin());
  // The loudest value is at least the mean, so something always remains.
  const double m = static_cast<double>(energies.size() - first - 1);
  const double low = energies[first + static_cast<std::size_t>(m * 0.10 + 0.5)];
  const double high = energies[first + static_cast<std::size_t>(m * 0.95 + 0.5)];
  return energy_to_loudness(high) - energy_to_loudness(low);
}

}  // namespace

LoudnessProfile LoudnessMeter::Measurement::profile() const {
  const State& s = *state_;
  const std::vector<double>& steps = s.steps;
  const std::size_t count = steps.size();
  // The mean square of the `length` steps that end before step `end`. Each
  // window is summed afresh: a running sum would carry the rounding of loud
  // passages into the quiet ones after them.
  const auto window = [&](std::size_t end, std::size_t length) {
    double total = 0.0;
    for (std::size_t i = end - length; i < end; ++i) total += steps[i];
    return total / (static_cast<double>(length) * static_cast<double>(s.sub_block_frames));
  };

  LoudnessProfile profile;
  profile.integrated = integrated_loudness();
  profile.gating_blocks = s.blocks;
  constexpr auto kMomentarySteps = static_cast<std::size_t>(kSubBlocksPerBlock);
  if (count >= kMomentarySteps) {
    double loudest = 0.0;
    for (std::size_t end = kMomentarySteps; end <= count; ++end) {
      loudest = std::max(loudest, window(end, kMomentarySteps));
    }
    profile.max_momentary = measurable(loudest);
  }
  if (count >= kShortTermSubBlocks) {
    double loudest = 0.0;
    std::vector<double> gated;
    gated.reserve(count - kShortTermSubBlocks + 1);
    for (std::size_t end = kShortTermSubBlocks; end <= count; ++end) {
      const double energy = window(end, kShortTermSubBlocks);
      loudest = std::max(loudest, energy);
      if (energy >= loudness_to_energy(kAbsoluteGate)) gated.push_back(energy);
    }
    profile.max_short_term = measurable(loudest);
    profile.loudness_range = loudness_range(gated);
  }

  // The series: `stride` steps of 100 ms between values, in whole seconds;
  // ceil(count / stride) values are at most kMaxSeriesValues.
  const std::size_t seconds = std::max<std::size_t>(1, (count + 10 * kMaxSeriesValues - 1) / (10 * kMaxSeriesValues));
  const std::size_t stride = 10 * seconds;
  profile.short_term_step = static_cast<double>(seconds);
  profile.short_term.reserve((count + stride - 1) / stride);
  for (std::size_t end = stride; end < count + stride; end += stride) {
    const std::size_t last = std::min(end, count);
    profile.short_term.push_back(measurable(window(last, std::min(last, kShortTermSubBlocks))));
  }
  return profile;
}

LoudnessMeter::Measurement LoudnessMeter::start(int channels) const {
  if (channels < 1 || channels > kMaxChannels) {
    throw ValueFailure("Cannot measure loudness of " + std::to_string(channels) +
                       " channels: the meter weights 1 to 6 channels (up to L R C LFE Ls Rs)");
  }
  auto state = std::make_unique<Measurement::State>();
  state->channels = channels;
  k_weighting(sample_rate_, state->shelf, state->high_pass);
  for (int c = 0; c < channels; ++c) state->weight[c] = kWeights[channels][c];
  // 100 ms, rounded to whole frames.
  state->sub_block_frames = static_cast<std::size_t>((sample_rate_ + 5) / 10);
  return Measurement(std::move(state));
}

double LoudnessMeter::integrated_loudness(const AudioBlock& block) const {
  Measurement measurement = start(block.channels);
  measurement.add(block.samples.data(), block.frames);
  return measurement.integrated_loudness();
}

LoudnessProfile LoudnessMeter::loudness_profile(const AudioBlock& block) const {
  Measurement measurement = start(block.channels);
  measurement.add(block.samples.data(), block.frames);
  return measurement.profile();
}

void check_loudness_meter_usable() {}

}  // namespace tavrel::audio
