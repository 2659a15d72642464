/*
 * Runs a child program that writes WAVE to its stdout, and holds the scaling that later turns PCM
 * bytes into floats. In decode_with_ffmpeg one loop feeds stdout through a WaveStreamReader into
 * the DecodedPcm and stderr into a bounded text; the way the child ended is judged only after that
 * loop, with the stderr tail as the preferred message. The result keeps the child's sample format,
 * since scaling is a separate call. Without TAVREL_COMPRESSED the decode only throws, while the
 * search, scaling and diagnostics functions stay available.
 */
#include "audio/decoding/ffmpeg_front_end.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "audio/decoding/wave_stream_reader.hpp"
#include "base/failure.hpp"
#include "base/subprocess.hpp"

namespace tavrel::audio {

#ifdef TAVREL_COMPRESSED
bool front_end_built() { return true; }
#else
bool front_end_built() { return false; }
#endif

std::optional<std::string> find_executable(std::string_view name) {
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    std::size_t length = ::confstr(_CS_PATH, nullptr, 0);
    if (length > 0) {
      search.resize(length);
      ::confstr(_CS_PATH, search.data(), length);
      // confstr counts the terminating null in its length. Left in, it would sit inside the last
      // folder's name and c_str() would end there, before the program's name.
      search.resize(length - 1);
    }
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search.find(':', start);
    // For the last entry `end` is npos, which as a count takes the rest. "/bin::/usr" gives
    // "/bin", an empty entry tried as ".", then "/usr".
    std::string_view folder = std::string_view(search).substr(start, end == std::string::npos ? end : end - start);
    std::string candidate(folder.empty() ? std::string_view(".") : folder);
    candidate += '/';
    candidate += name;
    struct stat status {};
    // Folders often carry the execute bit too, hence the regular-file test. AT_EACCESS checks with
    // the effective user and group, the ones that count when a program is started.
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

void scale_pcm_samples_into(std::span<const std::byte> bytes, int sample_width, bool floating, float* values) {
  if ((sample_width != 1 && sample_width != 2 && sample_width != 4) || (floating && sample_width != 4)) {
    throw ValueFailure("Unsupported sample width: " + std::to_string(sample_width) + " bytes");
  }
  const auto width = static_cast<std::size_t>(sample_width);
  if (bytes.size() % width != 0) {
    throw ValueFailure("Decoded audio ends inside a sample: " + std::to_string(bytes.size()) +
                       " bytes at " + std::to_string(sample_width) + " bytes per sample");
  }
  const std::size_t count = bytes.size() / width;
  if (floating) {
    // An empty span or vector may hand out a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (count > 0) std::memcpy(values, bytes.data(), count * sizeof(float));
    return;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  switch (sample_width) {
    case 1:
      for (std::size_t i = 0; i < count; ++i) {
        // Unsigned bytes have their middle at 128: 0 gives -1, 128 gives 0 and 255 gives
        // 0.9921875.
        values[i] = static_cast<float>(in[i]) / 128.0f - 1.0f;
      }
      break;
    case 2:
      for (std::size_t i = 0; i < count; ++i) {
        // Joined low byte first whatever the host's byte order, then reread as signed: bytes 00 80
        // make 0x8000, which is -32768 and gives -1.0.
        auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[2 * i]) |
                                           static_cast<std::uint16_t>(in[2 * i + 1] << 8));
        values[i] = static_cast<float>(v) / 32768.0f;
      }
      break;
    case 4:
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = in + 4 * i;
        // Each byte is widened to unsigned before its shift, so the top byte never moves into the
        // sign bit of an int.
        auto v = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
        values[i] = static_cast<float>(v) / 2147483648.0f;
      }
      break;
  }
}

SampleVector scale_pcm_samples(std::span<const std::byte> bytes, int sample_width, bool floating) {
  // The division below runs before the width is checked, so 1 replaces a zero or negative width
  // and scale_pcm_samples_into gets to throw its ValueFailure.
  const std::size_t width = sample_width > 0 ? static_cast<std::size_t>(sample_width) : 1;
  SampleVector values(bytes.size() / width);
  scale_pcm_samples_into(bytes, sample_width, floating, values.data());
  return values;
}

