// Message values: the typed values (nil, number, string, data, table) of
// which every message to and from the plug-in is made, and their byte
// encoding. A value tree belongs to one thread at a time; a table owns every
// key and element it holds.
//
// Encoding: a 32-bit little-endian tag (the kind code) followed by the body.
// Numbers are little-endian IEEE-754 doubles; strings carry their length
// including one NUL; data carries its byte count; tables their entry count,
// then each key followed by its element, in ascending key order.
#ifndef TETHER_KELVOR_VALUES_AG_LUA_TE_H_
#define TETHER_KELVOR_VALUES_AG_LUA_TE_H_

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace values {

typedef int32_t AgLuaTableElementType;

enum : AgLuaTableElementType {
  kAgLuaTENilType = 1,
  kAgLuaTENumberType = 2,
  kAgLuaTEStringType = 3,
  kAgLuaTEDataType = 4,
  kAgLuaTETableType = 5,
};

class AgLuaTE {
 public:
  // Strict weak order for table keys: kinds first (nil < number < string <
  // data < table), then the kind's own order.
  virtual bool operator<(const AgLuaTE& rhs) const;
  virtual ~AgLuaTE();
  virtual void writeToStream(std::ostream& stream) const;
  virtual operator std::string() const;
  virtual operator double() const;
  // Deep copy, owned by the caller.
  virtual AgLuaTE* copy() const = 0;

  AgLuaTableElementType getType() const { return type_; }

  // Reads one encoded value. Returns a new value owned by the caller, or null
  // for an unknown tag or for input that is cut short, malformed or nested
  // too deeply. Never reads past the end of the stream's data.
  static AgLuaTE* createFromStream(std::istream& stream);

  // Tables nested deeper than this are refused, so a hostile message cannot
  // exhaust the stack of the reading thread.
  static constexpr int kMaxTableDepth = 64;

  AgLuaTE(const AgLuaTE&) = delete;
  AgLuaTE& operator=(const AgLuaTE&) = delete;

 protected:
  explicit AgLuaTE(AgLuaTableElementType type) : type_(type) {}
  // depth: the number of tables already open around the value being read.
  static AgLuaTE* createFromStream(std::istream& stream, int depth);

 private:
  const AgLuaTableElementType type_;
};

class AgLuaTENil : public AgLuaTE {
 public:
  AgLuaTENil();
  explicit AgLuaTENil(std::istream& stream);
  bool operator<(const AgLuaTE& rhs) const override;
  ~AgLuaTENil() override;
  void writeToStream(std::ostream& stream) const override;
  AgLuaTE* copy() const override;
};

class AgLuaTENumber : public AgLuaTE {
 public:
  explicit AgLuaTENumber(double inValue);
  // Reads the 8-byte body. On a short read the value is 0 and the stream
  // has failed.
  explicit AgLuaTENumber(std::istream& stream);
  bool operator<(const AgLuaTE& rhs) const override;
  ~AgLuaTENumber() override;
  void writeToStream(std::ostream& stream) const override;
  operator double() const override;
  AgLuaTE* copy() const override;

  double value() const { return value_; }

 private:
  double value_;
};

class AgLuaTEString : public AgLuaTE {
 public:
  explicit AgLuaTEString(std::string inString);
  explicit AgLuaTEString(const char* inString);
  // UTF-16 text of the window framework, converted to the process's ANSI
  // code page without best-fit mapping.
  explicit AgLuaTEString(const char16_t* inString);
  explicit AgLuaTEString(std::istream& stream);
  bool operator<(const AgLuaTE& rhs) const override;
  ~AgLuaTEString() override;
  void writeToStream(std::ostream& stream) const override;
  operator std::string() const override;
  AgLuaTE* copy() const override;

  const std::string& getString() const { return text_; }

 private:
  std::string text_;
};

class AgLuaTEData : public AgLuaTE {
 public:
  // Copies length bytes (none when length is 0 or less). Throws the int -1
  // when the block cannot be allocated.
  AgLuaTEData(const void* dataPtr, int32_t length);
  explicit AgLuaTEData(std::istream& stream);
  bool operator<(const AgLuaTE& rhs) const override;
  ~AgLuaTEData() override;
  void writeToStream(std::ostream& stream) const override;
  AgLuaTE* copy() const override;

  const uint8_t* bytes() const { return bytes_; }
  int32_t length() const { return length_; }

 private:
  uint8_t* bytes_ = nullptr;  // C allocator, owned
  int32_t length_ = 0;
};

struct ltalte {
  bool operator()(const AgLuaTE* s1, const AgLuaTE* s2) const { return *s1 < *s2; }
};

class AgLuaTETable : public AgLuaTE {
 public:
  using Map = std::map<AgLuaTE*, AgLuaTE*, ltalte>;

  AgLuaTETable();
  explicit AgLuaTETable(std::istream& stream);
  bool operator<(const AgLuaTE& rhs) const override;
  ~AgLuaTETable() override;
  void writeToStream(std::ostream& stream) const override;
  AgLuaTE* copy() const override;

  // Takes ownership of key and value; an equal key's old pair is destroyed.
  // REQUIRES: key and value are not null.
  void Set(AgLuaTE* key, AgLuaTE* value);
  void Set(const char* key, AgLuaTE* value);

  // The element stays owned by the table; null when the key is absent.
  AgLuaTE* elementForKey(const AgLuaTE* key) const;
  AgLuaTE* elementForKey(const std::string& key) const;
  AgLuaTE* elementForKey(const char* key) const;
  AgLuaTE* elementForKey(int32_t key) const;

  const Map& entries() const { return entries_; }

 private:
  friend class AgLuaTE;
  AgLuaTETable(std::istream& stream, int depth);
  void DestroyEntries() noexcept;

  Map entries_;
};

// A read-only stream buffer over a block owned by somebody else. Serves bulk
// reads (xsgetn) and seeks only; it has no get or put area.
class bytestreambuf : public std::streambuf {
 public:
  bytestreambuf(const char* buffer, int64_t bufferSize);
  ~bytestreambuf() override;

  std::streambuf* setbuf(char* buffer, std::streamsize bufferSize) override;

  // Bytes left between the position and the end of the block.
  int64_t remaining() const { return bufferSize_ - position_; }

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir way,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type sp, std::ios_base::openmode which) override;

 private:
  const char* buffer_;
  int64_t bufferSize_;
  int64_t position_ = 0;
};

// A whole message: the 32-bit little-endian message id, then the message
// type and the message data as encoded values (nil for a null
// messageData). False, with *out unspecified, when memory ran out.
bool EncodeMessage(int32_t messageId, const AgLuaTE& messageType, const AgLuaTE* messageData,
                   std::string* out);

// Reads a whole message from bytes[0..size-1]. False when the id is cut
// short (nothing is set) or either value is no value (each of the two is
// set to what it decoded to, null when nothing).
bool DecodeMessage(const char* bytes, int64_t size, int32_t* messageId,
                   std::unique_ptr<AgLuaTE>* messageType, std::unique_ptr<AgLuaTE>* messageData);

}  // namespace values

#endif  // TETHER_KELVOR_VALUES_AG_LUA_TE_H_
