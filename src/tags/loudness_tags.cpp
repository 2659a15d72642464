/*
 * Writes, removes and looks up loudness fields in the tags of an audio file. Writing and removing
 * share replace_fields, which works on a copy: it strips the old fields, adds the new ones, saves,
 * reads the copy back and commits it only if it holds exactly what was wanted. fields_held gathers
 * the fields of all stores under upper-case names and serves the read-back check, the test for
 * anything to remove, and read_loudness_tags. Exceptions end in current_failure, which turns them
 * into results according to the stage reached.
 */
#include "tags/loudness_tags.hpp"

#include <taglib/apetag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "tags/tag_replacement.hpp"

namespace tavrel::tags {
namespace {

namespace fs = std::filesystem;
using TagLib::String;
using TagLib::StringList;

constexpr double kReplayGainReference = -18.0;  // LUFS, ReplayGain 2.0
constexpr double kR128Reference = -23.0;        // LUFS, EBU R 128 as Opus keeps it

// These names must stay in upper case: our_name compares them with an upper-cased input, so a
// lower-case letter here would never match.
constexpr std::string_view kTrackGain = "REPLAYGAIN_TRACK_GAIN";
constexpr std::string_view kTrackPeak = "REPLAYGAIN_TRACK_PEAK";
constexpr std::string_view kAlbumGain = "REPLAYGAIN_ALBUM_GAIN";
constexpr std::string_view kAlbumPeak = "REPLAYGAIN_ALBUM_PEAK";
constexpr std::string_view kReferenceLoudness = "REPLAYGAIN_REFERENCE_LOUDNESS";
constexpr std::string_view kR128TrackGain = "R128_TRACK_GAIN";
constexpr std::string_view kR128AlbumGain = "R128_ALBUM_GAIN";
// Every field this writes, and removes before it writes, in any store.
constexpr std::array<std::string_view, 7> kOurFields = {
    kTrackGain, kTrackPeak, kAlbumGain, kAlbumPeak, kReferenceLoudness, kR128TrackGain, kR128AlbumGain};

// Where MP4 files keep them: freeform items of iTunes' mean, in lower case.
constexpr std::string_view kMp4Mean = "----:com.apple.iTunes:";

// Field names (upper case) to their values.
using Fields = std::map<std::string, std::vector<std::string>>;

// Changes ASCII letters only and ignores the locale. The bytes of other UTF-8 characters lie
// outside a to z and pass through unchanged.
std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string utf8(const String& text) { return text.to8Bit(true); }

// Our name for a field, upper case, or empty when it is none of ours.
std::string our_name(std::string_view name) {
  // Returning the upper-case form gives all spellings one key: "ReplayGain_Track_Gain" and
  // "replaygain_track_gain" end up in the same entry of Fields.
  std::string name_upper = upper(name);
  for (std::string_view field : kOurFields) {
    if (name_upper == field) return name_upper;
  }
  return {};
}

// The name of an MP4 freeform item ("----:<mean>:<name>") after its mean;
// empty for other items.
std::string_view freeform_name(std::string_view key) {
  if (!key.starts_with("----:")) return {};
  // "----:com.apple.iTunes:replaygain_track_gain" gives "replaygain_track_gain", and any other
  // mean is accepted as well. The result points into `key`, so callers keep that string in a
  // variable for as long as they use the name.
  return key.substr(key.rfind(':') + 1);
}

std::string fixed(double value, int decimals) {
  char text[64];
  // to_chars ignores the locale, so the decimal mark is a point everywhere.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  // For example -0.004 with two decimals comes out as "-0.00", and the sign is then taken off.
  std::string number(text, result.ptr);
  // A gain that rounds to nothing has no sign.
  if (number.starts_with('-') && number.find_first_not_of("-0.") == std::string::npos) number.erase(0, 1);
  return number;
}

// The fields a file of `format` gets.
Fields fields_to_write(TagFormat format, const LoudnessValues& values, const LoudnessTagOptions& options) {
  // Album fields go in as a pair: a loudness without a peak, or the reverse, writes neither.
  const bool album = values.album_lufs && values.album_peak;
  Fields fields;
  auto set = [&](std::string_view name, std::string value) { fields[std::string(name)] = {std::move(value)}; };
  // Opus files get the R128 gains alone, as whole numbers. They have no peak field here, and the
  // reference_loudness option has no effect on them.
  if (format == TagFormat::ogg_opus) {
    if (values.track) set(kR128TrackGain, std::to_string(r128_gain(values.track_lufs)));
    if (album) set(kR128AlbumGain, std::to_string(r128_gain(*values.album_lufs)));
    return fields;
  }
  if (values.track) {
    set(kTrackGain, replaygain_gain_text(values.track_lufs));
    set(kTrackPeak, replaygain_peak_text(values.track_peak));
  }
  if (album) {
    set(kAlbumGain, replaygain_gain_text(*values.album_lufs));
    set(kAlbumPeak, replaygain_peak_text(*values.album_peak));
  }
  // The constant gives "-18.00 LUFS"; it states what the gains are relative to and is not measured
  // from the file.
  if (options.reference_loudness) set(kReferenceLoudness, fixed(kReplayGainReference, 2) + " LUFS");
  return fields;
}

// Our fields wherever the file holds them, in any letter case.
Fields fields_held(TagFile& file) {
  Fields held;
  auto add = [&](std::string_view name, const StringList& values) {
    const std::string ours = our_name(name);
    if (ours.empty()) return;
    // Values pile up across stores and repeated fields. An MP3 with a track gain in both its ID3v2
    // and APE tags yields two values under one name, which can never equal the single value
    // wanted, so the read-back check notices a leftover. A field without values makes no entry.
    for (const String& value : values) held[ours].push_back(utf8(value));
  };
  if (TagLib::Ogg::XiphComment* comment = file.xiph_comment(StoreUse::existing)) {
    for (const auto& [key, values] : comment->fieldListMap()) add(utf8(key), values);
  }
  if (TagLib::ID3v2::Tag* tag = file.id3v2(StoreUse::existing)) {
    for (TagLib::ID3v2::Frame* frame : tag->frameList("TXXX")) {
      if (auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
        StringList values = text->fieldList();
        if (!values.isEmpty()) values.erase(values.begin());  // the first is the description
        add(utf8(text->description()), values);
      }
    }
  }
  if (TagLib::APE::Tag* tag = file.ape()) {
    for (const auto& [key, item] : tag->itemListMap()) add(utf8(key), item.values());
  }
  if (TagLib::MP4::Tag* tag = file.mp4_items()) {
    for (const auto& [key, item] : tag->itemMap()) {
      // Kept in a variable because `name` on the next line is a view into it.
      const std::string item_key = utf8(key);
      const std::string_view name = freeform_name(item_key);
      if (!name.empty()) add(name, item.toStringList());
    }
  }
  return held;
}

// Removes our fields from every store, in any letter case; the rest stays.
void remove_fields(TagFile& file) {
  if (TagLib::Ogg::XiphComment* comment = file.xiph_comment(StoreUse::existing)) {
    // The names are collected first, since removing a field while walking the map would invalidate
    // the iterator.
    std::vector<String> names;
    for (const auto& entry : comment->fieldListMap()) {
      if (!our_name(utf8(entry.first)).empty()) names.push_back(entry.first);
    }
    for (const String& name : names) comment->removeFields(name);
  }
  if (TagLib::ID3v2::Tag* tag = file.id3v2(StoreUse::existing)) {
    // The tag's own list deletes the frames: take the pointers first.
    const TagLib::ID3v2::FrameList& list = tag->frameList("TXXX");
    const std::vector<TagLib::ID3v2::Frame*> frames(list.begin(), list.end());
    for (TagLib::ID3v2::Frame* frame : frames) {
      auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
      // The second argument makes the tag delete the frame as well as unlink it, so `frame` and
      // `text` must not be used afterwards.
      if (text != nullptr && !our_name(utf8(text->description())).empty()) tag->removeFrame(frame, true);
    }
  }
  if (TagLib::APE::Tag* tag = file.ape()) {
    std::vector<String> keys;
    for (const auto& entry : tag->itemListMap()) {
      if (!our_name(utf8(entry.first)).empty()) keys.push_back(entry.first);
    }
    for (const String& key : keys) tag->removeItem(key);
  }
  if (TagLib::MP4::Tag* tag = file.mp4_items()) {
    std::vector<String> keys;
    for (const auto& entry : tag->itemMap()) {
      const std::string key = utf8(entry.first);
      const std::string_view name = freeform_name(key);
      // Freeform items of any mean are removed, not just those under kMp4Mean, in step with what
      // fields_held finds.
      if (!name.empty() && !our_name(name).empty()) keys.push_back(entry.first);
    }
    for (const String& key : keys) tag->removeItem(key);
  }
}

// Adds `fields` to the store the format keeps them in.
void add_fields(TagFile& file, const Fields& fields) {
  for (const auto& [name, values] : fields) {
    const String key(name, String::UTF8);
    // front() needs at least one value; fields_to_write gives each field exactly one.
    const String value(values.front(), String::UTF8);
    switch (file.format()) {
      case TagFormat::flac:
      case TagFormat::ogg_vorbis:
      // The last argument replaces values already stored under the same key instead of adding to
      // them.
      case TagFormat::ogg_opus: file.xiph_comment(StoreUse::create)->addField(key, value, true); break;
      case TagFormat::mp3:
      case TagFormat::wav:
      case TagFormat::aiff:
        // Plain Latin-1, which every reader of either ID3v2 version takes.
        file.id3v2(StoreUse::create)
            ->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(key, StringList(value), String::Latin1));
        break;
      case TagFormat::mp4:
        // The name is written in lower case and fields_held turns it back to upper case, so the
        // comparison with the wanted fields still holds.
        file.mp4_items()->setItem(String(std::string(kMp4Mean) + lower(name), String::UTF8),
                                  TagLib::MP4::Item(StringList(value)));
        break;
    }
  }
}

// What a failure below becomes here, by what was being done when it came.
enum class Stage { reading, copying, writing };

// To be called from inside a catch block, since it describes the exception being handled. Missing
// files and refused permissions mean the same at any stage; for the other two kinds the stage
// decides.
LoudnessTagFailure current_failure(Stage stage) {
  const FailureReport report = describe_current_failure();
  LoudnessTagFailureKind kind = LoudnessTagFailureKind::not_written;
  switch (report.kind) {
    case FailureKind::not_found: kind = LoudnessTagFailureKind::not_found; break;
    case FailureKind::permission: kind = LoudnessTagFailureKind::refused; break;
    case FailureKind::value:
      // A bad value met while reading or copying is put down to the file's format; once the tags
      // are being written it counts as a failed write.
      kind = stage == Stage::writing ? LoudnessTagFailureKind::not_written : LoudnessTagFailureKind::unsupported;
      break;
    case FailureKind::other:
      // Only the first look at the original can find it unreadable; the same kind of failure later
      // means the new tags did not get written.
      kind = stage == Stage::reading ? LoudnessTagFailureKind::unreadable : LoudnessTagFailureKind::not_written;
      break;
  }
  std::string message = report.message;
  // Keeps the message on one line.
  std::replace(message.begin(), message.end(), '\n', ' ');
  return {kind, message};
}

std::string describe_fields(const Fields& fields) {
  std::string text;
  for (const auto& [name, values] : fields) {
    // Gives text such as "REPLAYGAIN_TRACK_GAIN=-4.00 dB, REPLAYGAIN_TRACK_PEAK=0.500000", in the
    // map's alphabetical order.
    for (const std::string& value : values) text += (text.empty() ? "" : ", ") + name + "=" + value;
  }
  return text.empty() ? "none" : text;
}

// Replaces our fields in `file` with those of `values` on a copy, which is
// read back and put in the file's place. Without values they are only
// removed, and a file holding none of them is left untouched.
std::optional<LoudnessTagFailure> replace_fields(const fs::path& file, const LoudnessValues* values,
                                                 const LoudnessTagOptions& options) {
  // Stays empty for a removal: add_fields then adds nothing, and the check after saving demands
  // that none of our fields is left.
  Fields wanted;
  try {
    // The original is opened for reading only, to learn its format or whether it holds any of our
    // fields, and is closed again before the copy is made.
    TagFile original(file, StreamAccess::read);
    if (values == nullptr) {
      if (fields_held(original).empty()) return std::nullopt;
    } else {
      wanted = fields_to_write(original.format(), *values, options);
    }
  } catch (...) {
    return current_failure(Stage::reading);
  }

  // An optional, so that it can be constructed inside one try block, with its own failure stage,
  // and still be used in the next.
  std::optional<TagReplacement> replacement;
  try {
    replacement.emplace(file);
  } catch (...) {
    return current_failure(Stage::copying);
  }

  try {
    const fs::path& name = replacement->original();
    {
      TagFile copy(replacement->descriptor(), name, StreamAccess::read_write);
      // Removal has to come first: done after add_fields it would strip the new values too, and
      // left out it would leave old ones in other stores or spellings.
      remove_fields(copy);
      add_fields(copy, wanted);
      copy.save(options.id3v2);
    }
    // The writing TagFile has gone out of scope by now, so this one parses the saved bytes afresh
    // instead of trusting what was in memory.
    TagFile written(replacement->descriptor(), name, StreamAccess::read);
    const Fields held = fields_held(written);
    // Compares names, number of values and exact text, so a changed digit or a surviving old value
    // stops the commit.
    if (held != wanted) {
      return LoudnessTagFailure{LoudnessTagFailureKind::not_written,
                                "the tags read back from the new " + name.string() + " (" + describe_fields(held) +
                                    ") are not those written (" + describe_fields(wanted) +
                                    "); it is left as it was"};
    }
    // Comes last, so any failure before it leaves the original file in place.
    replacement->commit();
  } catch (...) {
    return current_failure(Stage::writing);
  }
  return std::nullopt;
}

bool finite_values(const LoudnessValues& values) {
  // An absent value passes; only a present one has to be finite.
  auto finite = [](const std::optional<double>& value) { return !value || std::isfinite(*value); };
  const bool track = !values.track || (std::isfinite(values.track_lufs) && std::isfinite(values.track_peak));
  // Without track values there must be a complete album pair, otherwise nothing would be written.
  const bool album = values.track || (values.album_lufs && values.album_peak);  // something to write
  // A silent file measured at minus infinity fails here. So does an infinite album loudness that
  // has no peak beside it, although it would not have been written.
  return track && album && finite(values.album_lufs) && finite(values.album_peak);
}

}  // namespace

