/*
 * Turns values received from the service into text, either JSON for programs or a short line for a
 * person. ToJson walks a value recursively and leaves numbers to NumberText and strings to
 * JsonString, which JsonLine uses too, so both kinds of JSON output escape and format alike.
 * MessageLine picks out known fields through StringField and NumberField, which put a fallback
 * where a field is missing, and prints messages it has no wording for as JSON.
 */
#include "tools/tetherctl/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tetherctl {

namespace {

// JSON keys must be strings, so a number key 1 becomes "1"; a key of another type is shown by its
// JSON text.
std::string KeyText(const values::AgLuaTE* key) {
  if (key->getType() == values::kAgLuaTEStringType)
    return static_cast<const values::AgLuaTEString*>(key)->getString();
  if (key->getType() == values::kAgLuaTENumberType)
    return NumberText(static_cast<const values::AgLuaTENumber*>(key)->value());
  return ToJson(key);
}

// Gives null for a null value or one that is no table, so callers can pass a message's payload
// without checking it first.
const values::AgLuaTE* Field(const values::AgLuaTE* table, const char* key) {
  if (table == nullptr || table->getType() != values::kAgLuaTETableType) return nullptr;
  return static_cast<const values::AgLuaTETable*>(table)->elementForKey(key);
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because a byte such as 0xE9 in a signed char would be negative and print as ffffffe9
  // instead of 00e9.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // The service's text is 8-bit, not necessarily UTF-8: keep every
          // byte recoverable and the line valid JSON.
          char escape[8];
          // The escape is six characters and a terminator, which fits the eight bytes.
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string NumberText(double value) {
  // The limit is 2^53: below it a double holds every integer exactly and the cast to int64_t
  // cannot overflow. So 3.0 gives "3", while 5.6 and larger values go on to to_chars. The finite
  // test comes first because casting infinity or NaN would be undefined.
  if (std::isfinite(value) && std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    return std::to_string(static_cast<int64_t>(value));
  }
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char text[64];
  // to_chars ignores the locale, so the decimal sign stays a point. It writes no terminator, hence
  // the string is built from the two pointers.
  auto result = std::to_chars(text, text + sizeof text, value);
  return {text, result.ptr};
}

std::string ToJson(const values::AgLuaTE* value) {
  if (value == nullptr) return "null";
  switch (value->getType()) {
    case values::kAgLuaTENumberType:
      return NumberText(static_cast<const values::AgLuaTENumber*>(value)->value());
    case values::kAgLuaTEStringType:
      return JsonString(static_cast<const values::AgLuaTEString*>(value)->getString());
    case values::kAgLuaTEDataType:
      return "{\"data_bytes\":" +
             std::to_string(static_cast<const values::AgLuaTEData*>(value)->length()) + "}";
    case values::kAgLuaTETableType: {
      std::string out = "{";
      for (const auto& [key, element] :
           static_cast<const values::AgLuaTETable*>(value)->entries()) {
        // A length of 1 means just the opening brace is there, so the first entry gets no comma.
        if (out.size() > 1) out += ",";
        out += JsonString(KeyText(key)) + ":" + ToJson(element);
      }
      return out + "}";
    }
    default:
      return "null";
  }
}

std::string OutputKey(const std::string& payloadKey) {
  static const std::pair<const char*, const char*> kRenamed[] = {
      {"file_name", "file_path"},
      {"szFileName", "file_path"},
      {"size", "file_size"},
      {"camera_name", "name"},
      {"serialNumber", "serial_number"},
      {"isoSpeed", "iso_speed"},
      {"whiteBalance", "white_balance"},
  };
  // Compares whole names, case included; the first match wins.
  for (const auto& [from, to] : kRenamed) {
    if (payloadKey == from) return to;
  }
  return payloadKey;
}

// text_ is kept as an object without its closing brace, which str() adds to a copy. As "type" is
// already in it, each later field can start with a comma.
JsonLine::JsonLine(const std::string& type) : text_("{\"type\":" + JsonString(type)) {}

JsonLine& JsonLine::Text(const char* key, const std::string& value) {
  text_ += "," + JsonString(key) + ":" + JsonString(value);
  return *this;
}

JsonLine& JsonLine::Number(const char* key, double value) {
  text_ += "," + JsonString(key) + ":" + NumberText(value);
  return *this;
}

// Anything but a table adds nothing, so a message without a payload can go through the same chain
// of calls.
JsonLine& JsonLine::Fields(const values::AgLuaTE* table) {
  if (table == nullptr || table->getType() != values::kAgLuaTETableType) return *this;
  for (const auto& [key, element] : static_cast<const values::AgLuaTETable*>(table)->entries()) {
    // Renaming reaches the top level alone: a table nested in element goes through ToJson, which
    // keeps its keys.
    text_ += "," + JsonString(OutputKey(KeyText(key))) + ":" + ToJson(element);
  }
  return *this;
}

// A value of another type counts as missing: a number stored at key gives the fallback and is not
// converted.
std::string StringField(const values::AgLuaTE* table, const char* key,
                        const std::string& fallback) {
  const values::AgLuaTE* field = Field(table, key);
  if (field == nullptr || field->getType() != values::kAgLuaTEStringType) return fallback;
  return static_cast<const values::AgLuaTEString*>(field)->getString();
}

double NumberField(const values::AgLuaTE* table, const char* key, double fallback) {
  const values::AgLuaTE* field = Field(table, key);
  if (field == nullptr || field->getType() != values::kAgLuaTENumberType) return fallback;
  return static_cast<const values::AgLuaTENumber*>(field)->value();
}

std::string MessageLine(const std::string& messageType, const values::AgLuaTE* data) {
  // The isoSpeed test catches replies that carry settings under another type, such as "ok", so
  // they read like the notification.
  if (messageType == "cameraSettingsChanged" || Field(data, "isoSpeed") != nullptr) {
    std::string shutter = StringField(data, "shutter", "?");
    // "1/125" becomes "1/125 s", but "Bulb" is no duration and takes no unit.
    if (shutter != "Bulb") shutter += " s";
    std::string whiteBalance = StringField(data, "whiteBalance");
    std::string line = "ISO " + NumberText(NumberField(data, "isoSpeed")) + ", " + shutter +
                       ", f/" + NumberText(NumberField(data, "aperture")) + ", white balance " +
                       (whiteBalance.empty() ? "(none)" : whiteBalance);
    return messageType == "ok" ? line : messageType + ": " + line;
  }
  if (messageType == "objectWasAdded") {
    // Missing numbers read as 0, so a payload without has_sidecar gets no "(RAW+JPEG)".
    return "objectWasAdded: capture " + NumberText(NumberField(data, "capture_id")) + ", " +
           NumberText(NumberField(data, "file_size")) + " bytes" +
           (NumberField(data, "has_sidecar") != 0 ? " (RAW+JPEG)" : "") + ", to " +
           StringField(data, "file_name");
  }
  if (messageType == "fileDownloadComplete") {
    return "fileDownloadComplete: capture " + NumberText(NumberField(data, "capture_id")) +
           " saved as " + StringField(data, "file_path");
  }
  if (messageType == "deviceAdded" || messageType == "deviceRemoved") {
    return messageType + ": " + StringField(data, "device_id");
  }
  // Also covers messages with no payload, where null data prints as "null".
  return messageType + ": " + ToJson(data);
}

}  // namespace tetherctl
