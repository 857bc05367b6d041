// Decode and encode throughput of message values, for a data-rich message
// of the largest size the channel carries and for one made of many small
// table entries, each against memcpy of the same bytes in the same run.
// Build with -DCMAKE_BUILD_TYPE=Release for meaningful figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "values/ag_lua_te.h"

namespace {

constexpr size_t kMessageLimit = 2097152;
constexpr double kTargetRatio = 0.5;

// Keeps the optimiser from dropping work whose result is never read.
void Touch(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// An output buffer over a string that keeps its capacity between uses, as a
// sender writing one message after another would.
class StringSink : public std::streambuf {
 public:
  explicit StringSink(size_t capacity) { text_.reserve(capacity); }
  void Clear() { text_.clear(); }
  const std::string& text() const { return text_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) text_.push_back(static_cast<char>(ch));
    return traits_type::not_eof(ch);
  }

 private:
  std::string text_;
};

// Best time of one run of fn, in seconds, over enough runs to be stable;
// after runs untimed between runs.
template <typename Fn, typename After>
double BestSeconds(Fn&& fn, After&& after) {
  using Clock = std::chrono::steady_clock;
  double best = 1e9;
  const auto start = Clock::now();
  int runs = 0;
  while (runs < 5 || (runs < 2000 && Clock::now() - start < std::chrono::milliseconds(400))) {
    const auto t0 = Clock::now();
    fn();
    const auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    after();
    ++runs;
  }
  return best;
}

template <typename Fn>
double BestSeconds(Fn&& fn) {
  return BestSeconds(fn, [] {});
}

std::unique_ptr<values::AgLuaTETable> DataRichMessage() {
  auto table = std::make_unique<values::AgLuaTETable>();
  table->Set("fileName", new values::AgLuaTEString("KLV_0001.KRW"));
  table->Set("fileSize", new values::AgLuaTENumber(2000000));
  // Leave room for the rest of the message so the whole stays within limit.
  std::vector<char> block(kMessageLimit - 128);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  table->Set("bytes", new values::AgLuaTEData(block.data(), static_cast<int32_t>(block.size())));
  return table;
}

std::unique_ptr<values::AgLuaTETable> ManySmallEntriesMessage() {
  auto table = std::make_unique<values::AgLuaTETable>();
  size_t size = 8;
  for (int i = 1; size < kMessageLimit - 256; ++i) {
    auto* entry = new values::AgLuaTETable();
    entry->Set("name", new values::AgLuaTEString("setting " + std::to_string(i)));
    entry->Set("value", new values::AgLuaTENumber(i * 0.5));
    entry->Set("flag", new values::AgLuaTENil());
    table->Set(new values::AgLuaTENumber(i), entry);
    size += 12 + 8 + 13 + 12 + 9 + 12 + 14 + 4 + std::to_string(i).size() + 9;
  }
  return table;
}

void Report(const char* what, double bytes, double seconds, double memcpySeconds, bool targeted) {
  const double ratio = memcpySeconds / seconds;
  std::printf("  %-8s %9.1f MB/s  %6.3f x memcpy", what, bytes / seconds / 1e6, ratio);
  if (targeted) {
    std::printf("  (target >= %.1f x: %s)", kTargetRatio,
                ratio >= kTargetRatio ? "met" : "NOT met");
  }
  std::printf("\n");
}

bool Measure(const char* name, const values::AgLuaTE& message, bool targeted) {
  StringSink sink(kMessageLimit);
  std::ostream out(&sink);
  message.writeToStream(out);
  const std::string encoded = sink.text();
  const auto bytes = static_cast<double>(encoded.size());

  std::vector<char> copy(encoded.size());
  const double memcpySeconds = BestSeconds([&] {
    std::memcpy(copy.data(), encoded.data(), encoded.size());
    Touch(copy.data());
  });

  bool ok = true;
  std::unique_ptr<values::AgLuaTE> decoded;
  const double decodeSeconds = BestSeconds(
      [&] {
        values::bytestreambuf buf(encoded.data(), static_cast<int64_t>(encoded.size()));
        std::istream in(&buf);
        decoded.reset(values::AgLuaTE::createFromStream(in));
        Touch(decoded.get());
      },
      [&] {
        ok = ok && decoded != nullptr;
        decoded.reset();
      });

  const double encodeSeconds = BestSeconds([&] {
    sink.Clear();
    message.writeToStream(out);
    Touch(sink.text().data());
  });

  const double streamSeconds = BestSeconds([&] {
    std::ostringstream fresh;
    message.writeToStream(fresh);
    Touch(&fresh);
  });

  std::printf("%s: %.0f bytes\n", name, bytes);
  std::printf("  memcpy   %9.1f MB/s\n", bytes / memcpySeconds / 1e6);
  Report("decode", bytes, decodeSeconds, memcpySeconds, targeted);
  Report("encode", bytes, encodeSeconds, memcpySeconds, targeted);
  Report("encode*", bytes, streamSeconds, memcpySeconds, false);
  if (!ok) std::printf("  decode FAILED\n");
  const bool met = memcpySeconds / decodeSeconds >= kTargetRatio &&
                   memcpySeconds / encodeSeconds >= kTargetRatio;
  return ok && (!targeted || met);
}

}  // namespace

int main() {
#ifndef __OPTIMIZE__
  std::printf("warning: unoptimised build; configure with -DCMAKE_BUILD_TYPE=Release\n");
#endif
  std::printf(
      "Each figure is the best of repeated runs. decode: from the block in\n"
      "place, freeing the tree untimed; encode: into a reused buffer;\n"
      "encode*: into a fresh std::ostringstream (no target).\n\n");
  const bool dataRich = Measure("data-rich message", *DataRichMessage(), true);
  std::printf("\n");
  Measure("many small entries", *ManySmallEntriesMessage(), false);
  std::printf("\ndata-rich decode and encode >= %.1f x memcpy: %s\n", kTargetRatio,
              dataRich ? "met" : "NOT met");
  return 0;
}