std::string ffmpeg_diagnostics_tail(const std::string& text) {
  constexpr int kLines = 3;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // Either character ends a line; the empty line between "\r" and "\n" is dropped further down.
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string tail;
  // With five lines a to e this starts at index 2 and the result is "c; d; e".
  std::size_t first = lines.size() > kLines ? lines.size() - kLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!tail.empty()) tail += "; ";
    tail += lines[i];
  }
  return tail;
}

#ifndef TAVREL_COMPRESSED

DecodedPcm decode_with_ffmpeg(const std::string&, const std::string&, const DecodeWatch&) {
  throw OtherFailure("this build has no compressed-audio front end");
}

#else

DecodedPcm decode_with_ffmpeg(const std::string& program, const std::string& path,
                              const DecodeWatch& watch) {
  const std::string input = "file:" + std::filesystem::absolute(path).string();
  std::vector<std::string> arguments = {
      program, "-nostdin", "-hide_banner", "-loglevel", "error",
      "-i", input,
      // Audio only, no metadata chunks, PCM as 32-bit floats (values beyond
      // full scale kept) in WAVE on stdout: the WAVE header carries the rate
      // and channel count.
      "-vn", "-sn", "-dn", "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact",
      "-acodec", "pcm_f32le", "-f", "wav", "pipe:1"};
  Subprocess child(arguments);

  DecodedPcm pcm;
  WaveStreamReader reader(pcm);
  std::string diagnostics;
  constexpr std::size_t kDiagnosticsKept = 64 * 1024;
  std::size_t held = 0;
  using Clock = std::chrono::steady_clock;
  // Started before any output, so a child that never writes at all also runs into the stall limit.
  Clock::time_point last_audio = Clock::now();
  const auto take_audio = [&](const char* data, std::size_t size) {
    last_audio = Clock::now();
    // Room for this read is asked of the watch before it is taken, with a
    // piece to spare.
    const std::size_t piece = pcm.data.piece_bytes();
    // Counts the most pieces this read could open. With 1 MiB pieces, 3 MiB held and a 64 KiB
    // read, the peak is 4 MiB; later small reads report nothing until the memory held has grown.
    const std::size_t peak = pcm.data.held() + (size / piece + 1) * piece;
    if (watch.holding && peak > held) {
      watch.holding(peak);
      held = peak;
    }
    reader.feed(reinterpret_cast<const std::byte*>(data), size);
    // Channels and sample width start at 0, so the frame division must wait until the reader has
    // reached the audio data. It rounds down, leaving out a frame still in transit.
    if (watch.arrived && reader.saw_data()) {
      watch.arrived(pcm, pcm.data.size() / (static_cast<std::size_t>(pcm.channels) *
                                            static_cast<std::size_t>(pcm.sample_width)));
    }
  };
  const auto take_diagnostics = [&](const char* text, std::size_t size) {
    diagnostics.append(text, size);
    // Trimming at twice the kept size spreads the cost of moving the text over many appends.
    if (diagnostics.size() > 2 * kDiagnosticsKept) diagnostics.erase(0, diagnostics.size() - kDiagnosticsKept);
  };
  // How often the watch is asked while the child is quiet.
  constexpr std::chrono::milliseconds kWatchInterval{200};
  while (child.read_output(kWatchInterval, take_audio, take_diagnostics)) {
    watch.stop.check();
    // Once stdout is closed, silence is expected while the child finishes, so the limit no longer
    // applies.
    if (child.stdout_open() && Clock::now() - last_audio > watch.stall_limit) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(watch.stall_limit).count();
      throw OtherFailure("FFmpeg delivered no audio for " + std::to_string(seconds) + " s and was ended");
    }
  }

  const Subprocess::Ending ending = child.wait();
  std::string tail = ffmpeg_diagnostics_tail(diagnostics);
  // `code` is a signal number or an exit status depending on `exited`, so the signal case has to
  // be settled first.
  if (!ending.exited) {
    throw OtherFailure(tail.empty() ? "FFmpeg was ended by signal " + std::to_string(ending.code) : tail);
  }
  if (ending.code != 0) {
    throw OtherFailure(tail.empty() ? "FFmpeg exited with status " + std::to_string(ending.code) : tail);
  }
  // A clean exit alone is not enough: without data the result could still have zero channels, and
  // frames_of divides by the frame size.
  if (!reader.saw_data()) {
    throw OtherFailure(tail.empty() ? "FFmpeg delivered no audio" : tail);
  }
  return pcm;
}

#endif

}  // namespace tavrel::audio
