// Debian's headless Chromium, driven over the DevTools protocol for the
// viewer's tests and benchmark. The protocol runs over two pipes
// (--remote-debugging-pipe: commands in on fd 3, replies out on fd 4, each
// message ended by a NUL), so no websocket is needed. One page, evaluated
// in; every wait is bounded.
#ifndef TETHER_KELVOR_TESTING_BROWSER_DEVTOOLS_BROWSER_H_
#define TETHER_KELVOR_TESTING_BROWSER_DEVTOOLS_BROWSER_H_

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <string>

namespace devtools {

// The browser binary, or "" when none is installed.
std::string FindChromium();

class Browser {
 public:
  Browser() = default;
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Starts Chromium with a fresh profile in profileDir, its output in logPath.
  bool Start(const std::string& profileDir, const std::string& logPath);
  // Opens url in a new page that later calls act on.
  bool Open(const std::string& url);
  // The expression's value as a string (String(...) of it); "" on failure.
  std::string Eval(const std::string& expression);
  // Until expression is true; false when the bound passed first.
  bool WaitFor(const std::string& expression, std::chrono::seconds bound);
  // Why the last call, Open or WaitFor failed: what it waited for, what the
  // page showed, the browser's last events and the tail of its log.
  std::string Failure() const;
  // A mouse click at the middle of the element CSS selector names.
  bool Click(const std::string& selector);
  // A key pressed and released ("3", "x", " ", "ArrowLeft", "ArrowRight").
  bool Press(const std::string& key);
  // The page as a PNG file.
  bool Screenshot(const std::string& path);
  void Stop();

 private:
  // The reply to one command (a JSON object as text), "" on failure.
  std::string Call(const std::string& method, const std::string& params, bool onPage = true);
  std::string Call(const std::string& method, const std::string& params, bool onPage,
                   std::chrono::seconds bound);
  bool Read(std::string* message, std::chrono::steady_clock::time_point deadline);
  // The page's address and readyState, asked within a short bound.
  std::string PageState();
  void Keep(const std::string& event);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  std::string buffer_;
  std::string session_;
  std::string logPath_;
  std::chrono::steady_clock::time_point started_;
  std::string failure_;
  std::deque<std::string> events_;  // the latest few, for Failure
};

// A JSON string of text.
std::string Quote(const std::string& text);
// The JSON string value of the first `"key":"..."` in message, unescaped.
std::string StringValue(const std::string& message, const std::string& key);

}  // namespace devtools

#endif  // TETHER_KELVOR_TESTING_BROWSER_DEVTOOLS_BROWSER_H_
