// Who may see the viewer, decided per request: the session's random token
// (in the URL once, then a cookie), a Host header that names this server
// (no DNS rebinding), and for the requests that act (release, rating) the
// token again in a header with an Origin of this server (no cross-site
// requests). Images are named by their number in the session, never by a
// path.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_ACCESS_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_ACCESS_H_

#include <cstdint>
#include <string>

namespace viewer {

// Where the viewer listens: `--view [ADDR:]PORT`, ADDR an IPv4 address or
// "localhost" (default 127.0.0.1), PORT 0 for a free one.
struct ViewAddress {
  std::string address = "127.0.0.1";
  int port = 0;
};

// False, with *error, when text is no [ADDR:]PORT.
bool ParseViewAddress(const std::string& text, ViewAddress* out, std::string* error);

// 128 random bits as 32 lower-case hexadecimal digits.
std::string MakeToken();

// Compares in time independent of where they differ.
bool TokenMatches(const std::string& given, const std::string& token);

// A Host header this server answers to: the bound address (any IPv4 literal
// when bound to 0.0.0.0), "localhost" or the machine's name, with the port.
bool HostAllowed(const std::string& host, const std::string& boundAddress, int port,
                 const std::string& machineName);

// The value of cookie `name` in a Cookie header, or "".
std::string CookieValue(const std::string& header, const std::string& name);

// "/image/ID/KIND": ID a decimal number of at most 9 digits, KIND one of
// full, view, thumb, histogram, rating. False for anything else.
bool ParseImagePath(const std::string& url, uint32_t* id, std::string* kind);

}  // namespace viewer

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_ACCESS_H_
