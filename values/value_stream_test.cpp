/*
 * Checks the byte encoding of values in both directions, and the stream buffer the reader runs on.
 * Small helpers assemble inputs word by word, so expected bytes do not come from the writer under
 * test. Encode turns a value into bytes, while Decode and DecodeUnsized feed bytes to the same
 * reader through two kinds of stream, because the reader checks a length up front when the stream
 * knows what is left and otherwise reads the body in pieces. The last tests drive the buffer
 * directly, without values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "values/ag_lua_te.h"

namespace values {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const AgLuaTE& value) {
  std::ostringstream out;
  value.writeToStream(out);
  const std::string s = out.str();
  return Bytes(s.begin(), s.end());
}

// Decodes from a heap block of exactly the input's size, so reading past
// the end is caught by the address sanitizer. consumed: bytes read.
std::unique_ptr<AgLuaTE> Decode(const Bytes& input, int64_t* consumed = nullptr) {
  // An empty input still gets a block of its own, but the copy is skipped, since data() of an
  // empty vector may be null and memcpy must not be given that.
  std::unique_ptr<char[]> block(new char[input.size()]);
  if (!input.empty()) std::memcpy(block.get(), input.data(), input.size());
  bytestreambuf buf(block.get(), static_cast<int64_t>(input.size()));
  std::istream stream(&buf);
  std::unique_ptr<AgLuaTE> value(AgLuaTE::createFromStream(stream));
  // The position belongs to the buffer and not to the stream, so the count holds even after a
  // failed read. With 12 bytes given and 8 left, consumed is 4.
  if (consumed != nullptr) *consumed = static_cast<int64_t>(input.size()) - buf.remaining();
  return value;
}

// The same through a stream that cannot tell how many bytes are left.
std::unique_ptr<AgLuaTE> DecodeUnsized(const Bytes& input) {
  // A string stream's buffer is not a bytestreambuf, so KnownRemaining returns -1 and bodies go
  // through the piecewise loop in ReadBody.
  std::istringstream stream(std::string(input.begin(), input.end()));
  return std::unique_ptr<AgLuaTE>(AgLuaTE::createFromStream(stream));
}

// Lowest byte first, whatever the byte order of the machine: 0x40000000 becomes 0, 0, 0, 0x40.
void Append32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds a fresh vector, so a caller may pass the very variable it assigns the result to, as the
// nesting tests do with deep.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes an unsigned word so that negative lengths and counts can be given by their bit pattern:
// 0xfffffffb is read back as -5.
Bytes I32(uint32_t v) {
  Bytes out;
  Append32(&out, v);
  return out;
}

// The tag is spelled as a number, so a changed constant would show up as a mismatch. Str("iso") is
// 12 bytes: tag 3, length 4, three letters and the NUL.
Bytes Str(const std::string& s) {  // tag, L, text and NUL
  Bytes out = Concat({I32(3), I32(static_cast<uint32_t>(s.size() + 1))});
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
  return out;
}

const Bytes kNil = {1, 0, 0, 0};
// As a double, 100 has the bits 0x4059000000000000, so in little-endian order the two nonzero
// bytes come last.
const Bytes kNumber100 = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x59, 0x40};

// The 37 bytes are 8 for the table's tag and count of 1, 17 for the key (tag, length 9, eight
// letters, NUL) and 12 for the number.
const Bytes kIsoSpeedTable = {0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00,
                              0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x69, 0x73, 0x6F, 0x53,
                              0x70, 0x65, 0x65, 0x64, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x59, 0x40};

TEST(ValueStreamTest, WorkedExampleEncodesAndDecodes) {
  AgLuaTETable table;
  table.Set("isoSpeed", new AgLuaTENumber(100));
  EXPECT_EQ(Encode(table), kIsoSpeedTable);

  int64_t consumed = 0;
  auto decoded = Decode(kIsoSpeedTable, &consumed);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(consumed, 37);
  // The cast below does no checking of its own, so a wrong kind has to end the test here.
  ASSERT_EQ(decoded->getType(), kAgLuaTETableType);
  const auto& t = static_cast<const AgLuaTETable&>(*decoded);
  ASSERT_EQ(t.entries().size(), 1u);
  ASSERT_NE(t.elementForKey("isoSpeed"), nullptr);
  EXPECT_EQ(static_cast<double>(*t.elementForKey("isoSpeed")), 100.0);
}

TEST(ValueStreamTest, Encodings) {
  AgLuaTETable ordered;  // written in key order, whatever the order of Set
  ordered.Set("isoSpeed", new AgLuaTENil());
  ordered.Set(new AgLuaTENumber(2), new AgLuaTENil());
  ordered.Set(new AgLuaTENil(), new AgLuaTENil());
  const uint8_t dataBytes[] = {0xde, 0xad};
  // The unique_ptr makes a case movable but not copyable. A plain array can be filled with such
  // cases, while a vector built from an initializer list would have to copy them.
  struct Case {
    const char* name;
    std::unique_ptr<AgLuaTE> value;
    Bytes expected;
  };
  Case cases[] = {
      {"nil", std::make_unique<AgLuaTENil>(), kNil},
      {"number", std::make_unique<AgLuaTENumber>(100), kNumber100},
      {"empty string", std::make_unique<AgLuaTEString>(""), {3, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"string cut at NUL",
       std::make_unique<AgLuaTEString>(std::string("a\0bc", 4)),
       {3, 0, 0, 0, 2, 0, 0, 0, 'a', 0}},
      {"data", std::make_unique<AgLuaTEData>(dataBytes, 2), {4, 0, 0, 0, 2, 0, 0, 0, 0xde, 0xad}},
      {"empty data", std::make_unique<AgLuaTEData>(nullptr, 0), {4, 0, 0, 0, 0, 0, 0, 0}},
      {"empty table", std::make_unique<AgLuaTETable>(), {5, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(*c.value), c.expected) << c.name;
  // The keys come out as nil, number, string, the reverse of the order they were set in. The
  // number 2 has the bits 0x4000000000000000, hence a low word of 0 and a high word of 0x40000000.
  EXPECT_EQ(Encode(ordered), Concat({I32(5), I32(3), kNil, kNil, I32(2), I32(0), I32(0x40000000),
                                     kNil, Str("isoSpeed"), kNil}));
}

// A string length of zero or less gives an empty string and leaves the stream good, whereas a
// negative data length is a failure.
TEST(ValueStreamTest, StringBodies) {
  struct Case {
    const char* name;
    Bytes input;
    std::string text;
  };
  const Case cases[] = {
      {"empty string", {3, 0, 0, 0, 1, 0, 0, 0, 0}, ""},
      {"length 0", {3, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"negative length", Concat({I32(3), I32(0xfffffffb)}), ""},
      {"text after a NUL is dropped", {3, 0, 0, 0, 4, 0, 0, 0, 0x61, 0x00, 0x62, 0x63}, "a"},
      {"no NUL at all", {3, 0, 0, 0, 2, 0, 0, 0, 'o', 'k'}, "ok"},
      {"high bytes", {3, 0, 0, 0, 3, 0, 0, 0, 0x82, 0xa0, 0}, "\x82\xa0"},
  };
  for (const Case& c : cases) {
    int64_t consumed = 0;
    auto value = Decode(c.input, &consumed);
    ASSERT_NE(value, nullptr) << c.name;
    ASSERT_EQ(value->getType(), kAgLuaTEStringType) << c.name;
    EXPECT_EQ(static_cast<const AgLuaTEString&>(*value).getString(), c.text) << c.name;
    // The whole declared body is consumed even where the text is cut at a NUL. In the case with
    // length 4 the text is one letter, yet all 12 bytes are taken, so a following value would
    // start at the right place.
    EXPECT_EQ(consumed, static_cast<int64_t>(c.input.size())) << c.name;
    auto unsized = DecodeUnsized(c.input);
    ASSERT_NE(unsized, nullptr) << c.name;
    EXPECT_EQ(static_cast<std::string>(*unsized), c.text) << c.name;
  }
}

TEST(ValueStreamTest, UnknownTagIsNoValueAndConsumesOnlyTheTag) {
  int64_t consumed = 0;
  // 6 and 0 lie just outside the known tags 1 to 5. Nothing tells how long an unknown body is, so
  // the reader stops after the tag and the nil behind it stays unread.
  EXPECT_EQ(Decode(Concat({I32(6), kNil}), &consumed), nullptr);
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(Decode(Concat({I32(0), kNil}), &consumed), nullptr);
  EXPECT_EQ(consumed, 4);
}

TEST(ValueStreamTest, NonPositiveCountIsAnEmptyTable) {
  // As signed numbers the last two are -1 and the smallest 32-bit value. The entry loop runs while
  // i is below the count, so it ends at once.
  for (uint32_t count : {0u, 0xffffffffu, 0x80000000u}) {
    int64_t consumed = 0;
    auto value = Decode(Concat({I32(5), I32(count), kNil}), &consumed);
    ASSERT_NE(value, nullptr) << count;
    ASSERT_EQ(value->getType(), kAgLuaTETableType);
    EXPECT_TRUE(static_cast<const AgLuaTETable&>(*value).entries().empty());
    // Only tag and count are taken. The nil that follows is left for the next read and does not
    // become a key.
    EXPECT_EQ(consumed, 8);
  }
}

TEST(ValueStreamTest, RepeatedKeyKeepsTheFirstKeyAndTheLastElement) {
  auto value = Decode(Concat(
      {I32(5), I32(3), Str("iso"), Str("first"), Str("iso"), Str("second"), Str("b"), kNil}));
  ASSERT_NE(value, nullptr);
  const auto& table = static_cast<const AgLuaTETable&>(*value);
  // Three entries were read but two remain, because the second "iso" replaced the element of the
  // first and added no entry.
  ASSERT_EQ(table.entries().size(), 2u);
  EXPECT_EQ(static_cast<std::string>(*table.elementForKey("iso")), "second");

  // 0.0 and -0.0 are one key; the one read first stays.
  const Bytes zero = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Only the sign bit differs, which is the top bit of the last byte.
  const Bytes minusZero = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  value = Decode(Concat({I32(5), I32(2), zero, Str("a"), minusZero, Str("b")}));
  ASSERT_NE(value, nullptr);
  const auto& zeros = static_cast<const AgLuaTETable&>(*value);
  ASSERT_EQ(zeros.entries().size(), 1u);
  // An equality test could not tell the zeros apart, as 0.0 == -0.0 holds, so the sign bit shows
  // which key was kept.
  EXPECT_FALSE(std::signbit(static_cast<double>(*zeros.entries().begin()->first)));
  EXPECT_EQ(static_cast<std::string>(*zeros.entries().begin()->second), "b");
}

// Input from the peer that must decode to no value, whatever stream serves it.
TEST(ValueStreamTest, HostileOrCutShortInputIsNoValue) {
  Bytes deep;
  // Each round opens a table with one entry whose key is nil and whose element is whatever is
  // appended next. The outermost table is read at depth 0, so the last one is read at depth
  // kMaxTableDepth, the first depth refused.
  for (int i = 0; i < AgLuaTE::kMaxTableDepth + 1; ++i) {
    deep = Concat({deep, I32(5), I32(1), kNil});
  }
  // Completes the innermost entry, so that the input is whole and depth is the only reason left to
  // reject it.
  deep = Concat({deep, kNil});
  const struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"nothing", {}},
      {"tag cut short", {5, 0, 0}},
      {"number cut short", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x59}},
      {"string length cut short", {3, 0, 0, 0, 9, 0}},
      {"string body shorter than its length", Concat({I32(3), I32(5), {'a', 'b', 0}})},
      {"string length far beyond the input", Concat({I32(3), I32(0x7fffffff), {'a', 0}})},
      {"data length cut short", {4, 0, 0, 0, 1}},
      {"negative data length", Concat({I32(4), I32(0xffffffff), {1, 2, 3, 4}})},
      {"most negative data length", Concat({I32(4), I32(0x80000000)})},
      {"data body shorter than its length", Concat({I32(4), I32(4), {1, 2, 3}})},
      {"data length far beyond the input", Concat({I32(4), I32(0x7fffffff), {1}})},
      {"table count cut short", {5, 0, 0, 0, 1, 0}},
      {"table with no entries for its count", Concat({I32(5), I32(1)})},
      {"huge count with two entries",
       Concat({I32(5), I32(0x7fffffff), kNil, kNil, kNumber100, kNil})},
      {"key without element", Concat({I32(5), I32(1), Str("iso")})},
      {"element cut short", Concat({I32(5), I32(1), Str("iso"), {2, 0, 0, 0, 1, 2}})},
      {"key of unknown kind", Concat({I32(5), I32(1), I32(9), kNil})},
      {"element of unknown kind", Concat({I32(5), I32(1), kNil, I32(0)})},
      {"bad entry after good ones",
       Concat({I32(5), I32(3), Str("a"), kNil, Str("b"), kNil, I32(7), kNil})},
      {"bad entry in a nested table",
       Concat({I32(5), I32(1), Str("t"), I32(5), I32(1), Str("x"), I32(4), I32(99)})},
      {"nesting one level too deep", deep},
  };
  // Both streams are needed because they fail at different points. For a length of 0x7fffffff the
  // sized stream refuses before reading the body, while the unsized one asks for a first piece of
  // 64 KiB and finds it short.
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.input), nullptr) << c.name;
    EXPECT_EQ(DecodeUnsized(c.input), nullptr) << c.name << " (unsized stream)";
  }
}

TEST(ValueStreamTest, NestingUpToTheBoundIsAccepted) {
  Bytes deep;
  // One table fewer than in the rejected input: depths 0 to kMaxTableDepth - 1 are in use, and the
  // closing nil is no table, so the bound does not apply to it.
  for (int i = 0; i < AgLuaTE::kMaxTableDepth; ++i) deep = Concat({deep, I32(5), I32(1), kNil});
  deep = Concat({deep, kNil});
  auto value = Decode(deep);
  ASSERT_NE(value, nullptr);
  int depth = 0;
  // Follows the single element of each table downwards and stops at the innermost nil, counting
  // the tables passed.
  for (const AgLuaTE* v = value.get(); v->getType() == kAgLuaTETableType;
       v = static_cast<const AgLuaTETable*>(v)->entries().begin()->second) {
    ++depth;
  }
  EXPECT_EQ(depth, AgLuaTE::kMaxTableDepth);
}

TEST(ValueStreamTest, ValuesFollowEachOtherInOneStream) {
  // A message is several values back to back: each read takes its own bytes.
  const Bytes input = Concat({kNumber100, Str("ok"), kIsoSpeedTable});
  // The buffer reads straight from the vector's memory, so input has to stay alive and unchanged
  // while the stream is in use.
  bytestreambuf buf(reinterpret_cast<const char*>(input.data()),
                    static_cast<int64_t>(input.size()));
  std::istream stream(&buf);
  std::unique_ptr<AgLuaTE> id(AgLuaTE::createFromStream(stream));
  std::unique_ptr<AgLuaTE> type(AgLuaTE::createFromStream(stream));
  std::unique_ptr<AgLuaTE> data(AgLuaTE::createFromStream(stream));
  ASSERT_TRUE(id && type && data);
  EXPECT_EQ(static_cast<double>(*id), 100.0);
  EXPECT_EQ(static_cast<std::string>(*type), "ok");
  EXPECT_EQ(data->getType(), kAgLuaTETableType);
  // All 12 + 11 + 37 bytes are used up, so no value took too few or too many.
  EXPECT_EQ(buf.remaining(), 0);
  // At the end of the input not even a tag can be read, which gives null just like malformed
  // input.
  EXPECT_EQ(AgLuaTE::createFromStream(stream), nullptr);
}

TEST(ValueStreamTest, RoundTripKeepsKeysOrderAndElements) {
  AgLuaTETable original;
  auto* settings = new AgLuaTETable();
  settings->Set("isoSpeed", new AgLuaTEString("ISO 200"));
  settings->Set("shutterSpeed", new AgLuaTEString("1/250"));
  settings->Set(new AgLuaTENumber(-0.5), new AgLuaTENil());
  original.Set("settings", settings);
  // NaN is not equal to itself, so an element like this can be checked by comparing encodings but
  // not by comparing numbers.
  original.Set(new AgLuaTENil(), new AgLuaTENumber(std::nan("")));
  original.Set(new AgLuaTENumber(1), new AgLuaTENumber(-1e300));
  original.Set(new AgLuaTENumber(2), new AgLuaTETable());
  // Longer than one 64 KiB read piece, so the unsized decode below needs two: 65536 bytes and then
  // 34464.
  std::string block(100000, '\0');
  // Narrowing to char keeps the low eight bits, so the pattern runs through all 256 byte values.
  // Zeros inside the data must survive, unlike in a string.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  original.Set("image", new AgLuaTEData(block.data(), static_cast<int32_t>(block.size())));
  original.Set("", new AgLuaTEString(""));

  const Bytes encoded = Encode(original);
  auto decoded = Decode(encoded);
  ASSERT_NE(decoded, nullptr);
  // Without data or table keys the encoding is canonical: equal bytes mean
  // equal keys in equal order with equal elements, all the way down.
  EXPECT_EQ(Encode(*decoded), encoded);
  auto* image = static_cast<const AgLuaTEData*>(
      static_cast<const AgLuaTETable&>(*decoded).elementForKey("image"));
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->length(), 100000);
  EXPECT_EQ(std::memcmp(image->bytes(), block.data(), block.size()), 0);

  auto unsized = DecodeUnsized(encoded);
  ASSERT_NE(unsized, nullptr);
  EXPECT_EQ(Encode(*unsized), encoded);

  // Data and table keys come back as keys of their kind, after the others.
  AgLuaTETable identityKeys;
  // One key of each kind, with the string set last. The checks look only at the kinds in order, so
  // they need no ordering between two data keys or two table keys.
  identityKeys.Set(new AgLuaTEData("k", 1), new AgLuaTENumber(1));
  identityKeys.Set(new AgLuaTETable(), new AgLuaTENumber(2));
  identityKeys.Set("s", new AgLuaTENumber(0));
  auto back = Decode(Encode(identityKeys));
  ASSERT_NE(back, nullptr);
  const auto& entries = static_cast<const AgLuaTETable&>(*back).entries();
  ASSERT_EQ(entries.size(), 3u);
  auto it = entries.begin();
  // The increment takes effect after the current key is fetched, so each line checks one entry and
  // moves to the next.
  EXPECT_EQ((it++)->first->getType(), kAgLuaTEStringType);
  EXPECT_EQ((it++)->first->getType(), kAgLuaTEDataType);
  EXPECT_EQ(it->first->getType(), kAgLuaTETableType);
}

TEST(BytestreambufTest, ReadsOnlyWhatTheBlockHolds) {
  const char block[3] = {'a', 'b', 'c'};
  bytestreambuf buf(block, 3);
  // The fourth byte is a marker: a request for four bytes may copy only three and must leave it as
  // 'x'.
  char out[4] = {0, 0, 0, 'x'};
  EXPECT_EQ(buf.sgetn(out, 4), 3);
  EXPECT_EQ(std::string(out, 4), "abcx");
  EXPECT_EQ(buf.remaining(), 0);
  // Moving by 0 from the current position changes nothing and reports where the buffer stands.
  EXPECT_EQ(buf.pubseekoff(0, std::ios_base::cur), 3);
  EXPECT_EQ(buf.sgetn(out, 1), 0);

  std::istream stream(&buf);
  buf.pubseekpos(0);
  // A short read hands over the three bytes present and also sets the fail state. ReadBytes relies
  // on this to notice input that is cut short.
  stream.read(out, 4);
  EXPECT_EQ(stream.gcount(), 3);
  EXPECT_TRUE(stream.fail());
}

TEST(BytestreambufTest, SeeksAreClampedToTheBlock) {
  const char block[10] = {};
  bytestreambuf buf(block, 10);
  // The order of the cases matters, because a seek from the current position starts where the
  // previous case ended: 4, then 4 + 3 = 7, then 7 + 100 clamped to 10. The two extreme offsets
  // check that clamping does not overflow.
  const struct {
    std::streamoff off;
    std::ios_base::seekdir way;
    std::streamoff expected;
  } cases[] = {
      {4, std::ios_base::beg, 4},         {3, std::ios_base::cur, 7},
      {100, std::ios_base::cur, 10},      {-2, std::ios_base::end, 8},
      {-100, std::ios_base::cur, 0},      {5, std::ios_base::end, 10},
      {-1, std::ios_base::beg, 0},        {INT64_MAX, std::ios_base::cur, 10},
      {INT64_MIN, std::ios_base::end, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buf.pubseekoff(c.off, c.way), c.expected) << c.off;
    EXPECT_EQ(buf.remaining(), 10 - c.expected);
  }
  EXPECT_EQ(buf.pubseekpos(6), 6);
  // seekpos goes through seekoff from the beginning, so a position past the end is clamped to 10
  // and not reported as an error.
  EXPECT_EQ(buf.pubseekpos(60), 10);
}

TEST(BytestreambufTest, HasNoCharacterAccessAndSetbufSwitchesBlocks) {
  char first[2] = {'a', 'b'};
  char second[3] = {'x', 'y', 'z'};
  bytestreambuf buf(first, 2);
  // Two bytes are waiting, yet single-character access reports the end. Only block reads deliver
  // data, so code on this buffer has to use read and not get or the >> operators.
  EXPECT_EQ(buf.sgetc(), std::char_traits<char>::eof());
  EXPECT_EQ(buf.sputc('q'), std::char_traits<char>::eof());
  EXPECT_EQ(buf.pubsetbuf(second, 3), &buf);
  // Switching blocks also resets the position to 0, so all three bytes of the new block are
  // available.
  EXPECT_EQ(buf.remaining(), 3);
  char out[3];
  EXPECT_EQ(buf.sgetn(out, 3), 3);
  EXPECT_EQ(std::string(out, 3), "xyz");
}

}  // namespace

}  // namespace values
