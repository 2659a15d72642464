/*
 * Runs ffprobe and ffmpeg as child processes to take a compressed source to WAV and back. Each
 * public function builds an argument vector and hands it to run_to_end, which waits, asks for
 * interruption and turns an unsuccessful ending into an exception. The probe settles encoder,
 * container and bitrate in a LossyCodec, and the encoding step needs that value filled in.
 * Decoding uses none of it, but selects the same first audio stream as the probe.
 */
#include "render/ffmpeg_transcode.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/decoding/ffmpeg_front_end.hpp"
#include "base/failure.hpp"
#include "base/subprocess.hpp"

namespace tavrel::render {
namespace {

namespace fs = std::filesystem;

std::string file_argument(const fs::path& path) { return "file:" + fs::absolute(path).string(); }

// Runs `arguments` to the end, handing its stdout to `out`; asks `stop` while
// it runs. Throws OtherFailure naming `what` with the program's last
// diagnostics when it fails.
void run_to_end(const std::vector<std::string>& arguments, const std::string& what,
                const audio::Interruption& stop, const Subprocess::Sink& out = {}) {
  // Local to this call, so a throw from stop.check() destroys it on the way out.
  Subprocess child(arguments);
  std::string diagnostics;
  constexpr std::size_t kKept = 64 * 1024;
  // `out` is empty by default, so it is tested before each call; output nobody asked for is read
  // and dropped.
  const Subprocess::Sink keep_out = [&](const char* data, std::size_t size) {
    if (out) out(data, size);
  };
  const Subprocess::Sink keep_err = [&](const char* data, std::size_t size) {
    diagnostics.append(data, size);
    // Memory stays bounded however much the program prints: once the text passes 128 KiB it is cut
    // to its last 64 KiB. Waiting for double the kept size avoids moving the text on every chunk.
    if (diagnostics.size() > 2 * kKept) diagnostics.erase(0, diagnostics.size() - kKept);
  };
  while (child.read_output(std::chrono::milliseconds(200), keep_out, keep_err)) stop.check();
  const Subprocess::Ending ending = child.wait();
  if (ending.exited && ending.code == 0) return;
  const std::string tail = audio::ffmpeg_diagnostics_tail(diagnostics);
  // When the program did not exit by itself, `code` holds the signal's number, not an exit status.
  if (!ending.exited) {
    throw OtherFailure(what + " failed: ended by signal " + std::to_string(ending.code) +
                       (tail.empty() ? "" : " (" + tail + ")"));
  }
  throw OtherFailure(what + " failed: " + (tail.empty() ? "exit status " + std::to_string(ending.code) : tail));
}

// The rate a copy is encoded at when the source's is not known.
long default_bitrate(const std::string& codec, int channels) {
  // The channel count is clamped to 1 or 2: an unknown count of 0 gives 96000 for MP3, and six
  // channels give 192000.
  const long per_channel = codec == "opus" ? 64000 : 96000;
  return per_channel * std::max(1, std::min(channels, 2));
}

}  // namespace

LossyCodec probe_lossy_codec(const FfmpegPrograms& programs, const std::string& source,
                             const std::string& extension, const audio::Interruption& stop) {
  std::string answer;
  run_to_end({programs.ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
              "stream=codec_name,sample_rate,channels,bit_rate:format=bit_rate", "-of", "json",
              file_argument(source)},
             "reading the source's encoding (ffprobe)", stop,
             [&](const char* data, std::size_t size) { answer.append(data, size); });
  // Exceptions are switched off here, so malformed output becomes a discarded value and ends in
  // the same OtherFailure as an answer without streams.
  const nlohmann::json json = nlohmann::json::parse(answer, nullptr, false);
  if (json.is_discarded() || !json.contains("streams") || !json["streams"].is_array() ||
      json["streams"].empty()) {
    throw OtherFailure("ffprobe found no audio stream in the source");
  }
  const nlohmann::json& stream = json["streams"][0];
  // ffprobe writes some numbers as JSON strings ("44100") and others as integers, so both are
  // accepted. A missing field or text that does not start with a number gives 0, which the code
  // below takes as unknown.
  auto number = [](const nlohmann::json& object, const char* name) -> long {
    if (!object.contains(name)) return 0;
    const nlohmann::json& value = object[name];
    if (value.is_number_integer()) return value.get<long>();
    if (value.is_string()) {
      try {
        return std::stol(value.get<std::string>());
      } catch (...) {
        return 0;
      }
    }
    return 0;
  };

  LossyCodec codec;
  codec.codec = stream.value("codec_name", "");
  codec.sample_rate = static_cast<int>(number(stream, "sample_rate"));
  codec.channels = static_cast<int>(number(stream, "channels"));
  if (codec.codec == "mp3") {
    codec.encoder = "libmp3lame";
    codec.muxer = "mp3";
  } else if (codec.codec == "aac") {
    codec.encoder = "aac";
    // The same codec needs a different container by file name: a bare .aac stream is ADTS, other
    // AAC goes into the MP4 family.
    codec.muxer = extension == ".aac" ? "adts" : "ipod";
  } else if (codec.codec == "vorbis") {
    codec.encoder = "libvorbis";
    codec.muxer = "ogg";
  } else if (codec.codec == "opus") {
    codec.encoder = "libopus";
    codec.muxer = "ogg";
  } else {
    throw ValueFailure("a copy in the source's own format would need its codec (" +
                       (codec.codec.empty() ? std::string("unknown") : codec.codec) +
                       "), which Tavrel does not encode: ask for a FLAC or WAV copy instead");
  }
  long bitrate = number(stream, "bit_rate");
  // Not every container states a rate for the stream itself. The whole file's rate stands in for
  // it, and it may count other streams and overhead too.
  if (bitrate <= 0 && json.contains("format")) bitrate = number(json["format"], "bit_rate");
  codec.bitrate = bitrate > 0 ? bitrate : default_bitrate(codec.codec, codec.channels);
  return codec;
}

void decode_to_float_wav(const FfmpegPrograms& programs, const std::string& source, const fs::path& wav,
                         const audio::Interruption& stop) {
  // -nostdin keeps FFmpeg from reading the caller's input, and -y is needed because the output
  // file already exists. The bitexact flags keep FFmpeg's own encoder tag out of the WAV.
  run_to_end({programs.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file_argument(source),
              "-map", "0:a:0", "-vn", "-sn", "-dn", "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a",
              "+bitexact", "-c:a", "pcm_f32le", "-rf64", "auto", "-f", "wav", "-y", file_argument(wav)},
             "decoding the source (FFmpeg)", stop);
}

void encode_from_wav(const FfmpegPrograms& programs, const fs::path& wav, const LossyCodec& codec,
                     const fs::path& output, const audio::Interruption& stop) {
  std::vector<std::string> arguments = {programs.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error",
                                        "-i", file_argument(wav), "-map", "0:a:0", "-map_metadata", "-1",
                                        "-c:a", codec.encoder, "-b:a", std::to_string(codec.bitrate)};
  if (codec.encoder == "libopus") {
    // Opus runs at 48 kHz whatever the source; the header keeps the source's rate.
  } else if (codec.sample_rate > 0) {
    // Options apply to the next file named, so this has to precede the output. With an unknown
    // rate of 0 it is left out and FFmpeg chooses from the WAV.
    arguments.insert(arguments.end(), {"-ar", std::to_string(codec.sample_rate)});
  }
  // The muxer is named outright, so the container does not depend on what FFmpeg would guess from
  // the output's name.
  arguments.insert(arguments.end(), {"-f", codec.muxer, "-y", file_argument(output)});
  run_to_end(arguments, "encoding the copy (FFmpeg " + codec.encoder + ")", stop);
}

}  // namespace tavrel::render
