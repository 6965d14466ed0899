// Resources linked into this test program by xtrov_add_resource().
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "classlib/exceptions.h"
#include "classlib/resourcestream.h"
#include "platform/resources.h"

namespace {

// Binary mode keeps line ends untranslated, so the result can be compared byte for byte. A file
// that cannot be opened gives an empty string, not an error.
std::string FileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LinkedResourceTest, FindsTheFileBytesUnchanged) {
  const std::string expected = FileBytes(RESOURCE_SAMPLE_FILE);
  // Stops on an unreadable or empty sample file, which would leave nothing meaningful to compare.
  ASSERT_FALSE(expected.empty());
  std::string_view data;
  ASSERT_TRUE(platform::FindLinkedResource(platform::kResourceTypeRcData, "SAMPLE", data));
  EXPECT_EQ(data, expected);
}

TEST(LinkedResourceTest, NameIgnoresLetterCaseTypeMustMatch) {
  std::string_view data;
  EXPECT_TRUE(platform::FindLinkedResource(platform::kResourceTypeRcData, "sample", data));
  // Each of the two stored names is asked for under the other's type and must be missed, whatever
  // its letter case.
  EXPECT_FALSE(platform::FindLinkedResource(3, "SAMPLE", data));
  EXPECT_TRUE(platform::FindLinkedResource(3, "OtherType", data));
  EXPECT_FALSE(platform::FindLinkedResource(platform::kResourceTypeRcData, "OTHERTYPE", data));
  // A shortened name is no match: the whole name has to agree.
  EXPECT_FALSE(platform::FindLinkedResource(platform::kResourceTypeRcData, "SAMPL", data));
  EXPECT_FALSE(platform::FindLinkedResource(platform::kResourceTypeRcData, "README", data));
}

TEST(ResourceStreamTest, ReadsFromThePositionToTheEnd) {
  const std::string expected = FileBytes(RESOURCE_SAMPLE_FILE);
  TResourceStream stream("SAMPLE", platform::kResourceTypeRcData);
  EXPECT_EQ(stream.Size(), expected.size());
  char head[5];
  // An assertion, because the next check reads all five bytes of a buffer that holds nothing
  // defined until this read fills it.
  ASSERT_EQ(stream.Read(head, sizeof head), sizeof head);
  EXPECT_EQ(std::string(head, sizeof head), expected.substr(0, 5));
  EXPECT_EQ(stream.Position(), 5u);
  // Asks for more than is left; resize then cuts the filler off at the number of bytes read. The
  // sample may therefore be at most 105 bytes long, 5 in the head and 100 here.
  std::string rest(100, '?');
  rest.resize(stream.Read(rest.data(), rest.size()));
  EXPECT_EQ(rest, expected.substr(5));
  // At the end a read returns 0 and raises nothing.
  EXPECT_EQ(stream.Read(head, sizeof head), 0u);
}

TEST(ResourceStreamTest, MissingResourceRaisesResNotFound) {
  try {
    TResourceStream stream("README", platform::kResourceTypeRcData);
    ADD_FAILURE() << "no failure raised";
  } catch (const EResNotFound& failure) {
    EXPECT_STREQ(failure.ClassName(), "EResNotFound");
    EXPECT_EQ(failure.Message(), "Resource README not found");
  }
}

}  // namespace
