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
std::string ToJson(const AgLuaTE* value);

// {"id":N,"type":"...","data":...}
std::string MessageJson(int32_t messageId, const std::string& messageType, const AgLuaTE* data);

// One readable line for a notification or reply, e.g.
// "cameraSettingsChanged: ISO 100, 1/125 s, f/5.6, AWB".
std::string MessageLine(const std::string& messageType, const AgLuaTE* data);

// The string at key in a table, or fallback.
std::string StringField(const AgLuaTE* table, const char* key, const std::string& fallback = "");
// The number at key in a table, or fallback.
double NumberField(const AgLuaTE* table, const char* key, double fallback = 0);

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VALUE_TEXT_H_
