/*
 * Checks each access function against tables of accepted and refused input. Most refused rows
 * differ from an accepted one in a single point, so a failure shows which rule was lost, and the
 * input is printed with it.
 */
#include "tools/tetherctl/viewer/access.h"

#include <gtest/gtest.h>

namespace viewer {
namespace {

// Refused rows leave address and port unchecked and ask instead for a message in error.
TEST(ViewAddress, ParsesOrSaysWhy) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    int port;
  } cases[] = {
      {"8080", true, "127.0.0.1", 8080},
      {"0", true, "127.0.0.1", 0},
      {"0.0.0.0:9000", true, "0.0.0.0", 9000},
      {"localhost:1", true, "127.0.0.1", 1},
      {"65536", false, "", 0},
      {"-1", false, "", 0},
      {"", false, "", 0},
      {"host.example:80", false, "", 0},
      {"1.2.3:80", false, "", 0},
      {"1.2.3.256:80", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"80x", false, "", 0},
  };
  for (const Case& c : cases) {
    ViewAddress out;
    std::string error;
    EXPECT_EQ(ParseViewAddress(c.text, &out, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out.address, c.address) << c.text;
      EXPECT_EQ(out.port, c.port) << c.text;
    } else {
      EXPECT_NE(error, "") << c.text;
    }
  }
}

TEST(Token, IsFreshAnd128Bits) {
  const std::string a = MakeToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two tokens of 128 random bits are equal so rarely that a match means the source is not random.
  EXPECT_NE(a, MakeToken());
  EXPECT_TRUE(TokenMatches(a, a));
  EXPECT_FALSE(TokenMatches(a.substr(1), a));
  EXPECT_FALSE(TokenMatches("", ""));
  std::string other = a;
  // Changes the last digit alone, which a comparison that stops early would miss.
  other[31] = other[31] == '0' ? '1' : '0';
  EXPECT_FALSE(TokenMatches(other, a));
}

TEST(Host, OnlyNamesOfThisServer) {
  struct Case {
    const char* host;
    const char* bound;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"localhost:8080", "127.0.0.1", true},
      {"LOCALHOST:8080", "127.0.0.1", true},
      {"studio:8080", "127.0.0.1", true},
      {"127.0.0.1:8081", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"evil.example:8080", "127.0.0.1", false},
      {"10.0.0.5:8080", "127.0.0.1", false},
      {"10.0.0.5:8080", "0.0.0.0", true},
      {"evil.example:8080", "0.0.0.0", false},
      {"", "127.0.0.1", false},
      {":8080", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, c.bound, 8080, "studio"), c.ok) << c.host << " on " << c.bound;
  }
}

TEST(Cookie, FindsTheNamedOne) {
  // The wanted cookie stands in the middle, so both the separator before it and the one after it
  // must be left out.
  EXPECT_EQ(CookieValue("a=1; tk_view_80=abc; b=2", "tk_view_80"), "abc");
  // A longer name with the same beginning must not match, or viewers on ports 80 and 8080 would
  // read each other's cookie.
  EXPECT_EQ(CookieValue("tk_view_8080=abc", "tk_view_80"), "");
  EXPECT_EQ(CookieValue("", "tk_view_80"), "");
}

// The refused rows cover an ID that is empty, signed, too long or not a number, a kind with more
// path behind it, and a path with no kind at all. The nine-digit and ten-digit IDs mark the two
// sides of the length limit.
TEST(ImagePath, OnlyAnIdAndAKnownKind) {
  struct Case {
    const char* url;
    bool ok;
    uint32_t id;
  } cases[] = {
      {"/image/1/view", true, 1},
      {"/image/123456789/full", true, 123456789},
      {"/image/3/histogram", true, 3},
      {"/image/1234567890/full", false, 0},
      {"/image/../../etc/passwd", false, 0},
      {"/image//etc/passwd", false, 0},
      {"/image/1/../../etc/passwd", false, 0},
      {"/image/-1/view", false, 0},
      {"/image/1/view/x", false, 0},
      {"/image/+1/view", false, 0},
      {"/etc/passwd", false, 0},
      {"/image/1", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t id = 0;
    std::string kind;
    EXPECT_EQ(ParseImagePath(c.url, &id, &kind), c.ok) << c.url;
    // The id is compared on success alone, because a refused path can still have set it:
    // "/image/1/view/x" leaves 1 there.
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.url;
    }
  }
}

}  // namespace
}  // namespace viewer
