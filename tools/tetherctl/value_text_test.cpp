/*
 * Compares the JSON and the readable lines with exact expected strings. Since whole strings are
 * compared, the order of a table's entries matters too: the expected text has them sorted by their
 * original key, not in the order of the Set calls.
 */
#include "tools/tetherctl/value_text.h"

#include <gtest/gtest.h>

namespace tetherctl {
namespace {

TEST(ValueTextTest, JsonOfTablesNumbersAndHostileStrings) {
  values::AgLuaTETable table;
  table.Set("capture_id", new values::AgLuaTENumber(3));
  table.Set("aperture", new values::AgLuaTENumber(5.6));
  // Holds each kind of character that needs care: a quote, a backslash, a newline, a control byte
  // and a byte above ASCII that is not valid UTF-8 here.
  table.Set("file_path", new values::AgLuaTEString("/tmp/a\"b\\c\n\x01\xE9.JPG"));
  auto* inner = new values::AgLuaTETable();
  // A number as key and nil as value, expected as "1":null.
  inner->Set(new values::AgLuaTENumber(1), new values::AgLuaTENil());
  table.Set("devices", inner);
  EXPECT_EQ(ToJson(&table),
            "{\"aperture\":5.6,\"capture_id\":3,\"devices\":{\"1\":null},"
            "\"file_path\":\"/tmp/a\\\"b\\\\c\\n\\u0001\\u00e9.JPG\"}");
}

TEST(ValueTextTest, JsonLinesUseOneKeyForOneThing) {
  values::AgLuaTETable added;
  added.Set("capture_id", new values::AgLuaTENumber(2));
  added.Set("file_name", new values::AgLuaTEString("/tmp/DSC00002.JPG"));
  values::AgLuaTETable info;
  info.Set("szFileName", new values::AgLuaTEString("/tmp/DSC00002.JPG"));
  info.Set("size", new values::AgLuaTENumber(7));
  EXPECT_EQ(JsonLine("notification").Text("notification", "objectWasAdded").Fields(&added).str(),
            "{\"type\":\"notification\",\"notification\":\"objectWasAdded\",\"capture_id\":2,"
            "\"file_path\":\"/tmp/DSC00002.JPG\"}");
  // file_size comes before file_path because the order follows the payload's names, "size" before
  // "szFileName", and renaming happens afterwards.
  EXPECT_EQ(JsonLine("image").Fields(&info).str(),
            "{\"type\":\"image\",\"file_size\":7,\"file_path\":\"/tmp/DSC00002.JPG\"}");
  // A null payload must leave the line intact, so that Number can still add to it.
  EXPECT_EQ(JsonLine("removed").Fields(nullptr).Number("n", 1.5).str(),
            "{\"type\":\"removed\",\"n\":1.5}");
}

TEST(ValueTextTest, ReadableLines) {
  values::AgLuaTETable settings;
  settings.Set("isoSpeed", new values::AgLuaTENumber(100));
  settings.Set("shutter", new values::AgLuaTEString("1/125"));
  settings.Set("aperture", new values::AgLuaTENumber(5.6));
  settings.Set("whiteBalance", new values::AgLuaTEString("AWB"));
  EXPECT_EQ(MessageLine("cameraSettingsChanged", &settings),
            "cameraSettingsChanged: ISO 100, 1/125 s, f/5.6, white balance AWB");
  // The same table as a reply: "ok" is dropped and the settings stand alone.
  EXPECT_EQ(MessageLine("ok", &settings), "ISO 100, 1/125 s, f/5.6, white balance AWB");

  values::AgLuaTETable added;
  added.Set("capture_id", new values::AgLuaTENumber(2));
  added.Set("has_sidecar", new values::AgLuaTENumber(1));
  added.Set("file_name", new values::AgLuaTEString("/tmp/DSC00002.JPG"));
  // A whole number must print as plain digits, without a decimal point or an exponent.
  added.Set("file_size", new values::AgLuaTENumber(262144));
  EXPECT_EQ(MessageLine("objectWasAdded", &added),
            "objectWasAdded: capture 2, 262144 bytes (RAW+JPEG), to /tmp/DSC00002.JPG");
}

}  // namespace
}  // namespace tetherctl
