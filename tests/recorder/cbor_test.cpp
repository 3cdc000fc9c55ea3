/*
 * Checks the recorder's CBOR encoder and decoder against a strict canonical profile. The profile
 * sorts map keys by length and then bytewise, writes shortest heads and writes every float as
 * binary64 with one quiet NaN. It forbids negative zero, duplicate keys, tags, indefinite lengths
 * and invalid UTF-8. Encoder tests build items through the begin/end calls and compare the hex
 * that finish produces, or its error message. Decoder tests feed hand-written hex and expect the
 * matching error at its byte offset, and a round trip plus the nesting limits tie the two sides
 * together.
 */
#include "recorder/cbor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/hex.h"

namespace korvat::recorder::cbor {
namespace {

using korvat::testing::from_hex;
using korvat::testing::to_hex;

// Runs write on a fresh encoder and returns finish's bytes as hex, or "error: " plus the message,
// so one string comparison covers both success and failure.
std::string encoded(const std::function<void(Encoder&)>& write) {
  Encoder e;
  write(e);
  auto r = std::move(e).finish();
  if (!r) return "error: " + r.error().message;
  return to_hex(*r);
}

TEST(CborEncoder, SortsMapEntriesByKeyLengthThenBytes) {
  // The keys go in as bb, a, ab, c and must come out as a, c, ab, bb: the one-byte keys first in
  // byte order, then the two-byte ones.
  EXPECT_EQ(encoded([](Encoder& e) {
              e.begin_map(4);
              for (const char* k : {"bb", "a", "ab", "c"}) {
                e.text(k);
                e.null();
              }
              e.end_map();
            }),
            "A4 61 61 F6 61 63 F6 62 61 62 F6 62 62 62 F6");
}

TEST(CborEncoder, MovesSortedNestedMapsAsWholeEntries) {
  // The outer keys swap so the shorter y comes before zz, and the whole inner map moves with its
  // key. Inside it, a, holding the array ["x"], moves ahead of b together with its value.
  EXPECT_EQ(encoded([](Encoder& e) {
              e.begin_map(2);
              e.text("zz");
              e.begin_map(2);
              e.text("b");
              e.null();
              e.text("a");
              e.begin_array(1);
              e.text("x");
              e.end_array();
              e.end_map();
              e.text("y");
              e.null();
              e.end_map();
            }),
            "A2 61 79 F6 62 7A 7A A2 61 61 81 61 78 61 62 F6");
}

TEST(CborEncoder, WritesTheShortestHead) {
  struct Case {
    std::size_t length;
    std::string head;
  };
  // Lengths 0 to 23 fit in the initial byte, 24 to 255 need one more byte, up to 65535 need two
  // and 65536 needs four.
  for (const Case& c : {Case{0, "60"}, Case{23, "77"}, Case{24, "78 18"}, Case{255, "78 FF"},
                        Case{256, "79 01 00"}, Case{65535, "79 FF FF"}, Case{65536, "7A 00 01 00 00"}}) {
    Encoder e;
    e.text(std::string(c.length, 'a'));
    auto bytes = std::move(e).finish();
    ASSERT_TRUE(bytes.ok());
    // Each head byte takes three hex characters except the last, so "79 01 00", with 8 characters,
    // gives (8 + 1) / 3 = 3 bytes.
    const std::size_t head_len = (c.head.size() + 1) / 3;
    EXPECT_EQ(to_hex(std::span(*bytes).first(head_len)), c.head) << c.length;
    EXPECT_EQ(bytes->size(), head_len + c.length);
  }
  // Array counts follow the same rule: 24 items need the 98 18 head rather than a single byte.
  EXPECT_EQ(encoded([](Encoder& e) {
              e.begin_array(24);
              for (int i = 0; i < 24; ++i) e.null();
              e.end_array();
            }).substr(0, 8),
            "98 18 F6");
}

TEST(CborEncoder, WritesEveryFloatAsBinary64) {
  struct Case {
    double value;
    bool as_f32;
    std::string bytes;
  };
  // float32 input is widened, never kept as single precision, so even 0 and the infinities take
  // the nine-byte binary64 form.
  const Case cases[] = {
      {7004, true, "FB 40 BB 5C 00 00 00 00 00"},
      {0, true, "FB 00 00 00 00 00 00 00 00"},
      {0.1f, true, "FB 3F B9 99 99 A0 00 00 00"},  // the f32 exactly, not the decimal 0.1
      {std::numeric_limits<double>::infinity(), true, "FB 7F F0 00 00 00 00 00 00"},
      {-std::numeric_limits<double>::infinity(), true, "FB FF F0 00 00 00 00 00 00"},
      {0.1, false, "FB 3F B9 99 99 99 99 99 9A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded([&](Encoder& e) {
                if (c.as_f32) {
                  e.float32(static_cast<float>(c.value));
                } else {
                  e.float64(c.value);
                }
              }),
              c.bytes)
        << c.value;
  }
}

