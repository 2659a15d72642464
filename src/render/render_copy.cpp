#include "render/render_copy.hpp"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>

#include "audio/decoding/audio_formats.hpp"
#include "base/failure.hpp"
#include "audio/decoding/ffmpeg_front_end.hpp"
#include "render/copy_names.hpp"
#include "render/ffmpeg_transcode.hpp"
#include "render/gain_writer.hpp"
#include "render/partial_copy.hpp"
#include "tags/carry_tags.hpp"

namespace tavrel::render {
namespace {

namespace fs = std::filesystem;

// Ends the render early with a failure of its own kind.
struct Refusal {
  RenderFailure failure;
};

[[noreturn]] void refuse(RenderFailureKind kind, std::string message) {
  throw Refusal{{kind, std::move(message)}};
}

std::string decibels(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string signed_decibels(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.2f", value);
  return text;
}

// The last pass of a copy through the limiter: what writing it said, its
// measurement, and what the limiter did.
struct LimitedCopy {
  WrittenCopy written;
  LevelReport after;
  LimiterReport limiter;
};

// Writes and measures the copy through the limiter until it lands or the
// passes run out (see render_copy.hpp), rewriting `partial`; the last pass
// stays in it. Throws what `write_pass`, `measure_copy` and the partial copy
// throw.
//
// The limiter does the same to a signal whatever its scale, so a pass with
// gain g and margin m measures as f(g + m) - m, where f is the loudness
// through a limiter held exactly at the ceiling at a drive of g + m. Each
// pass reads off a point of f; the next aims f at target + margin, along
// the slope between the last two points. Before the second point, the slope
// is taken from the point and the drive at which limiting begins (the
// ceiling less the source's peak), where no loudness is lost yet.
LimitedCopy limit_copy(const RenderOptions& options, const NormalisationPlan& plan, PartialCopy& partial,
                       const std::function<WrittenCopy(const CopyGain&)>& write_pass,
                       const std::function<LevelReport()>& measure_copy) {
  constexpr double kMarginStep = 0.002;  // dB beyond the excess a pass found
  constexpr double kLeastSlope = 0.3, kMostSlope = 1.0;
  double gain_db = plan.gain_db;
  double margin_db = 0.0;
  double drive_db = gain_db;
  std::optional<double> last_drive_db, last_level;  // the previous pass's point of f
  for (int pass = 1;; ++pass) {
    if (pass > 1) partial.restart();
    LimitedCopy copy;
    copy.written = write_pass(CopyGain{gain_db, options.ceiling_dbtp - margin_db});
    copy.after = measure_copy();
    copy.limiter = {pass, copy.written.largest_reduction_db, gain_db, margin_db};
    const double excess = copy.after.true_peak ? *copy.after.true_peak - options.ceiling_dbtp : -INFINITY;
    const double miss = plan.planned_lufs - copy.after.lufs;
    const bool landed = excess <= kCeilingTolerance && std::fabs(miss) <= kLosslessLoudnessTolerance;
    if (landed || pass == kLimiterPasses) return copy;

    const double level = copy.after.lufs + margin_db;  // f(drive)
    double slope = kMostSlope;
    if (last_drive_db && std::fabs(drive_db - *last_drive_db) > 1e-6) {
      slope = (level - *last_level) / (drive_db - *last_drive_db);
    } else if (!last_drive_db && plan.peak_dbtp) {
      const double onset_db = options.ceiling_dbtp - *plan.peak_dbtp;
      if (drive_db > onset_db) slope = 1.0 - (plan.planned_lufs - copy.after.lufs) / (drive_db - onset_db);
    }
    slope = std::isfinite(slope) ? std::clamp(slope, kLeastSlope, kMostSlope) : kMostSlope;
    last_drive_db = drive_db;
    last_level = level;
    if (excess > 0.0) margin_db += excess + kMarginStep;
    drive_db += (plan.planned_lufs + margin_db - level) / slope;
    gain_db = drive_db - margin_db;
  }
}

// libsndfile's format code of the source; throws when it cannot be opened.
int source_format(const std::string& source) {
  SF_INFO info{};
  SNDFILE* file = sf_open(source.c_str(), SFM_READ, &info);
  if (file == nullptr)
    refuse(RenderFailureKind::failed, std::string("cannot read it: ") + sf_strerror(nullptr));
  sf_close(file);
  return info.format;
}

LevelReport level_report(const audio::MeasurementResult& measured) {
  return {measured.lufs, audio::highest_true_peak(measured), measured.channel_true_peaks,
          measured.loudness_range};
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

// The folder holding `source`, as a path that can be compared on disk.
fs::path folder_of(const std::string& source) {
  fs::path folder = fs::path(source).parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

void make_copy(const RenderOptions& options, const std::string& source, const fs::path& output_folder,
               const audio::AudioProcessor& processor, const audio::Interruption& stop,
               const RenderProgress& progress, RenderResult& result) {
  auto report = [&](RenderStage stage, double fraction) {
    if (progress) progress(stage, fraction);
  };
  const std::string extension = audio::audio_file_extension(source);
  const audio::AudioFormat* format = audio::find_audio_format(extension);
  if (format == nullptr) {
    refuse(RenderFailureKind::unsupported,
           "not an audio format Tavrel reads" + (extension.empty() ? std::string() : ": " + extension));
  }
  // Compressed files that only FFmpeg decodes are decoded by it into a
  // hidden WAV file, which the gain writer reads like any other source.
  const bool decoded_by_ffmpeg = format->decoder != audio::Decoder::sndfile;
  const std::string written_extension = fs::path(source).extension().string();
  CopyEncoding encoding;
  try {
    encoding = decoded_by_ffmpeg ? choose_compressed_encoding(written_extension, options.format)
                                 : choose_encoding(source_format(source), written_extension, options.format);
  } catch (const ValueFailure& failure) {
    refuse(RenderFailureKind::unsupported, failure.what());
  }
  FfmpegPrograms programs;
  if (decoded_by_ffmpeg || encoding.reencode) {
    const std::optional<std::string> ffmpeg = audio::find_executable("ffmpeg");
    const std::optional<std::string> ffprobe = audio::find_executable("ffprobe");
    if (!ffmpeg || !ffprobe) {
      refuse(RenderFailureKind::unsupported,
             (decoded_by_ffmpeg ? "decoding " : "encoding ") + extension +
                 " files needs the ffmpeg and ffprobe programs on PATH (Debian's ffmpeg package)");
    }
    programs = {*ffmpeg, *ffprobe};
  }

  const fs::path final_path = copy_path(source, output_folder, encoding.extension, options.target_lufs,
                                        same_file(folder_of(source), output_folder));
  result.output = final_path;
  auto check_destination = [&] {
    if (same_file(final_path, source)) {
      refuse(RenderFailureKind::exists,
             final_path.string() + " is the source itself, which is never replaced");
    }
    std::error_code error;
    if (!options.replace_existing && fs::exists(fs::symlink_status(final_path, error))) {
      refuse(RenderFailureKind::exists, final_path.string() + " already exists and was not replaced");
    }
  };
  check_destination();

  report(RenderStage::measuring_source, 0.0);
  const audio::Analysis before = processor.analyse(source, stop);
  if (stop.requested()) refuse(RenderFailureKind::interrupted, "stopped while measuring the source");
  if (before.result) result.before = level_report(*before.result);
  const PlanOutcome planned = plan_normalisation(before, options.target_lufs, options.ceiling_dbtp,
                                                 options.limit ? PeakRule::limit : PeakRule::lower_gain,
                                                 options.album);
  if (!planned.plan) refuse(RenderFailureKind::not_measured, planned.reason);
  result.plan = planned.plan;

  NormalisationPlan& plan = *result.plan;
  std::optional<LossyCodec> codec;
  if (encoding.reencode) {
    try {
      codec = probe_lossy_codec(programs, source, extension, stop);
    } catch (const ValueFailure& failure) {
      refuse(RenderFailureKind::unsupported, failure.what());
    }
    char rate[32];
    std::snprintf(rate, sizeof rate, " at %ld kb/s", (codec->bitrate + 500) / 1000);
    result.reencoded_with = codec->encoder + rate;
  }

  const std::string final_name = final_path.filename().string();
  PartialCopy partial(output_folder, final_name, encoding.extension);
  // The source decoded (compressed sources), and the gained samples before
  // they are encoded again (lossy copies): hidden files beside the copy,
  // removed with their objects.
  std::optional<PartialCopy> decoded;
  std::string read_from = source;
  if (decoded_by_ffmpeg) {
    decoded.emplace(output_folder, final_name, ".wav");
    report(RenderStage::writing, 0.0);
    decode_to_float_wav(programs, source, decoded->path(), stop);
    read_from = decoded->path().string();
  }
  std::optional<PartialCopy> gained;
  auto write_pass = [&](const CopyGain& gain) {
    report(RenderStage::writing, 0.0);
    auto fraction = [&](double done) { report(RenderStage::writing, codec ? done * 0.5 : done); };
    if (!codec) return write_gained_copy(read_from, partial.descriptor(), encoding, gain, stop, fraction);
    if (gained) {
      gained->restart();
    } else {
      gained.emplace(output_folder, final_name, ".wav");
    }
    WrittenCopy written = write_gained_copy(read_from, gained->descriptor(), encoding, gain, stop, fraction);
    encode_from_wav(programs, gained->path(), *codec, partial.path(), stop);
    ++result.encodes;
    report(RenderStage::writing, 1.0);
    return written;
  };
  auto measure_copy = [&] {
    report(RenderStage::measuring_copy, 0.0);
    const audio::Analysis after = processor.analyse(partial.path().string(), stop);
    if (stop.requested()) refuse(RenderFailureKind::interrupted, "stopped while measuring the copy");
    if (!after.result) refuse(RenderFailureKind::failed, "the copy could not be measured: " + after.failure);
    return level_report(*after.result);
  };

  WrittenCopy written;
  if (!plan.limited) {
    written = write_pass({plan.gain_db, std::nullopt});
    result.after = measure_copy();
    // Encoding moves the loudness and the peaks: a lossy copy that passed
    // the ceiling, or landed further from its plan than a lossy copy may,
    // is encoded once more with its gain moved by the miss, as far as the
    // ceiling allows. (An encode costs more than the rest of a copy: one
    // that lands within the tolerance is kept.)
    if (codec && result.encodes < kLossyEncodes) {
      constexpr double kEncodingMargin = 0.02;  // dB under the ceiling, for the second encode's own noise
      const double excess =
          result.after->true_peak ? *result.after->true_peak - options.ceiling_dbtp : -INFINITY;
      const double miss = plan.planned_lufs - result.after->lufs;
      if (excess > kCeilingTolerance || std::fabs(miss) > kLossyLoudnessTolerance) {
        const double room = result.after->true_peak ? -excess - kEncodingMargin : INFINITY;
        const double step = std::min(miss, room);
        plan.gain_db += step;
        plan.planned_lufs -= miss - step;  // lowered by what the ceiling held back
        if (excess > kCeilingTolerance) {
          result.notes.push_back("the encoded copy's true peak passed the ceiling by " + decibels(excess) +
                                 " dB: it was encoded again with a gain of " + signed_decibels(plan.gain_db) +
                                 " dB");
        } else {
          result.notes.push_back("the encoded copy landed " + decibels(std::fabs(miss)) + " LU " +
                                 (miss > 0 ? "under" : "over") + " its plan: it was encoded again with a gain of " +
                                 signed_decibels(plan.gain_db) + " dB");
        }
        partial.restart();
        written = write_pass({plan.gain_db, std::nullopt});
        result.after = measure_copy();
      }
    }
  } else {
    LimitedCopy limited = limit_copy(options, plan, partial, write_pass, measure_copy);
    written = std::move(limited.written);
    result.after = limited.after;
    result.limiter = limited.limiter;
  }
  decoded.reset();
  gained.reset();

  // Tags go across once the copy's samples are final; they never touch them.
  const tags::CarriedTags carried = tags::carry_tags(source, partial.path());
  if (carried.failure) {
    switch (carried.failure->kind) {
      case tags::TagFailureKind::copy_not_written:
        refuse(RenderFailureKind::failed, "the copy's tags could not be written: " + carried.failure->message);
      case tags::TagFailureKind::source_unreadable:
        result.notes.push_back("the source's tags could not be read, so none went across: " +
                               carried.failure->message);
        break;
      case tags::TagFailureKind::source_unsupported:
      case tags::TagFailureKind::copy_unsupported:
        result.notes.push_back("no tags went across: " + carried.failure->message);
        break;
    }
  } else {
    if (!carried.dropped.empty()) {
      std::string fields;
      for (const std::string& field : carried.dropped) fields += (fields.empty() ? "" : ", ") + field;
      result.notes.push_back("left out the source's loudness tags, which describe its old levels: " + fields);
    }
    if (!carried.no_place.empty()) {
      std::string fields;
      for (const std::string& field : carried.no_place) fields += (fields.empty() ? "" : ", ") + field;
      result.notes.push_back("the copy's format has no place for the source's tags " + fields);
    }
  }
  // libsndfile's text fields that the copy's format refused went across with
  // the tags when they did; what stays is what has no place at all (bext).
  std::vector<std::string> unplaced;
  for (const std::string& field : written.dropped_fields) {
    if (carried.failure || field.find("bext") != std::string::npos) unplaced.push_back(field);
  }
  if (!unplaced.empty()) {
    std::string fields;
    for (const std::string& field : unplaced) fields += (fields.empty() ? "" : ", ") + field;
    result.notes.push_back("the copy's format has no place for the source's " + fields);
  }
  if (!carried.failure && !carried.not_carried.empty()) {
    std::string fields;
    for (const std::string& field : carried.not_carried) fields += (fields.empty() ? "" : ", ") + field;
    result.notes.push_back("tags that are neither text nor pictures were not carried: " + fields);
  }
  if (codec) result.notes.push_back("encoded again with " + result.reencoded_with);
  partial.finish();
  result.dithered = written.dithered;
  result.clipped_samples = written.clipped_samples;
  if (written.broadcast_loudness_cleared) {
    result.notes.push_back(
        "the broadcast extension's loudness values described the source's levels and are marked unused");
  }
  if (written.clipped_samples > 0) {
    result.notes.push_back(std::to_string(written.clipped_samples) + " samples were clipped at full scale");
  }
  if (result.limiter) {
    const LimiterReport& limiter = *result.limiter;
    result.notes.push_back("the limiter turned the loudest moments down by up to " +
                           decibels(limiter.largest_reduction_db) + " dB, after a gain of " +
                           signed_decibels(limiter.gain_db) + " dB (" + std::to_string(limiter.passes) +
                           (limiter.passes == 1 ? " pass)" : " passes)"));
  }

  const double loudness_miss = std::fabs(result.after->lufs - plan.planned_lufs);
  const double tolerance = codec           ? kLossyLoudnessTolerance
                           : plan.limited  ? kLimitedLoudnessTolerance
                                           : kLosslessLoudnessTolerance;
  const bool loud_ok = loudness_miss <= tolerance;
  const bool peak_ok =
      !result.after->true_peak || *result.after->true_peak <= options.ceiling_dbtp + kCeilingTolerance;
  if (!loud_ok || !peak_ok) {
    const fs::path kept = partial.keep(output_folder / failed_copy_name(final_path.filename().string()));
    result.output = kept;
    std::string why = "the copy missed its plan";
    if (result.limiter) why += " after " + std::to_string(result.limiter->passes) + " passes of the limiter";
    why += ": ";
    if (!loud_ok) {
      why += "it measured " + decibels(result.after->lufs) + " LUFS against the planned " +
             decibels(plan.planned_lufs) + " LUFS; ";
    }
    if (!peak_ok) {
      why += "its true peak is " + decibels(*result.after->true_peak) + " dBTP, over the ceiling of " +
             decibels(options.ceiling_dbtp) + " dBTP; ";
    }
    refuse(RenderFailureKind::missed_plan, why + "it is kept as " + kept.string());
  }

  check_destination();
  if (!partial.place(final_path, options.replace_existing)) {
    refuse(RenderFailureKind::exists, final_path.string() + " already exists and was not replaced");
  }
}

}  // namespace

RenderResult render_copy(const RenderOptions& options, const std::string& source,
                         const fs::path& output_folder, const audio::AudioProcessor& processor,
                         const audio::Interruption& stop, const RenderProgress& progress) {
  RenderResult result;
  result.source = source;
  // Once asked to stop, the render stays stopped, with the caller's reason:
  // what the caller watches may change while the copy is cleaned up.
  // The measurement may ask from its worker threads: the first to see the
  // request keeps the reason.
  std::atomic<bool> stopped{false};
  std::string reason;
  const audio::Interruption latched(
      [&] {
        if (stopped.load()) return true;
        if (!stop.requested() || stopped.exchange(true)) return stopped.load();
        try {
          stop.check();
        } catch (const Failure& failure) {
          reason = failure.what();
        }
        return true;
      },
      "stopped");
  try {
    make_copy(options, source, output_folder, processor, latched, progress, result);
  } catch (const Refusal& refusal) {
    result.failure = refusal.failure;
  } catch (...) {
    const FailureReport report = describe_current_failure();
    if (stopped.load()) {
      const std::string why = reason.empty() ? report.message : reason;
      result.failure = RenderFailure{RenderFailureKind::interrupted, "stopped: " + why};
    } else if (report.kind == FailureKind::value) {
      result.failure = RenderFailure{RenderFailureKind::unsupported, report.message};
    } else {
      result.failure = RenderFailure{RenderFailureKind::failed, report.message};
    }
  }
  return result;
}

}  // namespace tavrel::render
