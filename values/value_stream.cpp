// The byte encoding of message values and of whole messages: little-endian
// 32-bit ids, tags, lengths and counts, little-endian doubles. The reader trusts nothing it is
// given: a value that is cut short, malformed or nested too deeply is no value.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <utility>

#include "base/byte_order.h"
#include "values/ag_lua_te.h"

namespace values {

namespace {

// Bodies of unknown length are read in pieces of this size, so a length
// field larger than the input cannot cause a large allocation up front.
constexpr int64_t kReadChunk = int64_t{64} * 1024;

// Strings up to this length are written with a single stream write.
constexpr size_t kSmallString = 240;

void PutInt32(char* out, int32_t value) { base::EncodeFixed32(out, static_cast<uint32_t>(value)); }

void PutDouble(char* out, double value) {
  uint64_t u;
  std::memcpy(&u, &value, sizeof u);
  base::EncodeFixed64(out, u);
}

int32_t GetInt32(const unsigned char* in) { return static_cast<int32_t>(base::DecodeFixed32(in)); }

// False, with the stream failed, when fewer than n bytes could be read.
bool ReadBytes(std::istream& stream, void* out, int64_t n) {
  if (n == 0) return !stream.fail();
  stream.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
  return !stream.fail() && stream.gcount() == n;
}

bool ReadInt32(std::istream& stream, int32_t* out) {
  unsigned char raw[4];
  if (!ReadBytes(stream, raw, sizeof raw)) return false;
  *out = GetInt32(raw);
  return true;
}

// Bytes left in the stream's block, or -1 when the stream cannot tell.
int64_t KnownRemaining(std::istream& stream) {
  const auto* block = dynamic_cast<const bytestreambuf*>(stream.rdbuf());
  return block != nullptr ? block->remaining() : -1;
}

void Fail(std::istream& stream) { stream.setstate(std::ios_base::failbit); }

// Reads exactly n bytes into out. The allocation never runs ahead of the
// bytes actually present.
bool ReadBody(std::istream& stream, int64_t n, std::string* out) {
  out->clear();
  const int64_t left = KnownRemaining(stream);
  if (left >= 0) {
    if (n > left) {
      Fail(stream);
      return false;
    }
    out->resize(static_cast<size_t>(n));
    return ReadBytes(stream, out->data(), n);
  }
  int64_t done = 0;
  while (done < n) {
    const int64_t step = std::min(kReadChunk, n - done);
    out->resize(static_cast<size_t>(done + step));
    if (!ReadBytes(stream, out->data() + done, step)) return false;
    done += step;
  }
  return true;
}

}  // namespace

// --- Writing ---------------------------------------------------------------

void AgLuaTENil::writeToStream(std::ostream& stream) const {
  char raw[4];
  PutInt32(raw, kAgLuaTENilType);
  stream.write(raw, sizeof raw);
}

void AgLuaTENumber::writeToStream(std::ostream& stream) const {
  char raw[12];
  PutInt32(raw, kAgLuaTENumberType);
  PutDouble(raw + 4, value_);
  stream.write(raw, sizeof raw);
}

void AgLuaTEString::writeToStream(std::ostream& stream) const {
  // The text goes out up to its first NUL; the length counts one NUL more.
  size_t n = text_.find('\0');
  if (n == std::string::npos) n = text_.size();
  n = std::min<size_t>(n, std::numeric_limits<int32_t>::max() - 1);
  if (n <= kSmallString) {
    char raw[8 + kSmallString + 1];
    PutInt32(raw, kAgLuaTEStringType);
    PutInt32(raw + 4, static_cast<int32_t>(n + 1));
    std::memcpy(raw + 8, text_.data(), n);
    raw[8 + n] = '\0';
    stream.write(raw, static_cast<std::streamsize>(8 + n + 1));
    return;
  }
  char head[8];
  PutInt32(head, kAgLuaTEStringType);
  PutInt32(head + 4, static_cast<int32_t>(n + 1));
  stream.write(head, sizeof head);
  stream.write(text_.data(), static_cast<std::streamsize>(n));
  stream.put('\0');
}

void AgLuaTEData::writeToStream(std::ostream& stream) const {
  char head[8];
  PutInt32(head, kAgLuaTEDataType);
  PutInt32(head + 4, length_);
  stream.write(head, sizeof head);
  if (length_ > 0) stream.write(reinterpret_cast<const char*>(bytes_), length_);
}

void AgLuaTETable::writeToStream(std::ostream& stream) const {
  char head[8];
  PutInt32(head, kAgLuaTETableType);
  PutInt32(head + 4, static_cast<int32_t>(
                         std::min<size_t>(entries_.size(), std::numeric_limits<int32_t>::max())));
  stream.write(head, sizeof head);
  for (const auto& entry : entries_) {
    entry.first->writeToStream(stream);
    entry.second->writeToStream(stream);
  }
}

// --- Reading ---------------------------------------------------------------

AgLuaTENumber::AgLuaTENumber(std::istream& stream) : AgLuaTE(kAgLuaTENumberType), value_(0.0) {
  unsigned char raw[8];
  if (!ReadBytes(stream, raw, sizeof raw)) return;
  uint64_t u = base::DecodeFixed64(raw);
  std::memcpy(&value_, &u, sizeof value_);
}

AgLuaTEString::AgLuaTEString(std::istream& stream) : AgLuaTE(kAgLuaTEStringType) {
  int32_t length;
  if (!ReadInt32(stream, &length) || length <= 0) return;
  if (!ReadBody(stream, length, &text_)) {
    text_.clear();
    return;
  }
  const size_t nul = text_.find('\0');
  if (nul != std::string::npos) text_.resize(nul);
}

AgLuaTEData::AgLuaTEData(std::istream& stream) : AgLuaTE(kAgLuaTEDataType) {
  int32_t length;
  if (!ReadInt32(stream, &length)) return;
  if (length < 0) {
    Fail(stream);
    return;
  }
  const size_t blockSize = length > 0 ? static_cast<size_t>(length) : 1;
  const int64_t left = KnownRemaining(stream);
  if (left >= 0) {
    // Straight into the value's own block once the bytes are known to exist.
    if (length > left) {
      Fail(stream);
      return;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(blockSize));
    if (block == nullptr) {
      Fail(stream);
      return;
    }
    if (!ReadBytes(stream, block, length)) {
      std::free(block);
      return;
    }
    bytes_ = block;
    length_ = length;
    return;
  }
  std::string body;
  if (!ReadBody(stream, length, &body)) return;
  auto* block = static_cast<uint8_t*>(std::malloc(blockSize));
  if (block == nullptr) {
    Fail(stream);
    return;
  }
  std::copy(body.begin(), body.end(), block);
  bytes_ = block;
  length_ = length;
}

AgLuaTETable::AgLuaTETable(std::istream& stream) : AgLuaTETable(stream, 0) {}

AgLuaTETable::AgLuaTETable(std::istream& stream, int depth) : AgLuaTE(kAgLuaTETableType) {
  try {
    int32_t count;
    if (!ReadInt32(stream, &count)) return;
    // No reservation from the count: it is the peer's claim, and each entry
    // is only made once its bytes have been read. The costliest entry, an
    // empty table key with a nil element, is 12 bytes that hold about 180 in
    // memory, so a message never holds more than about 15 times its size.
    for (int32_t i = 0; i < count; ++i) {
      std::unique_ptr<AgLuaTE> key(createFromStream(stream, depth + 1));
      std::unique_ptr<AgLuaTE> element;
      if (key) element.reset(createFromStream(stream, depth + 1));
      if (!element) {
        // A table cannot hold a missing key or element: the whole table is
        // no value.
        Fail(stream);
        DestroyEntries();
        return;
      }
      // Writers send keys in ascending order, so try the end first.
      auto hint = entries_.end();
      if (!entries_.empty() && !(*std::prev(hint)->first < *key)) {
        hint = entries_.lower_bound(key.get());
        if (hint != entries_.end() && !(*key < *hint->first)) {
          // A repeated key: the first key stays, the later element wins.
          delete hint->second;
          hint->second = element.release();
          continue;
        }
      }
      entries_.emplace_hint(hint, key.get(), element.get());
      // The table owns both now.
      static_cast<void>(key.release());
      static_cast<void>(element.release());
    }
  } catch (...) {
    DestroyEntries();
    throw;
  }
}

AgLuaTE* AgLuaTE::createFromStream(std::istream& stream) {
  try {
    return createFromStream(stream, 0);
  } catch (...) {
    // Out of memory, or a stream that throws on failure: no value.
    return nullptr;
  }
}

AgLuaTE* AgLuaTE::createFromStream(std::istream& stream, int depth) {
  int32_t tag;
  if (!ReadInt32(stream, &tag)) return nullptr;
  std::unique_ptr<AgLuaTE> value;
  switch (tag) {
    case kAgLuaTENilType:
      return new AgLuaTENil();
    case kAgLuaTENumberType:
      value = std::make_unique<AgLuaTENumber>(stream);
      break;
    case kAgLuaTEStringType:
      value = std::make_unique<AgLuaTEString>(stream);
      break;
    case kAgLuaTEDataType:
      value = std::make_unique<AgLuaTEData>(stream);
      break;
    case kAgLuaTETableType:
      if (depth >= kMaxTableDepth) {
        Fail(stream);
        return nullptr;
      }
      value.reset(new AgLuaTETable(stream, depth));
      break;
    default:
      return nullptr;
  }
  if (stream.fail()) return nullptr;
  return value.release();
}

// --- Messages --------------------------------------------------------------

bool EncodeMessage(int32_t messageId, const AgLuaTE& messageType, const AgLuaTE* messageData,
                   std::string* out) {
  try {
    std::ostringstream stream(std::ios::binary);
    char id[4];
    PutInt32(id, messageId);
    stream.write(id, sizeof id);
    messageType.writeToStream(stream);
    if (messageData != nullptr) {
      messageData->writeToStream(stream);
    } else {
      AgLuaTENil().writeToStream(stream);
    }
    // The stream swallows an allocation failure of its buffer and goes bad.
    if (!stream) return false;
    *out = std::move(stream).str();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DecodeMessage(const char* bytes, int64_t size, int32_t* messageId,
                   std::unique_ptr<AgLuaTE>* messageType, std::unique_ptr<AgLuaTE>* messageData) {
  if (size < 4) return false;
  *messageId = GetInt32(reinterpret_cast<const unsigned char*>(bytes));
  bytestreambuf buffer(bytes + 4, size - 4);
  std::istream stream(&buffer);
  messageType->reset(AgLuaTE::createFromStream(stream));
  messageData->reset(AgLuaTE::createFromStream(stream));
  return *messageType != nullptr && *messageData != nullptr;
}

// --- bytestreambuf ---------------------------------------------------------

bytestreambuf::bytestreambuf(const char* buffer, int64_t bufferSize)
    : buffer_(buffer), bufferSize_(bufferSize > 0 ? bufferSize : 0) {}

bytestreambuf::~bytestreambuf() = default;

std::streambuf* bytestreambuf::setbuf(char* buffer, std::streamsize bufferSize) {
  buffer_ = buffer;
  bufferSize_ = bufferSize > 0 ? bufferSize : 0;
  position_ = 0;
  return this;
}

std::streamsize bytestreambuf::xsgetn(char* s, std::streamsize n) {
  if (n <= 0) return 0;
  const int64_t count = std::min<int64_t>(n, remaining());
  if (count <= 0) return 0;
  std::memcpy(s, buffer_ + position_, static_cast<size_t>(count));
  position_ += count;
  return count;
}

bytestreambuf::pos_type bytestreambuf::seekoff(off_type off, std::ios_base::seekdir way,
                                               std::ios_base::openmode) {
  int64_t base;
  if (way == std::ios_base::beg) {
    base = 0;
  } else if (way == std::ios_base::cur) {
    base = position_;
  } else if (way == std::ios_base::end) {
    base = bufferSize_;
  } else {
    return {off_type(-1)};
  }
  // Clamped to the block without overflowing on extreme offsets.
  int64_t target;
  if (off > 0 && off > bufferSize_ - base) {
    target = bufferSize_;
  } else if (off < 0 && off < -base) {
    target = 0;
  } else {
    target = base + off;
  }
  position_ = target;
  return {off_type(target)};
}

bytestreambuf::pos_type bytestreambuf::seekpos(pos_type sp, std::ios_base::openmode which) {
  return seekoff(off_type(sp), std::ios_base::beg, which);
}

}  // namespace values
