// The library's own message values, and the encoding of a message through
// the service's value classes, which stay inside the library.
#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "tether_kelvor/client.h"
#include "values/ag_lua_te.h"

namespace tether_kelvor {

// The content behind a Value. A nil normally has no Impl at all, so a null impl_ reads as nil. The
// address of an Impl also serves as the identity of a data or table key.
struct Value::Impl {
  Kind kind = Kind::kNil;
  double number = 0;
  std::string bytes;
  std::vector<std::pair<Value, Value>> entries;  // kept in key order
};

namespace {

// Lets bytes() return a reference even when the value holds no string or data.
const std::string kNoBytes;
const Value kNil;

// The protocol's key order: by kind, numbers by value, strings byte-wise,
// data and tables by identity.
bool KeyLess(const Value& a, const Value& b, const void* aId, const void* bId) {
  if (a.kind() != b.kind()) return a.kind() < b.kind();
  switch (a.kind()) {
    case Value::Kind::kNil:
      return false;
    case Value::Kind::kNumber:
      return a.number() < b.number();
    case Value::Kind::kString:
      return a.bytes() < b.bytes();
    default:
      // Here the ids are Impl addresses, so two data keys with equal bytes are still different
      // keys. std::less is used because it orders unrelated pointers consistently, which the
      // built-in < does not promise.
      return std::less<>()(aId, bId);
  }
}

}  // namespace

Value::Value() = default;
Value::Value(double number) : impl_(new Impl) {
  impl_->kind = Kind::kNumber;
  impl_->number = number;
}
Value::Value(const char* text) : Value(std::string(text != nullptr ? text : "")) {}
// Without a NUL, find gives npos and substr keeps the whole text; the five characters a, b, NUL,
// c, d become "ab". Data() keeps its NULs.
Value::Value(const std::string& text) : impl_(new Impl) {
  impl_->kind = Kind::kString;
  // The protocol's strings end at their first NUL.
  impl_->bytes = text.substr(0, text.find('\0'));
}

Value Value::Data(const void* bytes, size_t size) {
  Value value;
  value.impl_ = std::make_unique<Impl>();
  value.impl_->kind = Kind::kData;
  value.impl_->bytes.assign(static_cast<const char*>(bytes), size);
  return value;
}

Value Value::Table() {
  Value value;
  value.impl_ = std::make_unique<Impl>();
  value.impl_->kind = Kind::kTable;
  return value;
}

// A deep copy: copying the entries copies each key and element in turn, down through nested
// tables.
Value::Value(const Value& other) : impl_(other.impl_ ? new Impl(*other.impl_) : nullptr) {
  // Copied data and table keys have identities of their own.
  if (impl_ && !impl_->entries.empty()) {
    // The copied keys sit at new addresses, so the order taken over from the other table may no
    // longer hold for data and table keys. Unsorted entries would make the binary searches in Find
    // and Set miss keys.
    std::sort(impl_->entries.begin(), impl_->entries.end(), [](const auto& x, const auto& y) {
      return KeyLess(x.first, y.first, x.first.impl_.get(), y.first.impl_.get());
    });
  }
}
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) {
  // The copy is complete before the old content is released, so other may be an element inside
  // this very value, and a failed allocation leaves this value as it was.
  if (this != &other) *this = Value(other);
  return *this;
}
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

// A moved-from Value has a null impl_ and therefore reads as nil.
Value::Kind Value::kind() const { return impl_ ? impl_->kind : Kind::kNil; }
double Value::number() const { return kind() == Kind::kNumber ? impl_->number : 0; }
const std::string& Value::bytes() const {
  return kind() == Kind::kString || kind() == Kind::kData ? impl_->bytes : kNoBytes;
}
size_t Value::size() const { return kind() == Kind::kTable ? impl_->entries.size() : 0; }
// KeyAt and ElementAt check nothing: the value must be a table and index below size().
const Value& Value::KeyAt(size_t index) const { return impl_->entries[index].first; }
const Value& Value::ElementAt(size_t index) const { return impl_->entries[index].second; }

// lower_bound finds the first entry not below key, and it is a match only if key is not below it
// either. A data or table key matches only through the stored key itself, such as the reference
// from KeyAt, not through an equal copy. The pointer returned lasts only until the table is
// changed or destroyed.
const Value* Value::Find(const Value& key) const {
  if (kind() != Kind::kTable) return nullptr;
  auto& entries = impl_->entries;
  const void* keyId = key.impl_.get();
  auto it =
      std::lower_bound(entries.begin(), entries.end(), key, [keyId](const auto& e, const Value& k) {
        return KeyLess(e.first, k, e.first.impl_.get(), keyId);
      });
  if (it == entries.end() || KeyLess(key, it->first, keyId, it->first.impl_.get())) return nullptr;
  return &it->second;
}

