// The pure rules of "/upload": which names are admitted, how a name becomes
// a safe stored name, and how values are brought to two decimal places.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_processor.hpp"

namespace tavrel::server {

// True when `filename` holds a dot and the text after its last dot,
// lower-cased, is the extension of an audio format (audio_formats.hpp).
// Nothing else is looked at.
bool allowed_file(std::string_view filename);

// One safe file-name component for an admitted name: no directory parts (only
// the text after the last '/' or '\' counts), only ASCII letters, digits,
// '.', '-' and '_' (blanks become '_', everything else is dropped), no leading
// dots, at most 200 bytes. The extension after the last dot is kept as it
// was, letter case included; a stem that sanitises to nothing becomes
// "audio". Precondition: allowed_file(filename).
std::string sanitise_file_name(std::string_view filename);

// `value` brought to two decimal places by its exact binary value, ties to
// even, read back as the nearest double (-14.125 -> -14.12, -0.004 -> -0.0).
double round_to_two_decimals(double value);

// The 200 answer's JSON text: "filename", "lufs", "true_peak" (null for none)
// and "success", numbers as the shortest text that reads back the same.
std::string measured_answer(const std::string& filename, double lufs,
                            std::optional<double> true_peak);

// The 200 answer of "/analyse": the members of measured_answer, then
// "loudness_range", "max_momentary", "max_short_term", "short_term" ({"step":
// seconds, "values": [...]}), "channel_true_peaks", "true_peak_position" and
// "gating_blocks"; levels rounded as "lufs" is, null where there is none.
// "gating_blocks" lists, in order, the loudness in LUFS (to three decimals)
// of each gating block that passed the absolute gate, so that the page can
// gate the blocks of several files together (an album).
std::string analysed_answer(const std::string& filename, const audio::MeasurementResult& result);


}  // namespace tavrel::server
