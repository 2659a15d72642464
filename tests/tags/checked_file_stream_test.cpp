// The checked stream under TagLib's saves: blocks inserted and removed
// anywhere in a file longer than one moving piece land exactly where a
// string model says, and a stream opened to read refuses every write.
#include "tags/checked_file_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/failure.hpp"
#include "test_support.hpp"

namespace tavrel::tags {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// 3 MiB and a bit of bytes that tell their positions apart.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

TEST(CheckedFileStream, InsertsAndRemovesBlocksAnywhere) {
  const std::string original = patterned((3u << 20) + 4097);
  struct Case {
    const char* name;
    std::size_t start;
    std::size_t replace;   // bytes replaced (insert) or removed (removeBlock)
    std::size_t inserted;  // bytes put in their place; 0 with remove
    bool remove;
  };
  const std::size_t end = original.size();
  const Case cases[] = {
      {"grow at the start", 0, 0, 70000, false},
      {"grow in the middle, replacing", 1000, 300, 5000, false},
      {"shrink in the middle, replacing", 1000, 5000, 300, false},
      {"same size", 123456, 777, 777, false},
      {"append at the end", end, 0, 33, false},
      {"remove at the start", 0, 1 << 20, 0, true},
      {"remove more than a piece inside", 10, (1 << 20) + 17, 0, true},
      {"remove the tail", end - 4096, 4096, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.file("blocks.bin");
    write_file(path, original);
    std::string expected = original;
    {
      CheckedFileStream stream(path, StreamAccess::read_write);
      if (c.remove) {
        stream.removeBlock(c.start, c.replace);
        expected.erase(c.start, c.replace);
      } else {
        const std::string block(c.inserted, 'x');
        stream.insert(TagLib::ByteVector(block.data(), static_cast<unsigned int>(block.size())), c.start,
                      c.replace);
        expected.replace(c.start, c.replace, block);
      }
      EXPECT_FALSE(stream.failure());
      EXPECT_EQ(static_cast<std::size_t>(stream.length()), expected.size());
      EXPECT_NO_THROW(stream.flush_to_disk());
    }
    EXPECT_TRUE(read_file(path) == expected);
  }
}

TEST(CheckedFileStream, ReadsWhatIsThereAndRefusesWritesWhenOpenedToRead) {
  TempFolder folder;
  const std::string path = folder.file("small.bin");
  write_file(path, "0123456789");
  CheckedFileStream stream(path, StreamAccess::read);
  EXPECT_TRUE(stream.readOnly());
  stream.seek(-4, TagLib::IOStream::End);
  // A damaged header may ask for far more than the file holds.
  EXPECT_EQ(stream.readBlock(1u << 30), TagLib::ByteVector("6789"));
  EXPECT_EQ(stream.tell(), 10);
  stream.writeBlock("ab");
  ASSERT_TRUE(stream.failure());
  EXPECT_NE(stream.failure()->message.find("opened for reading only"), std::string::npos);
  EXPECT_THROW(stream.flush_to_disk(), PermissionFailure);
  EXPECT_EQ(read_file(path), "0123456789");
}

TEST(CheckedFileStream, SaysWhyAFileCannotBeOpened) {
  TempFolder folder;
  EXPECT_THROW(CheckedFileStream(folder.file("missing.flac"), StreamAccess::read), NotFoundFailure);
  EXPECT_THROW(CheckedFileStream(folder.path(), StreamAccess::read), OtherFailure);
}

}  // namespace
}  // namespace tavrel::tags
