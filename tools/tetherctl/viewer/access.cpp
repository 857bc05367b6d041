/*
 * Parses and checks the text that decides whether a viewer request is answered: the listening
 * address, the session token, the Host header, the cookie and the image path. The functions keep
 * no state and can be called in any order. They share strict parsing: a number must fill its whole
 * field, and input that does not fit is refused, not repaired. ParseIpv4 serves both the listening
 * address and the Host check.
 */
#include "tools/tetherctl/viewer/access.h"

#include <algorithm>
#include <charconv>
#include <random>

namespace viewer {
namespace {

bool ParseIpv4(const std::string& text) {
  int parts = 0;
  size_t at = 0;
  // With <= the loop also sees an empty part after a final dot. With < it would stop early and
  // accept "1.2.3.4." as four parts.
  while (at <= text.size()) {
    const size_t dot = std::min(text.find('.', at), text.size());
    unsigned value = 0;
    const char* begin = text.data() + at;
    const char* end = text.data() + dot;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // from_chars takes no sign for an unsigned value and fails on an empty part; ptr != end
    // refuses "1x", and the length limit refuses "0001".
    if (ec != std::errc() || ptr != end || end - begin > 3 || value > 255) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 0x7F can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool ParseViewAddress(const std::string& text, ViewAddress* out, std::string* error) {
  // Without a colon the whole text is the port: "8080" listens on 127.0.0.1.
  const size_t colon = text.rfind(':');
  std::string address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  if (address == "localhost") address = "127.0.0.1";
  // Signed, so "-1" parses as a number and then fails the range test.
  int value = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || ptr != port.data() + port.size() || port.empty() || value < 0 ||
      value > 65535) {
    *error = "--view wants [ADDR:]PORT, PORT from 0 to 65535, not \"" + text + "\"";
    return false;
  }
  if (!ParseIpv4(address)) {
    *error = "--view wants an IPv4 address or localhost before the port, not \"" + address + "\"";
    return false;
  }
  // Written once both parts have passed, so a failed call leaves *out as it was.
  out->address = address;
  out->port = value;
  return true;
}

std::string MakeToken() {
  std::random_device random("/dev/urandom");
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  // Four words of 32 bits give eight digits each, the lowest four bits first.
  for (int i = 0; i < 4; ++i) {
    uint32_t word = random();
    for (int j = 0; j < 8; ++j, word >>= 4) token.push_back(kDigits[word & 15]);
  }
  return token;
}

bool TokenMatches(const std::string& given, const std::string& token) {
  // An empty token matches nothing, not even another empty one, so a token that was not set lets
  // nobody in.
  if (given.size() != token.size() || token.empty()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    // Collects the differences of all bytes; returning at the first one would show in the time
    // taken how much was right.
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

bool HostAllowed(const std::string& host, const std::string& boundAddress, int port,
                 const std::string& machineName) {
  const std::string suffix = ":" + std::to_string(port);
  // <= also refuses ":8080", which has no name before the port, and it keeps the subtraction below
  // from wrapping around.
  if (host.size() <= suffix.size() ||
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  // Host names ignore case, so "LOCALHOST" must equal "localhost".
  const std::string name = Lower(host.substr(0, host.size() - suffix.size()));
  if (name == "localhost" || name == boundAddress) return true;
  if (!machineName.empty() && name == Lower(machineName)) return true;
  // An address literal cannot be rebound by DNS.
  return boundAddress == "0.0.0.0" && ParseIpv4(name);
}

std::string CookieValue(const std::string& header, const std::string& name) {
  size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
    const size_t end = std::min(header.find(';', at), header.size());
    const std::string pair = header.substr(at, end - at);
    // Splits at the first '=', so a value may contain more of them. The name must match in full:
    // tk_view_8080 is not taken for tk_view_80.
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    at = end;
  }
  return "";
}

// *id and *kind may be written even when the result is false, so callers should use them after
// true alone.
bool ParseImagePath(const std::string& url, uint32_t* id, std::string* kind) {
  static const std::string kPrefix = "/image/";
  if (url.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const size_t slash = url.find('/', kPrefix.size());
  if (slash == std::string::npos) return false;
  const char* begin = url.data() + kPrefix.size();
  const char* end = url.data() + slash;
  // Nine digits give at most 999999999, which fits in a uint32_t.
  if (end == begin || end - begin > 9) return false;
  auto [ptr, ec] = std::from_chars(begin, end, *id);
  if (ec != std::errc() || ptr != end) return false;
  *kind = url.substr(slash + 1);
  // The rest of the path must equal a kind exactly, so "view/x" or "../../etc/passwd" fails here.
  for (const char* known : {"full", "view", "thumb", "histogram", "rating"}) {
    if (*kind == known) return true;
  }
  return false;
}

}  // namespace viewer
