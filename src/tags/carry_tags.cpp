/*
 * Replaces the tags of a copy with those of its source, leaving out fields that count as stale for
 * the copy. The source is read completely before the copy is opened, so a source that cannot be
 * read leaves the copy untouched. Fields are then sorted by name, and what remains is written
 * together with the pictures and saved once. Failures are returned in the result, along with the
 * names of what was left behind.
 */
#include "tags/carry_tags.hpp"

#include <taglib/tpropertymap.h>

#include "base/failure.hpp"
#include "tags/cover_pictures.hpp"
#include "tags/stale_fields.hpp"
#include "tags/tag_file.hpp"
#include "tags/text_fields.hpp"

namespace tavrel::tags {
namespace {

// What is read of the source.
struct SourceTags {
  TextFields text;
  std::vector<CoverPicture> pictures;
  // Stays v4 when the source has no ID3v2 version to report.
  Id3v2Version id3v2_version = Id3v2Version::v4;
};

SourceTags read_source(const std::filesystem::path& source) {
  TagFile file(source, StreamAccess::read);
  SourceTags tags;
  tags.text = read_text_fields(file);
  tags.pictures = read_pictures(file);
  // Versions 2 and 3 both become v3, so a copy of an older tag is not raised to v4.
  if (const std::optional<int> version = file.id3v2_version_read(); version && *version < 4) {
    tags.id3v2_version = Id3v2Version::v3;
  }
  return tags;
}

}  // namespace

CarriedTags carry_tags(const std::filesystem::path& source, const std::filesystem::path& copy) {
  CarriedTags result;
  SourceTags tags;
  try {
    tags = read_source(source);
  } catch (...) {
    const FailureReport report = describe_current_failure();
    result.failure = TagFailure{report.kind == FailureKind::value ? TagFailureKind::source_unsupported
                                                                  : TagFailureKind::source_unreadable,
                                "cannot read the source's tags: " + report.message};
    return result;
  }

  TagLib::PropertyMap carried;
  for (const auto& [key, values] : tags.text.fields) {
    const std::string name = key.to8Bit(true);
    if (stale_field(name) == StaleField::none) {
      carried.insert(key, values);
    } else {
      result.dropped.push_back(name);
    }
  }
  // Data that is not text is never written to the copy; the name only decides which list reports
  // it.
  for (const std::string& name : tags.text.other_data) {
    (stale_field(name) == StaleField::none ? result.not_carried : result.dropped).push_back(name);
  }

  try {
    TagFile file(copy, StreamAccess::read_write);
    // Clearing comes first, so that none of the copy's earlier tags mix with the source's; a
    // source without tags leaves it with none.
    file.clear_tags();
    const WrittenFields written = write_text_fields(file, carried);
    const std::vector<std::string> refused_pictures = write_pictures(file, tags.pictures);
    file.save(tags.id3v2_version);
    // Filled in only after the save: when writing throws, these stay as they began, while dropped
    // and not_carried already hold their names.
    result.no_place = written.refused;
    result.no_place.insert(result.no_place.end(), refused_pictures.begin(), refused_pictures.end());
    // Counts keys, not values: 12 carried with 2 refused gives 10, and an artist key with three
    // names counts once.
    result.fields = carried.size() - written.refused.size();
    result.pictures = tags.pictures.size() - refused_pictures.size();
  } catch (...) {
    const FailureReport report = describe_current_failure();
    result.failure = TagFailure{report.kind == FailureKind::value ? TagFailureKind::copy_unsupported
                                                                  : TagFailureKind::copy_not_written,
                                "cannot write the copy's tags: " + report.message};
  }
  return result;
}

}  // namespace tavrel::tags
