#include "audio/audio_processor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <utility>
#include <limits>
#include <memory>
#include <span>

#include "audio/decoding/ffmpeg_front_end.hpp"
#include "audio/decoding/pcm_frames.hpp"
#include "audio/grids/fourier_resampler.hpp"
#include "audio/grids/grid_warmup.hpp"
#include "audio/meters/loudness_meter.hpp"
#include "audio/memory_budget.hpp"
#include "audio/decoding/sndfile_decoder.hpp"
#include "audio/meters/true_peak.hpp"
#include "audio/worker_pool.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"

namespace tavrel::audio {

bool FRONT_END_AVAILABLE = false;

void load_audio_processor_module() {
  check_sndfile_usable();
  check_loudness_meter_usable();
  // The front end is present when it is built in; whether FFmpeg itself is
  // installed is asked again at every decode, so installing it later works.
  FRONT_END_AVAILABLE = front_end_built();
}

namespace {

// Frames read at a time from a file decoded straight onto the grids: enough
// to spread on every core at once.
constexpr std::size_t kDecodePiece = std::size_t{1} << 18;

// Prints what a step left for the console, in order, and forgets it.
void say(ConsoleNotes& notes) {
  for (const std::string& line : notes) console_line(line);
  notes.clear();
}

bool decodes_with(const std::string& extension, Decoder decoder) {
  const AudioFormat* format = find_audio_format(extension);
  return format != nullptr && format->decoder == decoder;
}
bool decodes_with_sndfile(const std::string& extension) { return decodes_with(extension, Decoder::sndfile); }
bool decodes_with_ffmpeg(const std::string& extension) { return decodes_with(extension, Decoder::ffmpeg); }

// The whole file decoded by FFmpeg, checked to be whole frames.
DecodedPcm decode_compressed(const std::string& filepath, const std::string& extension,
                             const DecodeWatch& watch = {}) {
  if (!FRONT_END_AVAILABLE) {
    throw OtherFailure(
        "The compressed-audio front end is not available in this build. MP3/M4A/AAC support "
        "requires it; use WAV/FLAC files instead.");
  }
  std::optional<std::string> program = find_executable("ffmpeg");
  if (!program) program = find_executable("avconv");
  if (!program) {
    throw OtherFailure(
        "FFmpeg not found. MP3/M4A/AAC support requires FFmpeg. Install it with: sudo apt "
        "install ffmpeg");
  }
  DecodedPcm pcm;
  try {
    pcm = decode_with_ffmpeg(*program, filepath, watch);
  } catch (const MemoryShortage&) {
    throw;
  } catch (...) {
    if (watch.stop.requested()) throw;
    FailureReport report = describe_current_failure();
    throw OtherFailure("Failed to read " + extension +
                       " file. Ensure FFmpeg is installed: sudo apt install ffmpeg. Error: " +
                       report.message);
  }
  const auto frame_bytes = static_cast<std::size_t>(pcm.channels) * static_cast<std::size_t>(pcm.sample_width);
  if (pcm.data.size() % frame_bytes != 0) {
    throw ValueFailure("Decoded audio is not a whole number of frames: " + std::to_string(pcm.data.size()) +
                       " bytes of " + std::to_string(pcm.sample_width) + "-byte samples in " +
                       std::to_string(pcm.channels) + " channels");
  }
  return pcm;
}

}  // namespace

AudioProcessor::AudioProcessor() : AudioProcessor(measuring_budget()) {}
AudioProcessor::AudioProcessor(MemoryBudget& budget) : budget_(&budget) {}

AudioBlock AudioProcessor::read_audio_file(const std::string& filepath) const {
  const std::string extension = audio_file_extension(filepath);
  if (decodes_with_sndfile(extension)) return read_with_sndfile(filepath);
  if (decodes_with_ffmpeg(extension)) {
    DecodedPcm pcm = decode_compressed(filepath, extension);
    return block_of(pcm);
  }
  throw ValueFailure("Unsupported audio format: " + extension);
}

namespace {

struct Measured {
  double lufs;
  TruePeak true_peak;
  std::vector<std::optional<double>> channel_true_peaks;  // for an analysis
  std::optional<LoudnessProfile> profile;                 // for an analysis
  std::optional<double> true_peak_position;               // seconds, for an analysis
  bool true_peak_wraps = false;
  std::size_t frames = 0;                                 // at the measured rate
  int rate = 0;
  ConsoleNotes notes;                                     // what the true peak left for the console
};

// The grid road's run: the grids' output streamed, piece by piece, to the
// loudness meter and to the true-peak meter's sample peaks, while the peaks
// between the samples are found in the same pass. The pieces may be taken
// on any core; the resampling's own interruption, asked on this thread,
// ends the run between them.
Measured run_grid(GridResampling& resampling, int channels, int rate, bool analysis, bool every_channel_peak) {
  LoudnessMeter::Measurement loudness = LoudnessMeter(rate).start(channels);
  StreamPeaks peaks(channels);
  resampling.stream_output(
      kMeterPiece,
      [&](const float* samples, std::size_t frames, const float* piece_peaks) {
        loudness.add(samples, frames);
        peaks.add(samples, frames, piece_peaks);
      },
      kOversampleFactor);
  Measured measured{loudness.integrated_loudness(), {}, {}, {}, std::nullopt, false, resampling.frames(), rate, {}};
  if (every_channel_peak) {
    ChannelTruePeaks channels = channel_true_peaks_of_resampling(resampling, peaks, measured.notes);
    measured.true_peak = {channels.true_peak, channels.kind};
    measured.channel_true_peaks = std::move(channels.levels);
    if (channels.position) measured.true_peak_position = *channels.position / rate;
    measured.true_peak_wraps = channels.wraps;
  } else {
    measured.true_peak = true_peak_of_resampling(resampling, peaks.peaks(), measured.notes);
  }
  if (analysis) measured.profile = loudness.profile();
  return measured;
}

// Resamples the block to `rate` on grids and measures it as it comes off
// them. None when the target count is 0, or after a "Resampling error" line
// when the resampling cannot be set up: the block is then untouched, for
// measuring at its own rate; the line is left in `notes`. Once spreading has
// begun the block is consumed, and a failure is the measurement's.
std::optional<Measured> measure_resampled(AudioBlock& block, int rate, const std::string& filepath,
                                          const Interruption& stop, bool analysis, bool every_channel_peak,
                                          ConsoleNotes& notes) {
  std::unique_ptr<GridResampling> resampling;
  try {
    const std::size_t target = resampled_frame_count(block.frames, block.sample_rate, rate);
    if (target == 0) return std::nullopt;
    std::vector<int> channels(static_cast<std::size_t>(block.channels));
    for (int c = 0; c < block.channels; ++c) channels[static_cast<std::size_t>(c)] = c;
    resampling =
        std::make_unique<GridResampling>(block.samples, block.frames, block.channels, channels, target, stop);
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    // The file is then measured at its own rate; a file already at the
    // measuring rate loses nothing that needs a line of its own (its true
    // peak says so when oversampling fails too).
    const std::string reason = describe_current_failure().message;
    if (block.sample_rate != rate) notes.push_back("Resampling error for " + filepath + ": " + reason);
    return std::nullopt;
  }
  resampling->spread_and_filter(true);
  block.samples = SampleVector();
  return run_grid(*resampling, block.channels, rate, analysis, every_channel_peak);
}

// What a decoder says of its frames before it delivers them: how many
// (0: it does not say), how many channels, at which rate.
struct DeclaredFrames {
  std::size_t frames = 0;
  int channels = 0;
  int rate = 0;
};

// Frames from a decoder, in order: at most `frames` of them into `out`
// (frames x channels); 0 at the end.
using FrameSource = std::function<std::size_t(float* out, std::size_t frames)>;

// Reads a decoder's frames piece by piece straight onto the grids of their
// resampling to `rate` (their own sample positions when at that rate), so
// that the decoded block is never held, and measures them as run_grid
// does. `sample_peak` gets the highest decoded sample. None when the frames
// must be read whole instead: their resampling could not be set up (nothing
// is read then), or the frames that arrived were not the frames declared.
std::optional<Measured> measure_streamed(const DeclaredFrames& declared, const FrameSource& read, int rate,
                                         const Interruption& stop, bool analysis, bool every_channel_peak,
                                         std::optional<double>& sample_peak) {
  std::unique_ptr<GridResampling> resampling;
  try {
    // Frames that are not declared are read whole.
    if (declared.frames == 0) return std::nullopt;
    const std::size_t target = resampled_frame_count(declared.frames, declared.rate, rate);
    if (target == 0) return std::nullopt;
    std::vector<int> channels(static_cast<std::size_t>(declared.channels));
    for (int c = 0; c < declared.channels; ++c) channels[static_cast<std::size_t>(c)] = c;
    resampling = std::make_unique<GridResampling>(declared.frames, declared.channels, channels, target, stop);
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    // Read whole, the file meets the same failure and says so once.
    return std::nullopt;
  }
  const auto width = static_cast<std::size_t>(declared.channels);
  // The next piece decodes on a thread of its own while this one spreads:
  // two pieces, in turn. For an analysis, the decoding thread also finds
  // the piece's sample peak (spreading finds NaN on its own).
  std::vector<float> pieces[2] = {std::vector<float>(kDecodePiece * width), std::vector<float>(kDecodePiece * width)};
  struct Arrival {
    std::size_t room = 0, got = 0;
    float highest = 0.0f;
    bool nan = false;
  };
  std::size_t arrived = 0;
  const auto decode_next = [&](int slot) {
    const std::size_t room = std::min(kDecodePiece, declared.frames - arrived);
    // One frame past the declared end tells a file that holds more.
    return std::async(std::launch::async, [&read, &pieces, slot, room, analysis, width] {
      Arrival arrival{room, read(pieces[slot].data(), room == 0 ? 1 : room)};
      const float* piece = pieces[slot].data();
      for (std::size_t i = 0; analysis && i < arrival.got * width; ++i) {
        const float a = std::fabs(piece[i]);
        arrival.nan |= a != a;
        arrival.highest = a > arrival.highest ? a : arrival.highest;
      }
      return arrival;
    });
  };
  float highest = 0.0f;
  bool nan = false;
  int slot = 0;
  std::future<Arrival> decoding = decode_next(slot);
  for (;;) {
    const Arrival arrival = decoding.get();
    if (arrival.got == 0) break;
    if (arrival.room == 0) return std::nullopt;
    arrived += arrival.got;
    decoding = decode_next(1 - slot);
    stop.check();
    nan |= arrival.nan;
    highest = std::max(highest, arrival.highest);
    resampling->spread_piece(pieces[slot].data(), arrival.got);
    slot = 1 - slot;
  }
  if (resampling->frames_spread() != declared.frames) return std::nullopt;
  if (analysis) sample_peak = nan ? std::nullopt : true_peak_level(highest);
  resampling->spread_and_filter(false);
  return run_grid(*resampling, declared.channels, rate, analysis, every_channel_peak);
}

}  // namespace

std::optional<MeasurementResult> AudioProcessor::calculate_lufs(const std::string& filepath,
                                                                const Interruption& stop) const {
  return measure(filepath, stop, {.profile = false, .every_channel_peak = false}).result;
}

Analysis AudioProcessor::analyse(const std::string& filepath, const Interruption& stop,
                                 const MeasureOptions& options) const {
  return measure(filepath, stop, options);
}

Analysis AudioProcessor::measure(const std::string& filepath, const Interruption& stop,
                                 const MeasureOptions& options) const {
  Analysis outcome;
  const bool analysis = options.profile;
  const bool every_channel_peak = options.every_channel_peak;
  // The line that says why there is no result, noted for the caller too,
  // with the kind of failure.
  const auto fail = [&](FailureKind kind, const std::string& line) {
    console_line(line);
    outcome.failure = line;
    outcome.failure_kind = kind;
    return outcome;
  };
  try {
    // A path whose status cannot be read (dangling link, unsearchable folder)
    // counts as missing.
    struct stat status {};
    if (::stat(filepath.c_str(), &status) != 0) {
      return fail(FailureKind::not_found, "File not found: " + filepath);
    }
    if (::faccessat(AT_FDCWD, filepath.c_str(), R_OK, AT_EACCESS) != 0) {
      return fail(FailureKind::permission, "File not readable: " + filepath);
    }
    const auto file_bytes = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
    const std::string extension = audio_file_extension(filepath);
    if (!decodes_with_sndfile(extension) && !decodes_with_ffmpeg(extension)) {
      throw ValueFailure("Unsupported audio format: " + extension);
    }

    MemoryBudget& budget = *budget_;
    MemoryBudget::Reservation memory = budget.reserve(0);
    AudioBlock block;
    std::optional<Measured> measured;
    std::optional<double> sample_peak;
    ConsoleNotes notes;
    std::optional<CoreLease> core;
    if (decodes_with_sndfile(extension)) {
      // What the header says is planned for before anything is decoded, so
      // that a header's claim costs no memory: more channels than the meter
      // weighs are refused, the block's size is reserved (waiting, when
      // other measurements hold it, without holding a core).
      const SoundFileHeader header = probe_with_sndfile(filepath);
      if (header.channels > LoudnessMeter::kMaxChannels) LoudnessMeter(sample_rate).start(header.channels);
      // A file read onto the grids as it decodes takes the length it
      // declares; one read whole, what its size allows at most.
      const MeasurementPlan plan = plan_measurement(std::max(header.frames, header.declared_frames), header.channels,
                                                    header.sample_rate, file_bytes, budget.total(),
                                                    resampler_available());
      memory.grow_to(plan.bytes, stop, [&](std::size_t free) {
        console_line("Waiting for memory to measure " + filepath + ": needs " + memory_size_text(plan.bytes) +
                     ", " + memory_size_text(free) + " free");
      });
      // One core is this measurement's; its parallel steps take idle ones.
      core.emplace();
      if (plan.resample) {
        SoundFileReader reader(filepath);
        const SoundFileHeader& read_header = reader.header();
        measured = measure_streamed({read_header.declared_frames, read_header.channels, read_header.sample_rate},
                                    [&](float* out, std::size_t frames) { return reader.read(out, frames); },
                                    sample_rate, stop, analysis, every_channel_peak, sample_peak);
      }
      if (!measured) block = read_with_sndfile(filepath, stop);
    } else {
      core.emplace();
      DecodeWatch watch;
      watch.stop = stop;
      watch.holding = [&](std::size_t bytes) { memory.grow_to(bytes, stop); };
      // The grids wait for the last frame, their pages need not: they are
      // taken meanwhile, as far as the budget has room for them now.
      std::optional<GridWarmup> warmup;
      std::size_t warming = 0, warmed_for = 0;
      watch.arrived = [&](const DecodedPcm& arriving, std::size_t frames) {
        // A few seconds at a time: the grid's size takes a search to know.
        if (frames < warmed_for + kDecodePiece) return;
        warmed_for = frames;
        const std::size_t target = resampled_frame_count(frames, arriving.frame_rate, sample_rate);
        if (!resampler_available() || target == 0) return;
        const std::size_t grid = GridResampling::grid_bytes(frames, arriving.channels, target);
        // No more than the PCM holds: the pieces are given back as the grid
        // fills, so that the measurement's peak stays that of its grids.
        const std::size_t warm = std::min(grid, arriving.data.held());
        if (warm < warming + kHugePageBytes) return;
        const std::size_t pairs = (static_cast<std::size_t>(arriving.channels) + 1) / 2;
        if (!memory.try_grow_to(arriving.data.held() + 2 * arriving.data.piece_bytes() + pairs * grid)) return;
        if (!warmup) warmup.emplace(budget.total());
        warmup->expect(warm);
        warming = warm;
      };
      DecodedPcm pcm = decode_compressed(filepath, extension, watch);
      // Decoded, the frames are known: they go onto the grids from the
      // PCM's pieces, each given back once spread.
      const std::size_t frames = frames_of(pcm);
      if (warmup && frames > 0) {
        // The first grid finds its pages ready.
        warmup->finish(GridResampling::grid_bytes(frames, pcm.channels,
                                                  resampled_frame_count(frames, pcm.frame_rate, sample_rate)));
      }
      warmup.reset();
      if (frames > 0) {
        const MeasurementPlan plan = plan_measurement(frames, pcm.channels, pcm.frame_rate, file_bytes,
                                                      budget.total(), resampler_available());
        if (plan.resample) {
          memory.grow_to(plan.bytes, stop);
          PcmFrameReader reader(pcm);
          measured = measure_streamed({frames, pcm.channels, pcm.frame_rate},
                                      [&](float* out, std::size_t count) { return reader.read(out, count); },
                                      sample_rate, stop, analysis, every_channel_peak, sample_peak);
          if (!measured && reader.started()) throw OtherFailure("decoded frames were lost on the way to the grids");
        }
      }
      if (!measured) block = block_of(pcm, watch);
    }
    if (!measured && block.frames == 0) {
      return fail(FailureKind::value, "Invalid audio data in file: " + filepath);
    }
    MeasurementPlan plan;
    if (!measured) {
      // Before the resampling consumes the block.
      if (analysis) sample_peak = sample_peak_of_block(block, notes);
      say(notes);
      // The plan for the frames that did arrive.
      plan = plan_measurement(block.frames, block.channels, block.sample_rate, file_bytes,
                                                    budget.total(), resampler_available());
      memory.grow_to(plan.bytes, stop);
      memory.shrink_to(plan.bytes);
      if (!plan.resampling_left_out.empty()) {
        console_line("Resampling error for " + filepath + ": " + plan.resampling_left_out);
      }
      if (!plan.oversampling_left_out.empty()) console_line("Oversampling error: " + plan.oversampling_left_out);
      if (plan.resample) {
        measured = measure_resampled(block, sample_rate, filepath, stop, analysis, every_channel_peak, notes);
        say(notes);
      }
    }
    if (!measured) {
      // At the file's own rate, the block metered in pieces.
      LoudnessMeter::Measurement loudness = LoudnessMeter(block.sample_rate).start(block.channels);
      const auto width = static_cast<std::size_t>(block.channels);
      for (std::size_t from = 0; from < block.frames; from += kMeterPiece) {
        stop.check();
        loudness.add(block.samples.data() + from * width, std::min(kMeterPiece, block.frames - from));
      }
      std::optional<LoudnessProfile> profile;
      if (analysis) profile = loudness.profile();
      const double lufs = profile ? profile->integrated : loudness.integrated_loudness();
      if (every_channel_peak && plan.oversample) {
        // Every channel's peak; the true peak is the loudest channel's (by
        // its sample peak) as ever. The block is kept until the last
        // channel has been oversampled.
        ChannelTruePeaks channels = channel_true_peaks_of_block(block, notes, stop);
        std::optional<double> at;
        if (channels.position) at = *channels.position / block.sample_rate;
        measured = Measured{lufs,          {channels.true_peak, channels.kind}, std::move(channels.levels),
                            std::move(profile), at, channels.wraps, block.frames, block.sample_rate, {}};
      } else {
        const TruePeak peak =
            plan.oversample ? true_peak_of_block(block, true, notes, stop) : TruePeak{sample_peak_of_block(block, notes), PeakKind::sample};
        measured = Measured{lufs, peak, {}, std::move(profile), std::nullopt, false, block.frames, block.sample_rate, {}};
      }
    }
    say(notes);
    say(measured->notes);
    if (!std::isfinite(measured->lufs)) {
      outcome.silent = true;
      fail(FailureKind::value, "Invalid LUFS value calculated for " + filepath);
      // Our own answers say why; the console line stays as it is.
      const bool short_file = static_cast<double>(measured->frames) < 0.4 * measured->rate;
      outcome.failure += short_file ? ": shorter than 400 ms" : ": nothing above the gate";
      return outcome;
    }
    MeasurementResult result;
    result.lufs = measured->lufs;
    result.true_peak = measured->true_peak.level;
    result.true_peak_kind = measured->true_peak.kind;
    result.channel_true_peaks = std::move(measured->channel_true_peaks);
    result.true_peak_position = measured->true_peak_position;
    result.true_peak_wraps = measured->true_peak_wraps;
    result.sample_peak = sample_peak;
    if (measured->profile) {
      result.loudness_range = measured->profile->loudness_range;
      result.max_momentary = measured->profile->max_momentary;
      result.max_short_term = measured->profile->max_short_term;
      result.short_term_step = measured->profile->short_term_step;
      result.short_term = std::move(measured->profile->short_term);
      result.gating_blocks = std::move(measured->profile->gating_blocks);
    }
    outcome.result = std::move(result);
    return outcome;
  } catch (...) {
    FailureReport report = describe_current_failure();
    if (stop.requested()) {
      return fail(FailureKind::other, "Measuring " + filepath + " stopped: " + report.message);
    }
    switch (report.kind) {
      case FailureKind::not_found:
        return fail(report.kind, "File not found: " + filepath);
      case FailureKind::permission:
        return fail(report.kind, "Permission denied accessing file: " + filepath);
      case FailureKind::value:
        return fail(report.kind, "Value error processing " + filepath + ": " + report.message);
      case FailureKind::other:
        fail(report.kind, "Error calculating LUFS for " + filepath + ": " + report.message);
        console_trace(report.trace);
        return outcome;
    }
    return outcome;
  }
}

std::optional<double> AudioProcessor::calculate_true_peak(const AudioBlock& data,
                                                          int /*sample_rate*/) const {
  ConsoleNotes notes;
  const TruePeak peak = true_peak_of_block(data, false, notes);
  say(notes);
  return peak.level;
}

std::optional<double> highest_true_peak(const MeasurementResult& result) {
  std::optional<double> highest;
  for (const std::optional<double>& peak : result.channel_true_peaks) {
    if (peak && (!highest || *peak > *highest)) highest = peak;
  }
  return highest ? highest : result.true_peak;
}

}  // namespace tavrel::audio
