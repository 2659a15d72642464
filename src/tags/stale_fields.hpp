// Which tag fields are wrong on a normalised or re-encoded copy because they
// describe the source's old levels or its old encoding: loudness fields
// (ReplayGain, R128, MP3Gain's data, iTunes Sound Check, ID3 relative volume
// frames) and the gapless figures of the source's encoder (iTunes' iTunSMPB).
// Pure text rules; safe from any thread.
#pragma once

#include <string_view>

namespace tavrel::tags {

enum class StaleField {
  none,      // true of a copy too
  loudness,  // the source's levels
  encoding,  // the source's encoder delay and padding
};

// Which kind of field `name` is, compared without regard to case. `name` is a
// field's key as TagLib's property maps give it ("REPLAYGAIN_TRACK_GAIN",
// "COMMENT:ITUNNORM" for an ID3 comment with that description), an MP4
// freeform item's name ("----:com.apple.iTunes:replaygain_track_gain") or an
// ID3 frame's identifier ("RVA2"): the part after the last colon counts.
StaleField stale_field(std::string_view name);

}  // namespace tavrel::tags
