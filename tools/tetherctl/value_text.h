// How tetherctl shows message values: as JSON (one line, keys as strings,
// bytes outside printable ASCII escaped) and as short readable lines for a
// person.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VALUE_TEXT_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VALUE_TEXT_H_

#include <cstdint>
#include <string>

#include "values/ag_lua_te.h"

namespace tetherctl {

// A number as an integer when it is one, else its shortest round-trip form.
std::string NumberText(double value);

// A quoted JSON string; bytes outside printable ASCII as \u00XX.
std::string JsonString(const std::string& text);

// JSON of a value: nil and null as null, data as {"data_bytes":N}.
std::string ToJson(const values::AgLuaTE* value);

// tetherctl's JSON vocabulary: every line is one object with a "type", and
// a thing has one key name in every output, whatever the service's payload
// calls it ("file_name" and "szFileName" are "file_path", "isoSpeed" is
// "iso_speed" ...). Keys the vocabulary does not rename pass as they are.
std::string OutputKey(const std::string& payloadKey);

class JsonLine {
 public:
  explicit JsonLine(const std::string& type);
  JsonLine& Text(const char* key, const std::string& value);
  JsonLine& Number(const char* key, double value);
  // Every entry of a table payload, its keys through OutputKey.
  JsonLine& Fields(const values::AgLuaTE* table);
  std::string str() const { return text_ + "}"; }

 private:
  std::string text_;
};

// One readable line for a notification or reply, e.g.
// "cameraSettingsChanged: ISO 100, 1/125 s, f/5.6, AWB".
std::string MessageLine(const std::string& messageType, const values::AgLuaTE* data);

// The string at key in a table, or fallback.
std::string StringField(const values::AgLuaTE* table, const char* key,
                        const std::string& fallback = "");
// The number at key in a table, or fallback.
double NumberField(const values::AgLuaTE* table, const char* key, double fallback = 0);

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VALUE_TEXT_H_