TEST(CborEncoder, WritesEveryNanAsTheOneQuietNan) {
  // Quiet and signalling NaNs of either sign and with any payload all collapse to the one positive
  // quiet NaN.
  for (std::uint32_t bits : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0x7FC12345u, 0xFFFFFFFFu}) {
    EXPECT_EQ(encoded([&](Encoder& e) { e.float32(std::bit_cast<float>(bits)); }),
              "FB 7F F8 00 00 00 00 00 00")
        << std::hex << bits;
  }
  for (std::uint64_t bits : {0x7FF0000000000001ull, 0xFFF8000000000000ull, 0x7FF8000000000abcull}) {
    EXPECT_EQ(encoded([&](Encoder& e) { e.float64(std::bit_cast<double>(bits)); }),
              "FB 7F F8 00 00 00 00 00 00");
  }
}

TEST(CborEncoder, RefusesWhatTheProfileForbids) {
  struct Case {
    const char* name;
    std::function<void(Encoder&)> write;
    std::string error;
  };
  // The number after "at" is the byte offset in the output where the encoder found the problem.
  // The -0.0 inside the map starts at 3, after A1 61 61, and the duplicate key is reported only at
  // 7, once its entry is complete.
  const Case cases[] = {
      {"negative zero f32",
       [](Encoder& e) {
         e.begin_map(1);
         e.text("a");
         e.float32(-0.0f);
         e.end_map();
       },
       "cbor error at 3: negative zero forbidden"},
      {"negative zero f64", [](Encoder& e) { e.float64(-0.0); }, "cbor error at 0: negative zero forbidden"},
      {"duplicate key",
       [](Encoder& e) {
         e.begin_map(2);
         e.text("k");
         e.null();
         e.text("k");
         e.null();
         e.end_map();
       },
       "cbor error at 7: duplicate map key"},
      {"invalid UTF-8", [](Encoder& e) { e.text("\xC3\x28"); }, "cbor error at 0: invalid UTF-8 text"},
      {"too few entries",
       [](Encoder& e) {
         // end_map at offset 4 finds one entry where two were announced.
         e.begin_map(2);
         e.text("k");
         e.null();
         e.end_map();
       },
       "cbor error at 4: fewer entries than the map announced"},
      {"too many items",
       [](Encoder& e) {
         e.begin_array(1);
         e.null();
         e.null();
       },
       "cbor error at 2: more items than the array announced"},
      {"unclosed", [](Encoder& e) { e.begin_array(0); }, "cbor error at 1: incomplete item"},
      {"two items",
       [](Encoder& e) {
         e.null();
         e.null();
       },
       "cbor error at 1: more than one top-level item"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.write), "error: " + c.error) << c.name;
  }
}

