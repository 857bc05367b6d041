// The value kinds: construction, key order, copying and table operations.
// The byte encoding lives in value_stream.cpp.
#include "values/ag_lua_te.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

namespace values {

namespace {

// Keys need a strict weak order over every number, so NaN, which compares
// false against everything, gets one place of its own: after every other
// number, with all NaNs one key. 0.0 and -0.0 stay one key.
bool NumberLess(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

// --- AgLuaTE ---------------------------------------------------------------

bool AgLuaTE::operator<(const AgLuaTE&) const { return false; }
AgLuaTE::~AgLuaTE() = default;
void AgLuaTE::writeToStream(std::ostream&) const {}
AgLuaTE::operator std::string() const { return {}; }
AgLuaTE::operator double() const { return 0.0; }

// --- AgLuaTENil ------------------------------------------------------------

AgLuaTENil::AgLuaTENil() : AgLuaTE(kAgLuaTENilType) {}
AgLuaTENil::AgLuaTENil(std::istream&) : AgLuaTE(kAgLuaTENilType) {}
AgLuaTENil::~AgLuaTENil() = default;

bool AgLuaTENil::operator<(const AgLuaTE& rhs) const { return getType() < rhs.getType(); }

AgLuaTE* AgLuaTENil::copy() const { return new AgLuaTENil(); }

// --- AgLuaTENumber ---------------------------------------------------------

AgLuaTENumber::AgLuaTENumber(double inValue) : AgLuaTE(kAgLuaTENumberType), value_(inValue) {}
AgLuaTENumber::~AgLuaTENumber() = default;

bool AgLuaTENumber::operator<(const AgLuaTE& rhs) const {
  if (getType() != rhs.getType()) return getType() < rhs.getType();
  return NumberLess(value_, static_cast<const AgLuaTENumber&>(rhs).value_);
}

AgLuaTENumber::operator double() const { return value_; }
AgLuaTE* AgLuaTENumber::copy() const { return new AgLuaTENumber(value_); }

// --- AgLuaTEString ---------------------------------------------------------

AgLuaTEString::AgLuaTEString(std::string inString)
    : AgLuaTE(kAgLuaTEStringType), text_(std::move(inString)) {}
AgLuaTEString::AgLuaTEString(const char* inString)
    : AgLuaTE(kAgLuaTEStringType), text_(inString ? inString : "") {}
AgLuaTEString::~AgLuaTEString() = default;

bool AgLuaTEString::operator<(const AgLuaTE& rhs) const {
  if (getType() != rhs.getType()) return getType() < rhs.getType();
  const std::string& other = static_cast<const AgLuaTEString&>(rhs).text_;
  // memcmp compares bytes as unsigned, whatever the signedness of char.
  const size_t common = text_.size() < other.size() ? text_.size() : other.size();
  const int c = std::memcmp(text_.data(), other.data(), common);
  if (c != 0) return c < 0;
  return text_.size() < other.size();
}

AgLuaTEString::operator std::string() const { return text_; }
AgLuaTE* AgLuaTEString::copy() const { return new AgLuaTEString(text_); }

// --- AgLuaTEData -----------------------------------------------------------

AgLuaTEData::AgLuaTEData(const void* dataPtr, int32_t length) : AgLuaTE(kAgLuaTEDataType) {
  const int32_t n = length > 0 ? length : 0;
  // Never a zero-byte block: the block's address is the value's identity as
  // a key, and two distinct values must not share it.
  bytes_ = static_cast<uint8_t*>(std::malloc(n > 0 ? static_cast<size_t>(n) : 1));
  if (bytes_ == nullptr) throw -1;
  if (n > 0) std::memcpy(bytes_, dataPtr, static_cast<size_t>(n));
  length_ = n;
}

AgLuaTEData::~AgLuaTEData() { std::free(bytes_); }

bool AgLuaTEData::operator<(const AgLuaTE& rhs) const {
  if (getType() != rhs.getType()) return getType() < rhs.getType();
  return std::less<>()(bytes_, static_cast<const AgLuaTEData&>(rhs).bytes_);
}

AgLuaTE* AgLuaTEData::copy() const { return new AgLuaTEData(bytes_, length_); }

// --- AgLuaTETable ----------------------------------------------------------

AgLuaTETable::AgLuaTETable() : AgLuaTE(kAgLuaTETableType) {}
AgLuaTETable::~AgLuaTETable() { DestroyEntries(); }

void AgLuaTETable::DestroyEntries() noexcept {
  for (auto& entry : entries_) {
    delete entry.first;
    delete entry.second;
  }
  entries_.clear();
}

bool AgLuaTETable::operator<(const AgLuaTE& rhs) const {
  if (getType() != rhs.getType()) return getType() < rhs.getType();
  return std::less<>()(this, &rhs);
}

AgLuaTE* AgLuaTETable::copy() const {
  auto table = std::make_unique<AgLuaTETable>();
  for (const auto& entry : entries_) {
    if (entry.first == nullptr || entry.second == nullptr) continue;
    std::unique_ptr<AgLuaTE> key(entry.first->copy());
    std::unique_ptr<AgLuaTE> element(entry.second->copy());
    // Source keys are in order, so the end is almost always the right place.
    auto it = table->entries_.emplace_hint(table->entries_.end(), key.get(), element.get());
    if (it->first == key.get()) {
      // The table owns both now.
      static_cast<void>(key.release());
      static_cast<void>(element.release());
    }
  }
  return table.release();
}

void AgLuaTETable::Set(AgLuaTE* key, AgLuaTE* value) {
  std::unique_ptr<AgLuaTE> ownedKey(key);
  std::unique_ptr<AgLuaTE> ownedValue(value);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Reuse the node: replacing an entry then cannot fail for lack of memory.
    auto node = entries_.extract(it);
    if (node.key() != key) delete node.key();
    if (node.mapped() != value) delete node.mapped();
    node.key() = ownedKey.release();
    node.mapped() = ownedValue.release();
    entries_.insert(std::move(node));
    return;
  }
  entries_.emplace(key, value);
  // The table owns both now.
  static_cast<void>(ownedKey.release());
  static_cast<void>(ownedValue.release());
}

void AgLuaTETable::Set(const char* key, AgLuaTE* value) {
  std::unique_ptr<AgLuaTE> ownedValue(value);
  AgLuaTE* stringKey = new AgLuaTEString(key);
  Set(stringKey, ownedValue.release());
}

AgLuaTE* AgLuaTETable::elementForKey(const AgLuaTE* key) const {
  if (key == nullptr) return nullptr;
  auto it = entries_.find(const_cast<AgLuaTE*>(key));
  return it == entries_.end() ? nullptr : it->second;
}

AgLuaTE* AgLuaTETable::elementForKey(const std::string& key) const {
  const AgLuaTEString probe(key);
  return elementForKey(&probe);
}

AgLuaTE* AgLuaTETable::elementForKey(const char* key) const {
  if (key == nullptr) return nullptr;
  const AgLuaTEString probe(key);
  return elementForKey(&probe);
}

AgLuaTE* AgLuaTETable::elementForKey(int32_t key) const {
  const AgLuaTENumber probe(static_cast<double>(key));
  return elementForKey(&probe);
}

}  // namespace values
