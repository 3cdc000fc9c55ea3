#include "base/utf16.h"

#include <gtest/gtest.h>

namespace korvat {
namespace {

namespace fs = std::filesystem;

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(utf16_to_utf8(u"a\xD800" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf16_to_utf8(u"\xDC00"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_to_utf16("\xC5\x81\xC3\xB3" "d\xC5\xBA"), u"\u0141\u00F3d\u017A");
}

TEST(PathText, RoundTripsUtf8AndNeverThrows) {
  const std::string polish = "Dane/\xC5\x81\xC3\xB3" "d\xC5\xBA";  // Dane/Łódź
  EXPECT_EQ(path_to_utf8(utf8_to_path(polish)), polish);
#ifdef _WIN32
  // NTFS allows a name with an unpaired surrogate; path::string() throws for it.
  const fs::path odd(std::wstring(L"C:\\lap\xD800.ibt"));
  EXPECT_THROW((void)odd.string(), std::exception);
  EXPECT_EQ(path_to_utf8(odd), "C:\\lap\xEF\xBF\xBD.ibt");
  EXPECT_EQ(utf8_to_path(polish).native(), L"Dane/\u0141\u00F3d\u017A");
#else
  // Bytes that are not UTF-8 in a POSIX name.
  EXPECT_EQ(path_to_utf8(fs::path("/tmp/lap\xFF.ibt")), "/tmp/lap\xEF\xBF\xBD.ibt");
#endif
}

}  // namespace
}  // namespace korvat