// The keys sort to n, nan, list by length, so entries[0] is n even though list was written first.
TEST(CborDecoder, ReadsWhatTheEncoderWrites) {
  Encoder e;
  e.begin_map(3);
  e.text("list");
  e.begin_array(2);
  e.float64(1.5);
  e.text("\xC3\xA9t\xC3\xA9");
  e.end_array();
  e.text("n");
  e.null();
  e.text("nan");
  // A quiet float32 NaN must come back as a NaN double.
  e.float32(std::numeric_limits<float>::quiet_NaN());
  e.end_map();
  auto bytes = std::move(e).finish();
  ASSERT_TRUE(bytes.ok());
  auto v = decode(*bytes);
  ASSERT_TRUE(v.ok()) << v.error().message;
  ASSERT_EQ(v->type, Type::Map);
  ASSERT_EQ(v->entries.size(), 3u);
  EXPECT_EQ(v->entries[0].first.bytes, "n");
  EXPECT_EQ(v->find("n")->type, Type::Null);
  EXPECT_TRUE(std::isnan(v->find("nan")->real));
  const Value* list = v->find("list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].real, 1.5);
  EXPECT_EQ(list->items[1].bytes, "\xC3\xA9t\xC3\xA9");
}

TEST(CborDecoder, RefusesEveryNonCanonicalForm) {
  struct Case {
    const char* name;
    const char* hex;
    std::string error;
  };
  // Head and length problems are reported just past the head, as with 18 05 failing at 2. Text
  // problems point at the first text byte, and float, NaN, negative-zero, tag and simple-value
  // problems point at the item's first byte. The two "beyond the input" cases announce far more
  // than the remaining bytes and must still end with an end-of-input error.
  const Case cases[] = {
      {"empty input", "", "cbor error at 0: unexpected end of input"},
      {"non-shortest integer", "18 05", "cbor error at 2: non-shortest head"},
      {"non-shortest 16-bit integer", "19 00 FF", "cbor error at 3: non-shortest head"},
      {"non-shortest 32-bit integer", "1A 00 00 FF FF", "cbor error at 5: non-shortest head"},
      {"non-shortest 64-bit integer", "1B 00 00 00 00 FF FF FF FF", "cbor error at 9: non-shortest head"},
      {"non-shortest text length", "78 01 61", "cbor error at 2: non-shortest head"},
      {"non-shortest array count", "99 00 01 F6", "cbor error at 3: non-shortest head"},
      {"non-shortest map count", "B8 01 61 61 F6", "cbor error at 2: non-shortest head"},
      {"longer key first", "A2 62 61 61 F6 61 62 F6", "cbor error at 5: map keys not in canonical order"},
      {"equal lengths unsorted", "A2 61 62 F6 61 61 F6", "cbor error at 4: map keys not in canonical order"},
      {"duplicate key", "A2 61 61 F6 61 61 F6", "cbor error at 4: duplicate map key"},
      {"half float", "F9 3C 00", "cbor error at 0: float must be 64-bit"},
      {"single float", "FA 3F 80 00 00", "cbor error at 0: float must be 64-bit"},
      {"NaN with payload", "FB 7F F8 00 00 00 00 00 01", "cbor error at 0: non-canonical NaN"},
      {"negative NaN", "FB FF F8 00 00 00 00 00 00", "cbor error at 0: non-canonical NaN"},
      {"signalling NaN", "FB 7F F0 00 00 00 00 00 01", "cbor error at 0: non-canonical NaN"},
      {"negative zero", "FB 80 00 00 00 00 00 00 00", "cbor error at 0: negative zero forbidden"},
      {"indefinite text", "7F 61 61 FF", "cbor error at 1: indefinite length forbidden"},
      {"indefinite array", "9F F6 FF", "cbor error at 1: indefinite length forbidden"},
      {"indefinite map", "BF FF", "cbor error at 1: indefinite length forbidden"},
      {"lone break", "FF", "cbor error at 0: unexpected break"},
      {"trailing byte", "F6 F6", "cbor error at 1: trailing bytes after the item"},
      {"truncated text", "62 61", "cbor error at 1: unexpected end of input"},
      {"truncated float", "FB 00 00", "cbor error at 1: unexpected end of input"},
      {"truncated map", "A1 61 61", "cbor error at 3: unexpected end of input"},
      {"count beyond the input", "9B 00 00 00 01 00 00 00 00 F6", "cbor error at 9: unexpected end of input"},
      {"text beyond the input", "7A 7F FF FF FF 61", "cbor error at 5: unexpected end of input"},
      {"tag", "C1 1A 00 01 00 00", "cbor error at 0: tags forbidden"},
      {"invalid UTF-8", "62 C3 28", "cbor error at 1: invalid UTF-8 text"},
      {"overlong UTF-8", "62 C0 80", "cbor error at 1: invalid UTF-8 text"},
      {"UTF-8 surrogate", "63 ED A0 80", "cbor error at 1: invalid UTF-8 text"},
      {"undefined", "F7", "cbor error at 0: unsupported simple value"},
      {"one-byte simple value", "F8 20", "cbor error at 0: unsupported simple value"},
      {"reserved additional information", "1C", "cbor error at 1: reserved additional information"},
  };
  for (const Case& c : cases) {
    auto r = decode(from_hex(c.hex));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(CborDecoder, StopsDeepNestingWithoutExhaustingTheStack) {
  // 200000 one-element arrays wrap a single null; failing at byte 33 shows the depth limit stops
  // decoding long before the input ends.
  std::vector<std::uint8_t> bytes(200000, 0x81);
  bytes.push_back(0xF6);
  auto r = decode(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "cbor error at 33: nesting too deep");
}

TEST(CborDecoder, LimitsFollowTheInputSize) {
  // For a three-byte input, both the depth and the item count are capped at 3, the input length.
  const DecodeLimits small = DecodeLimits::for_input(3);
  EXPECT_EQ(small.max_depth, 3u);
  EXPECT_EQ(small.max_items, 3u);
  // Three nested arrays need four bytes, so the limits of a three-byte input never bite on
  // well-formed input: this fails on length, not on a limit.
  auto r = decode(from_hex("81 81 81"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "cbor error at 3: unexpected end of input");
}

}  // namespace
}  // namespace korvat::recorder::cbor
