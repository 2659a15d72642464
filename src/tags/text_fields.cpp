#include "tags/text_fields.hpp"

#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4tag.h>
#include <taglib/xiphcomment.h>

#include <string_view>

namespace tavrel::tags {
namespace {

using TagLib::ByteVector;
using TagLib::PropertyMap;
using TagLib::String;
using TagLib::StringList;

// RIFF INFO fields and the property names they hold. TRACKNUMBER is read from
// ITRK (libsndfile, FFmpeg) and IPRT (TagLib) and written to ITRK.
struct InfoField {
  const char* id;
  const char* key;
};
constexpr InfoField kInfoFields[] = {
    {"INAM", "TITLE"},     {"IART", "ARTIST"},   {"IPRD", "ALBUM"},       {"ICMT", "COMMENT"},
    {"IGNR", "GENRE"},     {"ICRD", "DATE"},     {"ITRK", "TRACKNUMBER"}, {"IPRT", "TRACKNUMBER"},
    {"ICOP", "COPYRIGHT"}, {"ISFT", "ENCODING"}, {"ITCH", "ENCODEDBY"},   {"IMUS", "COMPOSER"},
    {"IWRI", "LYRICIST"},  {"ILNG", "LANGUAGE"}, {"IMED", "MEDIA"},       {"IENG", "ENGINEER"},
    {"IPUB", "LABEL"},     {"ISBJ", "SUBJECT"},  {"IKEY", "KEYWORDS"},
};

// AIFF's text chunks and the property names they hold. ANNO may repeat;
// several comments are written as one.
constexpr InfoField kAiffChunks[] = {
    {"NAME", "TITLE"}, {"AUTH", "ARTIST"}, {"(c) ", "COPYRIGHT"}, {"ANNO", "COMMENT"}};

const char* info_key(const ByteVector& id) {
  for (const InfoField& field : kInfoFields) {
    if (id == ByteVector(field.id)) return field.key;
  }
  return nullptr;
}

// Names of pictures in TagLib's lists of what it does not read as text:
// pictures are carried on their own (cover_pictures.hpp).
bool is_picture_entry(const String& name) { return name == "APIC" || name == "PIC" || name == "covr"; }

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t follow = 0;
    if (lead < 0x80) {
      follow = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
    } else {
      return false;
    }
    if (i + follow >= bytes.size() && follow > 0) return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

// The text of a chunk: up to its first NUL, UTF-8 when it is valid UTF-8,
// else Latin-1 (the old AIFF programs' text).
String chunk_text(const ByteVector& data) {
  std::string_view bytes(data.data(), data.size());
  bytes = bytes.substr(0, bytes.find('\0'));
  const ByteVector text(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return String(text, valid_utf8(bytes) ? String::UTF8 : String::Latin1);
}

class FieldReader {
 public:
  explicit FieldReader(TextFields& result) : result_(result) {}

  // Adds the fields of `map` that no earlier store gave.
  void take(const PropertyMap& map) {
    for (const auto& [key, values] : map) add(key, values);
    for (const String& entry : map.unsupportedData()) other(entry);
  }
  void add(const String& key, const StringList& values) {
    if (!values.isEmpty() && !result_.fields.contains(key)) result_.fields.insert(key, values);
  }
  void other(const String& name) {
    if (!is_picture_entry(name)) result_.other_data.push_back(name.to8Bit(true));
  }

 private:
  TextFields& result_;
};

// The name of a freeform MP4 item, "----:<mean>:<name>", after its mean.
String freeform_name(const String& item) {
  const int colon = item.rfind(":");
  return colon < 0 ? item : item.substr(static_cast<unsigned int>(colon) + 1);
}

void read_mp4(TagLib::MP4::Tag& tag, FieldReader& reader) {
  const PropertyMap map = tag.properties();
  for (const auto& [key, values] : map) reader.add(key, values);
  // Freeform items TagLib has no property for: their text goes under their
  // name, as other formats keep such fields.
  const TagLib::MP4::ItemMap& items = tag.itemMap();
  for (const String& entry : map.unsupportedData()) {
    if (entry.startsWith("----:") && items.contains(entry)) {
      const StringList text = items[entry].toStringList();
      if (!text.isEmpty()) {
        reader.add(freeform_name(entry).upper(), text);
        continue;
      }
    }
    reader.other(entry);
  }
}

void read_info(TagLib::RIFF::Info::Tag& info, FieldReader& reader) {
  for (const auto& [id, text] : info.fieldListMap()) {
    if (const char* key = info_key(id)) {
      reader.add(key, StringList(text));
    } else {
      reader.other("INFO " + String(id, String::Latin1));
    }
  }
}

void read_aiff_chunks(TagFile& file, FieldReader& reader) {
  for (const InfoField& chunk : kAiffChunks) {
    StringList values;
    for (const ByteVector& data : file.aiff_chunks(chunk.id)) {
      const String text = chunk_text(data);
      if (!text.isEmpty()) values.append(text);
    }
    reader.add(chunk.key, values);
  }
}

// Sets `fields` in a store that keeps a property map, keeping what it holds
// beside them; returns the names it refused.
template <typename Store>
void merge_into(Store& store, const PropertyMap& fields, std::vector<std::string>& refused) {
  PropertyMap merged = store.properties();
  for (const auto& [key, values] : fields) merged.replace(key, values);
  const PropertyMap rejected = store.setProperties(merged);
  for (const auto& [key, values] : rejected) {
    if (fields.contains(key)) refused.push_back(key.to8Bit(true));
  }
}

void write_mp4(TagLib::MP4::Tag& tag, const PropertyMap& fields) {
  PropertyMap merged = tag.properties();
  for (const auto& [key, values] : fields) merged.replace(key, values);
  const PropertyMap rejected = tag.setProperties(merged);
  for (const auto& [key, values] : rejected) {
    if (fields.contains(key)) tag.setItem("----:com.apple.iTunes:" + key, TagLib::MP4::Item(values));
  }
}

void write_info(TagLib::RIFF::Info::Tag& info, const PropertyMap& fields) {
  for (const InfoField& field : kInfoFields) {
    const String key(field.key);
    if (!fields.contains(key) || ByteVector(field.id) == "IPRT") continue;
    // INFO holds one text per field: several values are joined.
    if (key == "TRACKNUMBER") info.removeField("IPRT");
    info.setFieldText(field.id, fields[key].toString("; "));
  }
}

void write_aiff_chunks(TagFile& file, const PropertyMap& fields) {
  for (const InfoField& chunk : kAiffChunks) {
    const String key(chunk.key);
    if (fields.contains(key)) file.set_aiff_chunk(chunk.id, fields[key].toString("\n").data(String::UTF8));
  }
}

}  // namespace

TextFields read_text_fields(TagFile& file) {
  TextFields result;
  FieldReader reader(result);
  if (TagLib::Ogg::XiphComment* comment = file.xiph_comment(StoreUse::existing))
    reader.take(comment->properties());
  if (TagLib::ID3v2::Tag* tag = file.id3v2(StoreUse::existing)) reader.take(tag->properties());
  if (TagLib::APE::Tag* tag = file.ape()) reader.take(tag->properties());
  if (TagLib::ID3v1::Tag* tag = file.id3v1()) reader.take(tag->properties());
  if (TagLib::MP4::Tag* tag = file.mp4_items()) read_mp4(*tag, reader);
  if (TagLib::RIFF::Info::Tag* info = file.riff_info(StoreUse::existing)) read_info(*info, reader);
  if (file.format() == TagFormat::aiff) read_aiff_chunks(file, reader);
  return result;
}

WrittenFields write_text_fields(TagFile& file, const PropertyMap& fields) {
  WrittenFields written;
  switch (file.format()) {
    case TagFormat::flac:
    case TagFormat::ogg_vorbis:
    case TagFormat::ogg_opus:
      merge_into(*file.xiph_comment(StoreUse::create), fields, written.refused);
      break;
    case TagFormat::mp3: merge_into(*file.id3v2(StoreUse::create), fields, written.refused); break;
    case TagFormat::aiff:
      merge_into(*file.id3v2(StoreUse::create), fields, written.refused);
      write_aiff_chunks(file, fields);
      break;
    case TagFormat::wav:
      merge_into(*file.id3v2(StoreUse::create), fields, written.refused);
      write_info(*file.riff_info(StoreUse::create), fields);
      break;
    case TagFormat::mp4: write_mp4(*file.mp4_items(), fields); break;
  }
  return written;
}

}  // namespace tavrel::tags
