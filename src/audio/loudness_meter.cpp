/*
 * Filters interleaved frames, sums their weighted squares into gating blocks and averages the
 * blocks loud enough to count. start() fills a State with coefficients, weights and sub-block
 * length; Measurement::add() then cuts the input at 100 ms boundaries, where filter() has summed
 * the squares and close_sub_block() stores them in a ring of four. From the fourth sub-block on,
 * each one closed yields a gating block, kept if it passes the absolute gate. The relative gate
 * needs the mean of all kept blocks, so it waits until integrated_loudness() is called, which
 * leaves the State unchanged.
 */
#include "audio/loudness_meter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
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
// Inverse of energy_to_loudness, so that gates can be compared as energies without a logarithm per
// block: -70 LUFS becomes 10^-6.9309, about 1.17e-7.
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
    // Dividing by a0 leaves a leading denominator coefficient of 1, which Biquad therefore omits.
    // The gain is 1 at 0 Hz and vh, about 1.585, at half the sample rate.
    shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
             2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(pi * f0 / rate);
    const double a0 = 1.0 + k / q + k * k;
    // The numerator stays 1, -2, 1, undivided by a0, as in the standard's 48 kHz table. There a0
    // is about 1.005, so dividing would lower every reading by some 0.04 dB.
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

  // Filters `count` frames (count never crosses a sub-block's end).
  template <int kChannels>
  void filter(const float* frames, std::size_t count) {
    // With kChannels above 0 the compiler knows the loop bounds; 0 selects the count held in the
    // State.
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
      // Decaying memories would otherwise sink into subnormal numbers during silence, which many
      // processors handle far more slowly. Anything below the smallest normal double becomes zero.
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
    // Overwrites the oldest of the four sums. Their order in the ring does not matter, since only
    // the total is used.
    recent[sub_blocks % kSubBlocksPerBlock] = weighted;
    ++sub_blocks;
    filled = 0;
    // Ten sub-blocks thus give seven gating blocks, and input shorter than four gives none.
    if (sub_blocks < kSubBlocksPerBlock) return;
    double total = 0.0;
    for (double r : recent) total += r;
    // Channels are summed by weight, not averaged, so the divisor counts frames alone: 4 x 4800 =
    // 19200 at 48000 Hz.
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
    // Stops at the sub-block's end. At 48000 Hz with 4000 frames filled, 2000 new ones are taken
    // as 800, which close the sub-block, then 1200. A sub-block left partly filled waits for the
    // next add() and is not part of the result until then.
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

double LoudnessMeter::Measurement::integrated_loudness() const {
  const std::vector<double>& blocks = state_->blocks;
  if (blocks.empty()) return -std::numeric_limits<double>::infinity();
  double mean = 0.0;
  for (double b : blocks) mean += b;
  mean /= static_cast<double>(blocks.size());
  // 10 LU down is a tenth of the energy. Blocks of 1.0, 1.0 and 0.05 have a mean of 0.683 and a
  // gate of 0.0683, so the third drops out and the result is -0.691 LUFS.
  const double relative = mean * std::pow(10.0, kRelativeGate / 10.0);
  double gated = 0.0;
  std::size_t above = 0;
  for (double b : blocks) {
    if (b >= relative) {
      gated += b;
      ++above;
    }
  }
  if (above == 0) return -std::numeric_limits<double>::infinity();
  return energy_to_loudness(gated / static_cast<double>(above));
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

void check_loudness_meter_usable() {}

}  // namespace tavrel::audio
