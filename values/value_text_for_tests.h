// Canonical text of a value tree, for tests that compare whole messages:
// integers plain, other numbers shortest round-trip, strings quoted, tables
// {key=value,...} in the table's own key order.
#ifndef TETHER_KELVOR_VALUES_VALUE_TEXT_FOR_TESTS_H_
#define TETHER_KELVOR_VALUES_VALUE_TEXT_FOR_TESTS_H_

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "values/ag_lua_te.h"

namespace values {

inline std::string ValueText(const AgLuaTE* value) {
  if (value == nullptr) return "null";
  switch (value->getType()) {
    case kAgLuaTENilType:
      return "nil";
    case kAgLuaTENumberType: {
      double number = static_cast<const AgLuaTENumber*>(value)->value();
      // The range check comes first: converting NaN or a double beyond
      // int64_t is undefined.
      if (std::fabs(number) < 9.0e18 && number == std::trunc(number)) {
        return std::to_string(static_cast<int64_t>(number));
      }
      char text[64];
      auto result = std::to_chars(text, text + sizeof text, number);
      return std::string(text, result.ptr);
    }
    case kAgLuaTEStringType:
      return "\"" + static_cast<const AgLuaTEString*>(value)->getString() + "\"";
    case kAgLuaTEDataType:
      return "data";
    case kAgLuaTETableType: {
      std::string text = "{";
      for (const auto& [key, element] : static_cast<const AgLuaTETable*>(value)->entries()) {
        if (text.size() > 1) text += ",";
        text += ValueText(key) + "=" + ValueText(element);
      }
      return text + "}";
    }
  }
  return "?";
}

}  // namespace values

#endif  // TETHER_KELVOR_VALUES_VALUE_TEXT_FOR_TESTS_H_
