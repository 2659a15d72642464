/*
 * Translates between CoverPicture and the picture objects of each tag format. read_pictures asks
 * the file for each kind of store in turn and appends what it finds, so a picture kept in two
 * stores is listed twice. write_pictures instead picks one store by the file's format and adds to
 * it. Both work on the tags in memory only, so the caller has to save the file afterwards. MP4
 * covers are typed by the first bytes of their data in both directions.
 */
#include "tags/cover_pictures.hpp"

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4tag.h>
#include <taglib/xiphcomment.h>

#include <memory>
#include <optional>
#include <string_view>

namespace tavrel::tags {
namespace {

using TagLib::ByteVector;
using TagLib::String;

// The role is carried as a bare number. FLAC took its picture types from ID3v2, so the same number
// can be cast to either library's enum.
CoverPicture from_flac(const TagLib::FLAC::Picture& picture) {
  CoverPicture result;
  result.type = static_cast<int>(picture.type());
  result.mime_type = picture.mimeType();
  result.description = picture.description();
  result.data = picture.data();
  result.width = picture.width();
  result.height = picture.height();
  result.color_depth = picture.colorDepth();
  result.indexed_colors = picture.numColors();
  return result;
}

// A FLAC picture block for `picture`, for a file to own.
std::unique_ptr<TagLib::FLAC::Picture> to_flac(const CoverPicture& picture) {
  auto result = std::make_unique<TagLib::FLAC::Picture>();
  result->setType(static_cast<TagLib::FLAC::Picture::Type>(picture.type));
  result->setMimeType(picture.mime_type);
  result->setDescription(picture.description);
  result->setData(picture.data);
  result->setWidth(picture.width);
  result->setHeight(picture.height);
  result->setColorDepth(picture.color_depth);
  result->setNumColors(picture.indexed_colors);
  return result;
}

bool starts_with(const ByteVector& data, std::string_view magic) {
  // The size is checked first, so data shorter than the signature is a plain mismatch and is not
  // read past its end.
  return data.size() >= magic.size() && std::string_view(data.data(), magic.size()) == magic;
}

// The image type of `data` by its first bytes, as MP4 names them.
std::optional<TagLib::MP4::CoverArt::Format> mp4_format(const ByteVector& data) {
  // The signatures hold no zero byte, so each literal converts to a string_view of its full
  // length. The declared MIME type plays no part: JPEG data labelled image/png is still stored as
  // JPEG.
  if (starts_with(data, "\xFF\xD8\xFF")) return TagLib::MP4::CoverArt::JPEG;
  if (starts_with(data, "\x89PNG\r\n\x1A\n")) return TagLib::MP4::CoverArt::PNG;
  if (starts_with(data, "GIF8")) return TagLib::MP4::CoverArt::GIF;
  if (starts_with(data, "BM")) return TagLib::MP4::CoverArt::BMP;
  return std::nullopt;
}

String mime_of(const ByteVector& data) {
  const auto format = mp4_format(data);
  // Data of no known signature still gets a MIME type, one that says image without saying which
  // kind.
  if (!format) return "image/";
  switch (*format) {
    case TagLib::MP4::CoverArt::JPEG: return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG: return "image/png";
    case TagLib::MP4::CoverArt::GIF: return "image/gif";
    case TagLib::MP4::CoverArt::BMP: return "image/bmp";
    default: return "image/";
  }
}

}  // namespace

std::vector<CoverPicture> read_pictures(TagFile& file) {
  std::vector<CoverPicture> pictures;
  if (TagLib::FLAC::File* flac = file.flac_file()) {
    for (const TagLib::FLAC::Picture* picture : flac->pictureList()) pictures.push_back(from_flac(*picture));
  }
  // A FLAC file has a Xiph comment as well, so pictures held there are listed after those of its
  // picture blocks.
  if (TagLib::Ogg::XiphComment* comment = file.xiph_comment(StoreUse::existing)) {
    for (const TagLib::FLAC::Picture* picture : comment->pictureList()) {
      pictures.push_back(from_flac(*picture));
    }
  }
  if (TagLib::ID3v2::Tag* tag = file.id3v2(StoreUse::existing)) {
    for (const TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
      // frameList selects by frame ID, not by class. A frame with this ID that TagLib kept as
      // another class has no picture fields to read and is skipped.
      const auto* attached = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
      if (attached == nullptr) continue;
      CoverPicture picture;
      picture.type = static_cast<int>(attached->type());
      picture.mime_type = attached->mimeType();
      picture.description = attached->description();
      picture.data = attached->picture();
      pictures.push_back(picture);
    }
  }
  if (TagLib::MP4::Tag* tag = file.mp4_items()) {
    const TagLib::MP4::ItemMap& items = tag->itemMap();
    if (items.contains("covr")) {
      for (const TagLib::MP4::CoverArt& cover : items["covr"].toCoverArtList()) {
        CoverPicture picture;
        picture.data = cover.data();
        picture.mime_type = mime_of(picture.data);
        pictures.push_back(picture);
      }
    }
  }
  return pictures;
}

std::vector<std::string> write_pictures(TagFile& file, const std::vector<CoverPicture>& pictures) {
  std::vector<std::string> refused;
  // Returning here also keeps the file from getting a new, empty store when there is nothing to
  // add.
  if (pictures.empty()) return refused;
  switch (file.format()) {
    case TagFormat::flac:
      // addPicture takes ownership of the raw pointer, so release() hands the block over and it is
      // deleted along with the file's other pictures.
      for (const CoverPicture& picture : pictures) file.flac_file()->addPicture(to_flac(picture).release());
      break;
    case TagFormat::ogg_vorbis:
    case TagFormat::ogg_opus:
      for (const CoverPicture& picture : pictures) {
        file.xiph_comment(StoreUse::create)->addPicture(to_flac(picture).release());
      }
      break;
    case TagFormat::mp3:
    case TagFormat::wav:
    case TagFormat::aiff:
      for (const CoverPicture& picture : pictures) {
        auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
        // The encoding applies to the description; UTF-8 can hold any text, where Latin-1 could
        // not.
        frame->setTextEncoding(String::UTF8);
        frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(picture.type));
        frame->setMimeType(picture.mime_type);
        frame->setDescription(picture.description);
        frame->setPicture(picture.data);
        file.id3v2(StoreUse::create)->addFrame(frame.release());
      }
      break;
    case TagFormat::mp4: {
      TagLib::MP4::Tag& tag = *file.mp4_items();
      TagLib::MP4::CoverArtList covers;
      // setItem below replaces the whole covr item, so the covers already there are gathered first
      // and the new ones go after them.
      if (tag.itemMap().contains("covr")) covers = tag.itemMap()["covr"].toCoverArtList();
      std::size_t number = 0;
      for (const CoverPicture& picture : pictures) {
        // Counts accepted pictures too, so the number is the place in the caller's list: for a
        // JPEG, a TIFF and a PNG the refusal reads "picture 2, image/tiff", and the other two are
        // still written.
        ++number;
        if (const auto format = mp4_format(picture.data)) {
          covers.append(TagLib::MP4::CoverArt(*format, picture.data));
        } else {
          refused.push_back("picture " + std::to_string(number) + ", " +
                            (picture.mime_type.isEmpty() ? std::string("of unknown type")
                                                         : picture.mime_type.to8Bit(true)));
        }
      }
      // When every picture was refused and none was there before, no empty covr item is made.
      if (!covers.isEmpty()) tag.setItem("covr", TagLib::MP4::Item(covers));
      break;
    }
  }
  return refused;
}

}  // namespace tavrel::tags
