/*
 * Table-driven checks of parse_port, which reads one port from text, and parse_port_list, which
 * splits text into ports. Each case expects either a value or an exact error message. The quoted
 * part of the message is the input with its outer padding trimmed, so an all-space input is quoted
 * as empty.
 */
#include "games/f1/ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvat::games::f1 {
namespace {

TEST(Ports, ParsePortTable) {
  struct Case {
    std::string text;
    int port;  // 0: fails
    std::string error;
  };
  // A single leading plus and leading zeros are accepted; values above 65535, even ones too long
  // for any integer type, fail; an inner space, a second sign or a letter makes the whole text
  // invalid.
  const std::vector<Case> cases = {
      {" +80\t", 80, ""},
      {"1", 1, ""},
      {"65535", 65535, ""},
      {"000000000000000000020777", 20777, ""},
      {"\xE3\x80\x80" "443\xC2\xA0", 443, ""},
      {"0", 0, "Invalid port: 0"},
      {"65536", 0, "Invalid port: 65536"},
      {"99999999999999999999", 0, "Invalid port: 99999999999999999999"},
      {"-1", 0, "Invalid port: -1"},
      {" + ", 0, "Invalid port: +"},
      {"-", 0, "Invalid port: -"},
      {"8o", 0, "Invalid port: 8o"},
      {"++80", 0, "Invalid port: ++80"},
      {"80 81", 0, "Invalid port: 80 81"},
      {"", 0, "Invalid port: "},
      {"  ", 0, "Invalid port: "},
      {"\xEF\xBC\x98", 0, "Invalid port: \xEF\xBC\x98"},  // a full-width digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto port = parse_port(c.text);
    // Port 0 can mark the failing cases because parse_port rejects it, so it is never a success
    // value.
    if (c.port != 0) {
      ASSERT_TRUE(port.ok()) << port.error().message;
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port.ok());
      EXPECT_EQ(port.error().message, c.error);
    }
  }
}

TEST(Ports, ParsePortListTable) {
  struct Case {
    std::string text;
    std::vector<std::uint16_t> ports;
    std::string error;
  };
  // Commas, semicolons, colons, tabs and other spacing all separate entries; duplicates are
  // dropped in first-seen order, so "20779:20778 20779" gives 20779, 20778. The first bad token
  // decides the error, and no partial list comes back; a slash is not a separator.
  const std::vector<Case> cases = {
      {"20778, 20778;20779\t20780", {20778, 20779, 20780}, ""},
      {"", {}, ""},
      {" ,, ;; \t", {}, ""},
      {"20779:20778 20779", {20779, 20778}, ""},
      {"1\xE2\x80\xA8" "2\xC2\x85" "3\xE3\x80\x80" "4\xE2\x80\xAF" "5\x0B" "6", {1, 2, 3, 4, 5, 6}, ""},
      {"+20778", {20778}, ""},
      {"20778 x", {}, "Invalid port: x"},
      {"x 0", {}, "Invalid port: x"},
      {"20778 0 y", {}, "Invalid port: 0"},
      {"20778/20779", {}, "Invalid port: 20778/20779"},
      {"20778 \xFF", {}, "Invalid port: \xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ports = parse_port_list(c.text);
    // An empty error string marks a success case, because an empty port list is itself a valid
    // result.
    if (c.error.empty()) {
      ASSERT_TRUE(ports.ok()) << ports.error().message;
      EXPECT_EQ(*ports, c.ports);
    } else {
      ASSERT_FALSE(ports.ok());
      EXPECT_EQ(ports.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace korvat::games::f1
