// The string value made from the window framework's UTF-16 text. Apart from
// the other kinds because it needs the platform's code page conversion, which
// the plug-in client library (built from the value sources) must not pull in.
#include "values/ag_lua_te.h"
#include "platform/text_conversion.h"

namespace values {

AgLuaTEString::AgLuaTEString(const char16_t* inString)
    : AgLuaTE(kAgLuaTEStringType), text_(platform::Utf16ToAnsi(inString)) {}

}  // namespace values
