/*
 * Puts the value kinds through construction, Set, lookup, copy and conversion, and checks key
 * order and ownership along the way. Order is read by walking a table's entries and turning the
 * keys into labels. Ownership is seen through a number type that bumps a caller's counter when
 * destroyed, and through element addresses, which a lookup returns as stored. A table takes over
 * each pointer given to Set, so raw pointers kept by a test are good only while that table still
 * holds them.
 */
#include "values/ag_lua_te.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace values {

namespace {

// A number that counts its own destruction.
class TrackedNumber : public AgLuaTENumber {
 public:
  // The inherited copy() makes a plain AgLuaTENumber, so copies of a tracked number are not
  // counted.
  TrackedNumber(double v, int* destroyed) : AgLuaTENumber(v), destroyed_(destroyed) {}
  // Reached even when a table deletes through AgLuaTE*, because the base destructor is virtual.
  ~TrackedNumber() override { ++*destroyed_; }

 private:
  // Not owned; the counter must outlive the value.
  int* destroyed_;
};

// The keys of a table in iteration order, written as short labels.
std::vector<std::string> KeyLabels(const AgLuaTETable& table) {
  std::vector<std::string> labels;
  for (const auto& entry : table.entries()) {
    // Labels drop the kind: number 2 and string "2" would both read "2", so a table under test
    // needs keys that stay distinguishable.
    switch (entry.first->getType()) {
      case kAgLuaTENilType:
        labels.emplace_back("nil");
        break;
      case kAgLuaTENumberType: {
        const double v = static_cast<const AgLuaTENumber*>(entry.first)->value();
        // NaN is tested first because converting it to int is undefined. Infinities are no better,
        // so number keys passed here must fit an int once truncated.
        labels.push_back(std::isnan(v) ? "nan" : std::to_string(static_cast<int>(v)));
        break;
      }
      case kAgLuaTEStringType:
        labels.push_back(static_cast<const AgLuaTEString*>(entry.first)->getString());
        break;
      case kAgLuaTEDataType:
        labels.emplace_back("data");
        break;
      case kAgLuaTETableType:
        labels.emplace_back("table");
        break;
    }
  }
  return labels;
}

TEST(AgLuaTETableTest, KeysOfEveryKindIterateInKindThenValueOrder) {
  // Every insertion order of the three keys gives the same iteration order.
  std::vector<int> order = {0, 1, 2};
  // next_permutation visits all six orders only because the vector starts sorted; each round fills
  // a fresh table.
  do {
    AgLuaTETable table;
    for (int which : order) {
      if (which == 0) table.Set("isoSpeed", new AgLuaTENumber(1));
      if (which == 1) table.Set(new AgLuaTENumber(2), new AgLuaTENumber(2));
      if (which == 2) table.Set(new AgLuaTENil(), new AgLuaTENumber(3));
    }
    EXPECT_EQ(KeyLabels(table), (std::vector<std::string>{"nil", "2", "isoSpeed"}));
  } while (std::next_permutation(order.begin(), order.end()));

  AgLuaTETable mixed;
  const uint8_t byte = 7;
  // Kinds go in roughly backwards, so insertion order cannot pass for key order. Among the
  // strings, "" and "a" precede "ab" as shorter prefixes, and byte 0x80 (128) follows 'b' (98).
  mixed.Set(new AgLuaTETable(), new AgLuaTENil());
  mixed.Set(new AgLuaTEData(&byte, 1), new AgLuaTENil());
  mixed.Set("b", new AgLuaTENil());
  mixed.Set(new AgLuaTENumber(10), new AgLuaTENil());
  mixed.Set(new AgLuaTENumber(-3), new AgLuaTENil());
  mixed.Set("", new AgLuaTENil());
  mixed.Set("\x80", new AgLuaTENil());  // high bytes sort after ASCII
  mixed.Set("ab", new AgLuaTENil());
  mixed.Set("a", new AgLuaTENil());
  EXPECT_EQ(KeyLabels(mixed),
            (std::vector<std::string>{"-3", "10", "", "a", "ab", "b", "\x80", "data", "table"}));
}

TEST(AgLuaTETableTest, NumberKeysHaveATotalOrderIncludingNanAndSignedZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  AgLuaTETable table;
  // Eight values make six keys: -nan replaces nan, and -0.0 replaces 0.0, key object included.
  for (double v : {nan, inf, 1.0, -inf, 0.0, -nan, -0.0, 2.0}) {
    table.Set(new AgLuaTENumber(v), new AgLuaTENumber(v));
  }
  // NaNs are one key after every other number; 0.0 and -0.0 are one key.
  ASSERT_EQ(table.entries().size(), 6u);
  std::vector<double> keys;
  for (const auto& entry : table.entries()) {
    keys.push_back(static_cast<const AgLuaTENumber*>(entry.first)->value());
  }
  EXPECT_EQ(keys[0], -inf);
  // The stored key is -0.0 by now, which compares equal to 0.0.
  EXPECT_EQ(keys[1], 0.0);
  EXPECT_EQ(keys[2], 1.0);
  EXPECT_EQ(keys[3], 2.0);
  EXPECT_EQ(keys[4], inf);
  EXPECT_TRUE(std::isnan(keys[5]));

  const AgLuaTENumber probeNan(nan);
  // The map calls two keys equal when neither is less than the other, so NaN is found although NaN
  // == NaN is false.
  ASSERT_NE(table.elementForKey(&probeNan), nullptr);
  EXPECT_EQ(table.elementForKey(&probeNan)->getType(), kAgLuaTENumberType);
  const AgLuaTENumber probeOne(1.0);
  EXPECT_EQ(static_cast<double>(*table.elementForKey(&probeOne)), 1.0);
}

TEST(AgLuaTETableTest, SetWithAnEqualKeyReplacesAndDestroysTheOldPair) {
  int destroyed = 0;
  AgLuaTETable table;
  auto* firstKey = new TrackedNumber(5, &destroyed);
  auto* first = new TrackedNumber(1, &destroyed);
  table.Set(firstKey, first);
  auto* second = new AgLuaTENumber(2);
  table.Set(new AgLuaTENumber(5), second);
  // Checked before the table goes away, so the count comes from the replacement alone.
  EXPECT_EQ(destroyed, 2);  // the first key and the first element
  ASSERT_EQ(table.entries().size(), 1u);
  EXPECT_EQ(table.elementForKey(5), second);

  table.Set("shutter", new TrackedNumber(1, &destroyed));
  auto* shutter = new AgLuaTENumber(2);
  table.Set("shutter", shutter);
  // Only one more than before: Set builds the "shutter" keys itself as plain strings, and just the
  // old element is tracked.
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(table.entries().size(), 2u);
  EXPECT_EQ(table.elementForKey("shutter"), shutter);
}

TEST(AgLuaTETableTest, LookupsMatchKindAndValue) {
  AgLuaTETable table;
  // Both elements are nil, so only their addresses tell which entry a lookup found.
  auto* three = new AgLuaTENil();
  auto* text = new AgLuaTENil();
  table.Set(new AgLuaTENumber(3.0), three);
  table.Set("aperture", text);
  EXPECT_EQ(table.elementForKey(3), three);
  // A string never equals a number key, whatever its text, because kinds are compared first.
  EXPECT_EQ(table.elementForKey("3"), nullptr);
  EXPECT_EQ(table.elementForKey(std::string("aperture")), text);
  EXPECT_EQ(table.elementForKey("aperture"), text);
  EXPECT_EQ(table.elementForKey(4), nullptr);
  // The casts pick the overload; a bare nullptr would be ambiguous.
  EXPECT_EQ(table.elementForKey(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(table.elementForKey(static_cast<const AgLuaTE*>(nullptr)), nullptr);
}

TEST(AgLuaTETableTest, DataAndTableKeysAreDistinctByIdentity) {
  AgLuaTETable table;
  const char bytes[] = {1, 2, 3};
  auto* dataKey = new AgLuaTEData(bytes, 3);
  table.Set(dataKey, new AgLuaTENumber(1));
  table.Set(new AgLuaTEData(bytes, 3), new AgLuaTENumber(2));
  // Even empty data gets a block of its own, so these two keys have different addresses and both
  // stay. The six entries are two filled blocks, two empty ones and two tables.
  table.Set(new AgLuaTEData(nullptr, 0), new AgLuaTENumber(3));
  table.Set(new AgLuaTEData(nullptr, 0), new AgLuaTENumber(4));
  auto* tableKey = new AgLuaTETable();
  table.Set(tableKey, new AgLuaTENumber(5));
  table.Set(new AgLuaTETable(), new AgLuaTENumber(6));
  EXPECT_EQ(table.entries().size(), 6u);

  // Equal bytes in another block make another key; only the stored key object itself finds the
  // entry.
  const AgLuaTEData sameBytes(bytes, 3);
  EXPECT_EQ(table.elementForKey(&sameBytes), nullptr);
  EXPECT_EQ(static_cast<double>(*table.elementForKey(dataKey)), 1.0);
  EXPECT_EQ(static_cast<double>(*table.elementForKey(tableKey)), 5.0);
}

TEST(AgLuaTETest, ConversionsAndKinds) {
  const AgLuaTENumber number(12.5);
  const AgLuaTEString text("12.5");
  const AgLuaTETable table;
  const AgLuaTENil nil;
  // Kinds without a conversion of their own fall back to the base class's "" or 0.0. Text is not
  // parsed, so "12.5" as a double gives 0.0.
  EXPECT_EQ(static_cast<std::string>(number), "");
  EXPECT_EQ(static_cast<double>(number), 12.5);
  EXPECT_EQ(static_cast<double>(text), 0.0);
  EXPECT_EQ(static_cast<std::string>(text), "12.5");
  EXPECT_EQ(static_cast<std::string>(table), "");
  EXPECT_EQ(table.getType(), kAgLuaTETableType);
  EXPECT_EQ(nil.getType(), kAgLuaTENilType);
  EXPECT_EQ(AgLuaTEString(static_cast<const char*>(nullptr)).getString(), "");
}

TEST(AgLuaTETest, Utf16TextIsStoredAsCp932) {
  // The expected bytes are those of code page 932, where U+3042 takes two bytes. It has no e with
  // acute, which becomes '?' and not a lookalike 'e'.
  EXPECT_EQ(AgLuaTEString(u"Kelvor \u3042").getString(), "Kelvor \x82\xA0");
  EXPECT_EQ(AgLuaTEString(u"caf\u00e9").getString(), "caf?");
}

TEST(AgLuaTETableTest, DestroyingATableDestroysTheWholeTree) {
  int destroyed = 0;
  auto* outer = new AgLuaTETable();
  auto* inner = new AgLuaTETable();
  // The four tracked values sit at both levels, as keys and as elements; the inner table and the
  // "x" key are not counted.
  inner->Set(new TrackedNumber(1, &destroyed), new TrackedNumber(2, &destroyed));
  outer->Set(new TrackedNumber(3, &destroyed), inner);
  outer->Set("x", new TrackedNumber(4, &destroyed));
  delete outer;
  EXPECT_EQ(destroyed, 4);
}

TEST(AgLuaTETableTest, CopyIsDeepAndIndependent) {
  auto original = std::make_unique<AgLuaTETable>();
  auto* inner = new AgLuaTETable();
  inner->Set("iso", new AgLuaTENumber(200));
  original->Set("settings", inner);
  const char block[] = "raw";
  original->Set("data", new AgLuaTEData(block, 3));
  original->Set(new AgLuaTENumber(1), new AgLuaTEString("one"));

  std::unique_ptr<AgLuaTE> copied(original->copy());
  ASSERT_EQ(copied->getType(), kAgLuaTETableType);
  auto& copy = static_cast<AgLuaTETable&>(*copied);
  // Both sides read "1", "data", "settings"; "data" here is a string key's text, not the label of
  // the data kind.
  EXPECT_EQ(KeyLabels(copy), KeyLabels(*original));

  auto* copiedInner = static_cast<AgLuaTETable*>(copy.elementForKey("settings"));
  ASSERT_NE(copiedInner, nullptr);
  EXPECT_NE(copiedInner, inner);
  auto* copiedData = static_cast<AgLuaTEData*>(copy.elementForKey("data"));
  ASSERT_NE(copiedData, nullptr);
  // Different block addresses show that the bytes were duplicated, not shared.
  EXPECT_NE(copiedData->bytes(),
            static_cast<AgLuaTEData*>(original->elementForKey("data"))->bytes());
  // The length is passed because the block has no terminating NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copiedData->bytes()),
                        static_cast<size_t>(copiedData->length())),
            "raw");

  // Changing and then destroying the original leaves the copy as it was.
  inner->Set("iso", new AgLuaTENumber(400));
  // Replaces "one" in the original, whose key 1 equals the copy's but is a separate object.
  original->Set(new AgLuaTENumber(1), new AgLuaTEString("uno"));
  // This destroys inner too, so from here on only pointers into the copy may be used.
  original.reset();
  EXPECT_EQ(static_cast<double>(*copiedInner->elementForKey("iso")), 200.0);
  EXPECT_EQ(static_cast<std::string>(*copy.elementForKey(1)), "one");
}

}  // namespace

}  // namespace values
