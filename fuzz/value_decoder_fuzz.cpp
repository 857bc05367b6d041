// Decodes arbitrary bytes as a run of message values, the way the channel
// decodes a received message in place, and checks what decodes re-encodes
// to bytes that decode again to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "values/ag_lua_te.h"

namespace {

// Data and table keys are ordered by address, so only trees without them
// have one canonical encoding.
bool HasIdentityKeys(const values::AgLuaTE& value) {
  if (value.getType() != values::kAgLuaTETableType) return false;
  for (const auto& entry : static_cast<const values::AgLuaTETable&>(value).entries()) {
    const values::AgLuaTableElementType kind = entry.first->getType();
    if (kind == values::kAgLuaTEDataType || kind == values::kAgLuaTETableType) return true;
    if (HasIdentityKeys(*entry.second)) return true;
  }
  return false;
}

std::string Encode(const values::AgLuaTE& value) {
  std::ostringstream out;
  value.writeToStream(out);
  return out.str();
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  values::bytestreambuf buf(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
  std::istream stream(&buf);
  while (buf.remaining() > 0) {
    std::unique_ptr<values::AgLuaTE> value(values::AgLuaTE::createFromStream(stream));
    if (!value) break;
    const std::string encoded = Encode(*value);
    values::bytestreambuf again(encoded.data(), static_cast<int64_t>(encoded.size()));
    std::istream againStream(&again);
    std::unique_ptr<values::AgLuaTE> decoded(values::AgLuaTE::createFromStream(againStream));
    Check(decoded != nullptr && again.remaining() == 0);
    std::unique_ptr<values::AgLuaTE> copied(value->copy());
    if (!HasIdentityKeys(*value)) {
      Check(Encode(*decoded) == encoded);
      Check(Encode(*copied) == encoded);
    } else {
      Check(Encode(*decoded).size() == encoded.size());
    }
  }
  return 0;
}