// The gain is what brings the loudness to the reference: -14 LUFS gives -18 - (-14), "-4.00 dB",
// and -23 LUFS gives "5.00 dB".
std::string replaygain_gain_text(double lufs) { return fixed(kReplayGainReference - lufs, 2) + " dB"; }

std::string replaygain_peak_text(double peak) { return fixed(peak, 6); }

int r128_gain(double lufs) {
  // The field counts in steps of 1/256 dB: at -18 LUFS the gain is -5 dB, stored as -1280.
  const double steps = std::round((kR128Reference - lufs) * 256.0);
  // Has to come before the clamp, which lets NaN through; converting NaN to int is undefined.
  if (std::isnan(steps)) return 0;
  // The limits are those of a signed 16-bit number. At -200 LUFS the 45312 steps become 32767, and
  // infinities end at the limits too.
  return static_cast<int>(std::clamp(steps, -32768.0, 32767.0));
}

std::optional<LoudnessTagFailure> write_loudness_tags(const fs::path& file, const LoudnessValues& values,
                                                      const LoudnessTagOptions& options) {
  // Checked before the file is opened, so values that cannot be written never cause a copy to be
  // made.
  if (!finite_values(values)) {
    return LoudnessTagFailure{LoudnessTagFailureKind::not_written,
                              "no loudness tags for " + file.string() +
                                  ": its loudness or peak is not a finite number (a silent file?)"};
  }
  return replace_fields(file, &values, options);
}

std::optional<LoudnessTagFailure> remove_loudness_tags(const fs::path& file, const LoudnessTagOptions& options) {
  return replace_fields(file, nullptr, options);
}

LoudnessTagsRead read_loudness_tags(const fs::path& file) {
  LoudnessTagsRead result;
  try {
    TagFile tags(file, StreamAccess::read);
    const Fields held = fields_held(tags);
    auto has = [&](std::string_view name) { return held.contains(std::string(name)); };
    // ReplayGain fields in an Opus file do not count as present, even though fields_held finds
    // them and a removal would take them out.
    if (tags.format() == TagFormat::ogg_opus) {
      result.present.track = has(kR128TrackGain);
      result.present.album = has(kR128AlbumGain);
    } else {
      // A gain without its peak counts as missing. Only presence is tested; the values are not
      // parsed.
      result.present.track = has(kTrackGain) && has(kTrackPeak);
      result.present.album = has(kAlbumGain) && has(kAlbumPeak);
    }
  } catch (...) {
    result.failure = current_failure(Stage::reading);
  }
  return result;
}

std::size_t remove_stale_tag_copies(const fs::path& folder, std::chrono::seconds age) {
  return remove_stale_copies(folder, age);
}

}  // namespace tavrel::tags