Value& Value::Set(const Value& key, const Value& element) {
  // Any other kind is replaced by an empty table, and its former content is lost.
  if (kind() != Kind::kTable) *this = Table();
  // The key is copied before the search, because the copy's address is what will be stored and
  // must decide the position. Moving it into the entry later keeps that address. A data or table
  // key therefore gets a new identity on each call, and setting it twice makes two entries,
  // whereas a number or string key replaces its element.
  Value ownKey(key);
  auto& entries = impl_->entries;
  const void* keyId = ownKey.impl_.get();
  auto it = std::lower_bound(entries.begin(), entries.end(), ownKey,
                             [keyId](const auto& e, const Value& k) {
                               return KeyLess(e.first, k, e.first.impl_.get(), keyId);
                             });
  if (it != entries.end() && !KeyLess(ownKey, it->first, keyId, it->first.impl_.get())) {
    it->second = element;
  } else {
    entries.insert(it, {std::move(ownKey), element});
  }
  return *this;
}

const Value* Message::Field(const char* key) const { return data.Find(Value(key)); }

// A field of another kind counts as absent: a number is not turned into text, and the fallback is
// returned.
std::string Message::Text(const char* key, const std::string& fallback) const {
  const Value* value = Field(key);
  if (value == nullptr || value->kind() != Value::Kind::kString) return fallback;
  return value->bytes();
}

double Message::Number(const char* key, double fallback) const {
  const Value* value = Field(key);
  if (value == nullptr || value->kind() != Value::Kind::kNumber) return fallback;
  return value->number();
}

namespace {

// A data block of the value classes has a signed 32-bit length.
constexpr size_t kMaxDataBytes = 0x7FFFFFFF;

// Builds the service's form of value recursively. A null result means that a data block somewhere
// inside is too long; a nil gives an object, not null.
std::unique_ptr<values::AgLuaTE> ToAgLuaTE(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNumber:
      return std::make_unique<values::AgLuaTENumber>(value.number());
    case Value::Kind::kString:
      return std::make_unique<values::AgLuaTEString>(value.bytes());
    case Value::Kind::kData:
      // Above this limit the cast to int32_t below could not hold the length.
      if (value.bytes().size() > kMaxDataBytes) return nullptr;
      return std::make_unique<values::AgLuaTEData>(value.bytes().data(),
                                                   static_cast<int32_t>(value.bytes().size()));
    case Value::Kind::kTable: {
      auto table = std::make_unique<values::AgLuaTETable>();
      for (size_t i = 0; i < value.size(); ++i) {
        std::unique_ptr<values::AgLuaTE> key = ToAgLuaTE(value.KeyAt(i));
        std::unique_ptr<values::AgLuaTE> element = ToAgLuaTE(value.ElementAt(i));
        if (!key || !element) return nullptr;
        // release() ends the two unique_ptrs' ownership, so nothing in this function frees the key
        // and element afterwards.
        table->Set(key.release(), element.release());
      }
      return table;
    }
    case Value::Kind::kNil:
      break;
  }
  return std::make_unique<values::AgLuaTENil>();
}

// The reverse of ToAgLuaTE; a type without a case here becomes nil.
Value FromAgLuaTE(const values::AgLuaTE& value) {
  switch (value.getType()) {
    case values::kAgLuaTENumberType:
      return {static_cast<const values::AgLuaTENumber&>(value).value()};
    case values::kAgLuaTEStringType:
      return {static_cast<const values::AgLuaTEString&>(value).getString()};
    case values::kAgLuaTEDataType: {
      const auto& data = static_cast<const values::AgLuaTEData&>(value);
      return Value::Data(data.bytes(), static_cast<size_t>(data.length()));
    }
    case values::kAgLuaTETableType: {
      Value table = Value::Table();
      for (const auto& [key, element] : static_cast<const values::AgLuaTETable&>(value).entries()) {
        // Going through Set puts the entries in this library's key order, whatever order they come
        // in.
        table.Set(FromAgLuaTE(*key), FromAgLuaTE(*element));
      }
      return table;
    }
    default:
      return {};
  }
}

}  // namespace

bool EncodeMessage(int32_t id, const std::string& type, const Value& data, std::string* bytes) {
  try {
    std::unique_ptr<values::AgLuaTE> encodedData = ToAgLuaTE(data);
    // Refuses the whole message if any part of data could not be converted, instead of sending it
    // with a gap.
    if (!encodedData) return false;
    values::AgLuaTEString typeValue(type);
    return values::EncodeMessage(id, typeValue, encodedData.get(), bytes);
  } catch (...) {  // bad_alloc, or the value classes' -1 for a data block
    return false;
  }
}

bool DecodeMessage(const char* bytes, size_t size, Message* message) {
  try {
    std::unique_ptr<values::AgLuaTE> type;
    std::unique_ptr<values::AgLuaTE> data;
    if (!values::DecodeMessage(bytes, static_cast<int64_t>(size), &message->id, &type, &data)) {
      return false;
    }
    // The cast below is valid only for a string. On a false return the message may already be
    // partly overwritten, so its fields count only after true.
    if (type->getType() != values::kAgLuaTEStringType) return false;
    message->type = static_cast<const values::AgLuaTEString&>(*type).getString();
    message->data = FromAgLuaTE(*data);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tether_kelvor
