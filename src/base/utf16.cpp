/*
 * Converts between UTF-8, UTF-16 and filesystem paths, decoding with decode_utf8 and encoding with
 * append_utf8, so malformed input turns into U+FFFD and nothing fails. On Windows, paths go
 * through UTF-16; elsewhere their bytes are checked as UTF-8.
 */
#include "base/utf16.h"

#include "base/text.h"

namespace korvat {

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // UTF-16 never takes more units than UTF-8 takes bytes, so one reservation covers the whole
  // output.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint cp = decode_utf8(text, pos);
    pos += cp.length;
    // Above U+FFFF the value splits into a surrogate pair: U+1F600 gives v = 0xF600, a high unit
    // of 0xD83D and a low unit of 0xDE00. A malformed sequence decodes to U+FFFD and takes the
    // one-unit branch.
    if (cp.value >= 0x10000) {
      const char32_t v = cp.value - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp.value));
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Writes one to four bytes, chosen by range; 0xE9 becomes C3 A9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // Only a high surrogate directly before a low one forms a pair, so D83D DE00 gives U+1F600. A
    // high surrogate before anything else is replaced on its own, and the next unit is read
    // afresh.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const auto& native = path.native();
#ifdef _WIN32
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
#else
  std::string out;
  out.reserve(native.size());
  for (std::size_t pos = 0; pos < native.size();) {
    const CodePoint cp = decode_utf8(native, pos);
    // Valid sequences are copied byte for byte. Each malformed piece, sized by decode_utf8,
    // becomes one U+FFFD.
    if (cp.valid) out.append(native, pos, cp.length);
    else append_utf8(out, 0xFFFD);
    pos += cp.length;
  }
  return out;
#endif
}

std::filesystem::path utf8_to_path(std::string_view text) {
#ifdef _WIN32
  const std::u16string wide = utf8_to_utf16(text);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
#else
  return std::filesystem::path(std::string(text));
#endif
}

}  // namespace korvat
