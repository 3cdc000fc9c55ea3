/*
 * Checks extract_installer against zip archives built in memory. Each case writes its archive into
 * a fresh temporary directory and extracts it with an announced size. Success cases compare the
 * output with the original bytes. Failure cases look for a phrase in the error message. Faults are
 * made by editing the first entry's header fields or payload after building, so each check on
 * method, size, encryption and CRC is reached on its own.
 */
#include "updater/installer_archive.h"

#include <string>

#include <gtest/gtest.h>

#include "fixtures/test_pki.h"
#include "fixtures/zip_builder.h"
#include "support/temp_dir.h"

namespace korvat::updater {
namespace {

using testing::build_zip;
using testing::edit_first_entry;
using testing::FirstEntryEdit;
using testing::read_binary_file;
using testing::write_text_file;
using testing::ZipEntry;

// Reflected CRC-32 with polynomial 0xEDB88320, an all-ones start and a final inversion. 0u - (crc
// & 1u) is all ones when the low bit is 1 and zero otherwise, so the polynomial is XORed in only
// when a 1 bit is shifted out.
std::uint32_t crc32_of(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string installer_bytes() {
  std::string s;
  // Each byte is (i * 7919) % 251, e.g. 138 at i = 1. The pattern repeats every 251 positions, and
  // the product stays below 2^31 for every i used.
  for (int i = 0; i < 50'000; ++i) s += static_cast<char>((i * 7919) % 251);
  return s;
}

TEST(ExtractInstaller, CopiesTheFirstEntryAndChecksEverySizeAndTheCrc) {
  const std::string data = installer_bytes();
  const auto size = static_cast<std::uint32_t>(data.size());
  const std::uint32_t crc = crc32_of(data);
  // size_bytes is the size announced to extract_installer; an error of "?" accepts any failure
  // without checking its message.
  struct Case {
    const char* label;
    std::string zip;
    std::uint64_t size_bytes;
    std::string error;  // empty: extracted
  };
  std::vector<Case> cases;
  cases.push_back({"stored", build_zip({{"setup.exe", data, false}}), size, ""});
  cases.push_back({"deflated", build_zip({{"setup.exe", data, true}}), size, ""});
  cases.push_back({"second entry ignored", build_zip({{"setup.exe", data}, {"readme.txt", "hello"}}), size, ""});
  // Only the first entry is extracted, and here it is the five-byte readme, so it cannot match the
  // announced 50,000 bytes.
  cases.push_back({"installer second", build_zip({{"readme.txt", "hello"}, {"setup.exe", data}}), size,
                   "Installer has a wrong size"});
  cases.push_back({"empty", build_zip({}), size, "The archive has no entries"});
  cases.push_back({"announced size differs", build_zip({{"setup.exe", data}}), size - 1, "Installer has a wrong size"});
  cases.push_back({"encrypted", build_zip({{"setup.exe", data, true, true}}), size, "The installer entry is encrypted"});
  {
    std::string zip = build_zip({{"setup.exe", data, false}});
    edit_first_entry(zip, FirstEntryEdit{.method = 6});
    cases.push_back({"unsupported method", zip, size, "Unsupported compression method 6"});
  }
  for (bool deflate : {false, true}) {
    std::string zip = build_zip({{"setup.exe", data, deflate}});
    edit_first_entry(zip, FirstEntryEdit{.crc32 = crc ^ 1u});
    cases.push_back({deflate ? "crc flipped, deflated" : "crc flipped, stored", zip, size, "CRC"});
  }
  {
    std::string zip = build_zip({{"setup.exe", data, false}});
    // The stored entry holds the data verbatim. Because the bytes repeat every 251 positions, the
    // first match can lie before offset 1000, but flipping any stored byte still changes the CRC.
    const auto at = zip.find(data.substr(1000, 64));
    zip[at] = static_cast<char>(zip[at] ^ 0x55);
    cases.push_back({"data changed", zip, size, "CRC"});
  }
  for (bool deflate : {false, true}) {
    // The entry holds more than its headers say: copying stops at the announced size, and the
    // data behind it is refused rather than cut off.
    std::string zip = build_zip({{"setup.exe", data, deflate}});
    // The header size and the announced size are both 49,900, so only the surplus 100 bytes can
    // cause the refusal.
    edit_first_entry(zip, FirstEntryEdit{.uncompressed_size = size - 100});
    cases.push_back({deflate ? "longer than declared, deflated" : "longer than declared, stored", zip, size - 100,
                     "longer than its declared size"});
  }
  {
    std::string zip = build_zip({{"setup.exe", data}});
    cases.push_back({"archive truncated", zip.substr(0, zip.size() / 2), size, "?"});
  }
  cases.push_back({"not an archive", std::string(4096, 'x'), size, "?"});

  // Each case gets its own directory, so an output left by an earlier case cannot satisfy a later
  // check.
  for (const auto& c : cases) {
    testing::TempDir dir;
    write_text_file(dir / "a.zip", c.zip);
    const auto out = dir / "setup.part";
    Status s = extract_installer(dir / "a.zip", out, c.size_bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.label << ": " << s.error().message;
      EXPECT_EQ(read_binary_file(out), data) << c.label;
    } else {
      ASSERT_FALSE(s.ok()) << c.label;
      if (c.error != "?") {
        EXPECT_NE(s.error().message.find(c.error), std::string::npos) << c.label << ": " << s.error().message;
      }
    }
  }
}

TEST(ExtractInstaller, AnEmptyInstallerOfSizeZeroIsCopied) {
  testing::TempDir dir;
  write_text_file(dir / "a.zip", build_zip({{"setup.exe", ""}}));
  ASSERT_TRUE(extract_installer(dir / "a.zip", dir / "out", 0).ok());
  // file_size throws when the file is missing, so this also requires that extraction creates the
  // empty output.
  EXPECT_EQ(std::filesystem::file_size(dir / "out"), 0u);
}

}  // namespace
}  // namespace korvat::updater
