/*
 * Runs a headless Chromium as a child process and drives it with DevTools protocol messages, JSON
 * texts that each end in a null byte, over a pair of pipes. Start launches it, Open makes a page
 * and attaches the session that later page commands name, and the other actions build on Call,
 * which sends one command and reads until its reply comes. Events met on the way go into a short
 * history. Failing steps return false or an empty string, mostly leaving the reason in failure_,
 * which Failure joins with the history, the processes and the log. Nothing is locked, so a Browser
 * belongs to one thread at a time.
 */
#include "testing/browser/devtools_browser.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace devtools {
namespace {

// The longest wait for one reply unless the caller gives another, and also the last wait for a
// page to load.
constexpr auto kCallBound = std::chrono::seconds(60);
// A failure's report asks the page where it is within this.
constexpr auto kReportBound = std::chrono::seconds(10);
// These limits keep a failure's report readable: the newest events, the start of each, and the end
// of the log in bytes.
constexpr size_t kKeptEvents = 32;
constexpr size_t kKeptEventChars = 300;
constexpr std::streamoff kLogTail = 4000;

// Collects six bits per character and puts out a byte whenever eight are there. Characters outside
// the alphabet, "=" and line breaks among them, are skipped, and leftover bits are dropped: "TWE="
// gives 18 bits, so the two bytes "Ma", and the last two bits are ignored.
std::string Base64Decode(const std::string& text) {
  std::string out;
  int bits = 0;
  uint32_t value = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;
    value = (value << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// Reads to the end instead of asking for a size, because files under /proc report a size of zero.
// A file that cannot be opened gives an empty text.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each process of the group: its kind (--type=, the browser itself without
// one), its state and where in the kernel it waits.
std::string ProcessesOf(pid_t group) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().string();
    const std::string stat = FileText(dir + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last ")". What follows is state, parent and process group. An entry that is
    // no process, or one that has just ended, has no such text and is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    pid_t pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp != group) continue;
    std::string command = FileText(dir + "/cmdline");
    // The arguments in cmdline are separated by null bytes, so the kind runs up to the next one,
    // and the program's path is the text before the first.
    const size_t type = command.find("--type=");
    const std::string kind =
        type == std::string::npos ? "" : command.substr(type, command.find('\0', type) - type);
    for (const std::string& part :
         {std::string("  "), entry.path().filename().string(), std::string(" "),
          command.substr(0, command.find('\0')), " " + kind, " state " + state,
          std::string(" waiting in "), FileText(dir + "/wchan"), std::string("\n")}) {
      out += part;
    }
  }
  return out;
}

// This environment without the simulated USB devices' preload library: the
// browser has no use for the simulated devices, and that library's wrappers
// of file calls keep state that threads race on (a browser of many threads,
// loaded, hung before its first page request when it ran under them).
std::vector<std::string> BrowserEnvironment() {
  std::vector<std::string> out;
  for (char** each = environ; *each != nullptr; ++each) {
    std::string entry = *each;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    if (entry.rfind("UMOCKDEV_DIR=", 0) == 0) continue;
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      std::string kept;
      std::istringstream list(entry.substr(entry.find('=') + 1));
      for (std::string library; std::getline(list, library, ':');) {
        // The other libraries in the list stay in their order: "a.so:libumockdev-preload.so.0"
        // becomes "a.so". If none is left, the variable is dropped altogether.
        if (library.empty() || library.find("libumockdev-preload") != std::string::npos) continue;
        kept += (kept.empty() ? "" : ":") + library;
      }
      if (kept.empty()) continue;
      entry = "LD_PRELOAD=" + kept;
    }
    out.push_back(entry);
  }
  return out;
}

}  // namespace

std::string FindChromium() {
  // The first path that may be executed wins; an empty result makes Start fail.
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Searches the text instead of parsing it: the first "key":" at any depth is taken, written
// without spaces. In {"result":{"type":"string","value":"true"}} the key value gives true. A key
// that is absent, one whose value is not a string and an empty string all give "", so callers
// cannot tell these apart.
std::string StringValue(const std::string& message, const std::string& key) {
  const std::string mark = "\"" + key + "\":\"";
  size_t at = message.find(mark);
  if (at == std::string::npos) return "";
  std::string out;
  for (at += mark.size(); at < message.size() && message[at] != '"'; ++at) {
    char c = message[at];
    if (c != '\\' || at + 1 >= message.size()) {
      out += c;
      continue;
    }
    c = message[++at];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'u' && at + 4 < message.size()) {
      const unsigned code = std::stoul(message.substr(at + 1, 4), nullptr, 16);
      at += 4;
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Stop returns at once when nothing runs, so an earlier call to it does no harm.
Browser::~Browser() { Stop(); }

bool Browser::Start(const std::string& profileDir, const std::string& logPath) {
  const std::string chromium = FindChromium();
  int in[2];
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the browser. If it inherited the writing end
  // of its own input, it would not see that pipe close when this process goes away.
  if (chromium.empty() || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-pipe",
                                   "--window-size=1280,860",
                                   "--user-data-dir=" + profileDir};
  // Chromium's sandbox cannot start as root; a user keeps it.
  if (geteuid() == 0) argv.emplace_back("--no-sandbox");
  argv.emplace_back("about:blank");
  std::vector<std::string> environment = BrowserEnvironment();
  // Both lists are made before the fork: the child only execs.
  std::vector<char*> args;
  // The pointers lead into the strings of argv and environment, so neither list may change from
  // here until the child has called execve.
  args.reserve(argv.size() + 1);
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  env.reserve(environment.size() + 1);
  for (std::string& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);  // its helpers with it, so that Stop can end them all
    // Moved out of the way first: a pipe end may already be fd 3 or 4.
    const int r = fcntl(in[0], F_DUPFD_CLOEXEC, 10);
    const int w = fcntl(out[1], F_DUPFD_CLOEXEC, 10);
    // The copies made by dup2 lack the close-on-exec flag, so these two survive execve. With
    // --remote-debugging-pipe Chromium reads commands from 3 and writes replies and events to 4.
    dup2(r, 3);
    dup2(w, 4);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Without a log file the browser still starts and writes to the inherited output.
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execve(args[0], args.data(), env.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  // The parent must give up the child's ends: while it held out[1] itself, reading would not
  // report the end of a browser that died.
  close(in[0]);
  close(out[1]);
  toBrowser_ = in[1];
  fromBrowser_ = out[0];
  logPath_ = logPath;
  started_ = std::chrono::steady_clock::now();
  // The version request is the test of readiness: it waits for a reply until the browser is up,
  // and comes back empty if the browser ended early.
  return pid_ > 0 && !Call("Browser.getVersion", "{}", false).empty();
}

// Hands out one message at a time. A read may bring several messages or a piece of one, so buffer_
// keeps the rest for the next call: after "A\0B" the caller gets A, and B waits for its null byte.
// False means that the deadline passed or the pipe ended.
bool Browser::Read(std::string* message, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      *message = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fromBrowser_, POLLIN, 0};
    // Neither a timeout nor an interrupted poll ends the wait here; the deadline is checked again
    // at the top.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(fromBrowser_, chunk, sizeof chunk);
    // Zero means that the browser's end is closed. An error is treated the same way.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string Browser::Call(const std::string& method, const std::string& params, bool onPage) {
  return Call(method, params, onPage, kCallBound);
}

// Returns the whole reply as raw JSON. A reply that reports an error is returned too, so an empty
// result means that no reply came, and failure_ then says why.
std::string Browser::Call(const std::string& method, const std::string& params, bool onPage,
                          std::chrono::seconds bound) {
  if (toBrowser_ < 0) {
    failure_ = method + ": the browser is not running";
    return "";
  }
  const int id = nextId_++;
  std::string command =
      "{\"id\":" + std::to_string(id) + ",\"method\":" + Quote(method) + ",\"params\":" + params;
  // Until Open has attached a page session_ is empty, and the command goes to the browser itself.
  if (onPage && !session_.empty()) command += ",\"sessionId\":" + Quote(session_);
  command += "}";
  command.push_back('\0');
  if (write(toBrowser_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
    failure_ = method + ": the browser's pipe cannot be written (" +
               std::error_code(errno, std::generic_category()).message() + ")";
    return "";
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The comma belongs to the mark: without it, id 1 would also match the reply to id 12.
  const std::string mark = "{\"id\":" + std::to_string(id) + ",";
  std::string message;
  while (Read(&message, deadline)) {
    // Anything else is an event or a late reply to a call that had timed out. Neither may be taken
    // for this answer, so both go into the history.
    if (message.rfind(mark, 0) == 0) return message;
    Keep(message);
  }
  // Read fails in two ways, and the clock tells them apart: with time left, the pipe must have
  // ended.
  failure_ = method + (std::chrono::steady_clock::now() < deadline
                           ? ": the browser closed its pipe (it ended?)"
                           : ": no reply within " + std::to_string(bound.count()) + " s");
  return "";
}

void Browser::Keep(const std::string& event) {
  // A stream's every chunk would push out what tells.
  if (event.find("\"Network.dataReceived\"") != std::string::npos) return;
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  events_.push_back("at " + std::to_string(at.count()) +
                    " ms: " + event.substr(0, kKeptEventChars));
  if (events_.size() > kKeptEvents) events_.pop_front();
}

// Used while another failure is being described, so the wait is short and the earlier reason is
// put back afterwards.
std::string Browser::PageState() {
  const std::string why = failure_;
  const std::string reply =
      Call("Runtime.evaluate",
           "{\"expression\":\"document.location.href + ' ' + document.readyState\","
           "\"returnByValue\":true}",
           true, kReportBound);
  // This must be built before failure_ is restored, as it quotes the reason why this very call got
  // no answer.
  const std::string state =
      reply.empty() ? "the page did not answer (" + failure_ + ")" : StringValue(reply, "value");
  failure_ = why;
  return state.empty() ? "the page answered " + reply : "the page is at " + state;
}

// Call it before Stop: afterwards pid_ is -1 and the list of processes comes out empty.
std::string Browser::Failure() const {
  std::string out = failure_ + "\nthe browser's last events:\n";
  for (const std::string& e : events_) out += "  " + e + "\n";
  std::ifstream log(logPath_, std::ios::binary | std::ios::ate);
  // The file was opened at its end, so the position is its size. Of 10000 bytes the reading starts
  // at 6000; a log shorter than the limit is shown from its start.
  const std::streamoff size = log ? static_cast<std::streamoff>(log.tellg()) : 0;
  log.seekg(std::max<std::streamoff>(0, size - kLogTail));
  std::ostringstream tail;
  tail << log.rdbuf();
  return out + "its processes:\n" + ProcessesOf(pid_) + "the end of its log (" + logPath_ + "):\n" +
         tail.str();
}

bool Browser::Open(const std::string& url) {
  const std::string created = Call("Target.createTarget", R"({"url":"about:blank"})", false);
  const std::string target = StringValue(created, "targetId");
  if (target.empty()) {
    // When no reply came, Call has already set the reason, which must not be overwritten. Only a
    // reply without an id needs one of its own.
    if (!created.empty()) failure_ = "no page was made: " + created;
    return false;
  }
  // With flatten, the page's messages share the browser's pipe and are told apart by their
  // sessionId.
  const std::string attached =
      Call("Target.attachToTarget", "{\"targetId\":" + Quote(target) + ",\"flatten\":true}", false);
  session_ = StringValue(attached, "sessionId");
  if (session_.empty()) {
    if (!attached.empty()) failure_ = "the page cannot be attached: " + attached;
    return false;
  }
  // The load's requests and steps are kept for a failure's report.
  if (Call("Page.enable", "{}").empty() || Call("Network.enable", "{}").empty()) return false;
  // A new page under load can drop a navigation it was created with and stay
  // blank: navigate from the attached session, again only while the page is
  // still blank. A load under way is waited for, not restarted: on a busy
  // machine it may take longer than any one wait.
  for (int attempt = 0; attempt < 6; ++attempt) {
    const std::string navigated = Call("Page.navigate", "{\"url\":" + Quote(url) + "}");
    if (navigated.empty()) return false;
    // Call returns a reply without keeping it, so it is added to the history by hand.
    Keep("Page.navigate replied " + navigated);
    if (WaitFor("document.location.href !== 'about:blank'", std::chrono::seconds(10))) break;
  }
  // The address is checked once more because all the attempts above may have left the page blank.
  // The ready state may be interactive or complete.
  if (!WaitFor("document.location.href !== 'about:blank' && document.readyState !== 'loading'",
               kCallBound)) {
    return false;
  }
  // Stops the flow of network events, so that later ones do not push the load's own out of the
  // history.
  return !Call("Network.disable", "{}").empty();
}

// Wrapping the expression in String() makes the result a quoted text that StringValue can find:
// true arrives as "true", 5 as "5". An expression whose result is an empty text looks like a
// failure here and sets failure_.
std::string Browser::Eval(const std::string& expression) {
  const std::string reply =
      Call("Runtime.evaluate", "{\"expression\":" + Quote("String(" + expression + ")") +
                                   R"(,"returnByValue":true,"awaitPromise":true})");
  std::string value = StringValue(reply, "value");
  if (value.empty() && !reply.empty()) failure_ = "the page answered " + reply.substr(0, 300);
  return value;
}

// Only the exact text "true" ends the wait with success; an expression that gives 1 does not. The
// deadline is checked between evaluations, so a page that is slow to answer can stretch the wait
// beyond the bound.
bool Browser::WaitFor(const std::string& expression, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = Eval(expression);
    if (last == "true") return true;
    if (last.empty()) last = "nothing (" + failure_ + ")";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  failure_ = "not true within " + std::to_string(bound.count()) + " s: " + expression +
             "\nit was last " + last + "; " + PageState();
  return false;
}

// Clicks the middle of the first match: a box at 10,20 of 100 by 40 gives "60,40". The coordinates
// are those of the visible window and nothing is scrolled, so the element must already be in view.
// Without a match no comma comes back, and the result is false.
bool Browser::Click(const std::string& selector) {
  const std::string at = Eval("(() => { const r = document.querySelector(" + Quote(selector) +
                              ").getBoundingClientRect(); return (r.x + r.width / 2) + ',' + "
                              "(r.y + r.height / 2); })()");
  const size_t comma = at.find(',');
  if (comma == std::string::npos) return false;
  const std::string where = "\"x\":" + at.substr(0, comma) + ",\"y\":" + at.substr(comma + 1);
  // The page sees a click only from the pair, pressed and then released at the same point.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    if (Call("Input.dispatchMouseEvent", std::string(R"({"type":")") + type + "\"," + where +
                                             R"(,"button":"left","clickCount":1})")
            .empty()) {
      return false;
    }
  }
  return true;
}

bool Browser::Press(const std::string& key) {
  // A key that types a character comes with its text; the others (arrows)
  // by their key name and Windows key code, as Chromium's own input has them.
  const bool typed = key.size() == 1;
  // Other key names that are longer than one character are sent with code 0.
  const int code = key == "ArrowLeft" ? 37 : key == "ArrowRight" ? 39 : 0;
  const std::string fields =
      "\"key\":" + Quote(key) +
      (typed ? ",\"text\":" + Quote(key)
             : ",\"code\":" + Quote(key) + ",\"windowsVirtualKeyCode\":" + std::to_string(code));
  const char* down = typed ? "keyDown" : "rawKeyDown";
  // The release goes out only when the press was answered. "a" is sent as keyDown with its text,
  // "ArrowLeft" as rawKeyDown with code 37.
  return !Call("Input.dispatchKeyEvent", std::string(R"({"type":")") + down + "\"," + fields + "}")
              .empty() &&
         !Call("Input.dispatchKeyEvent", R"({"type":"keyUp",)" + fields + "}").empty();
}

bool Browser::Screenshot(const std::string& path) {
  const std::string png =
      Base64Decode(StringValue(Call("Page.captureScreenshot", R"({"format":"png"})"), "data"));
  // No picture came back, so no file is created and one already there stays as it is.
  if (png.empty()) return false;
  std::ofstream(path, std::ios::binary) << png;
  return true;
}

// Asks the browser to close, gives it time, then ends whatever is left of its process group.
void Browser::Stop() {
  if (pid_ <= 0) return;
  // The result is ignored: the browser may be gone already or may end before it answers.
  Call("Browser.close", "{}", false);
  // A loaded machine may take its time; then the whole group goes, helpers
  // (zygotes, renderers) included, which would outlive a killed browser.
  bool ended = false;
  // 600 rounds of 50 ms give it about 30 seconds. With WNOHANG waitpid returns 0 while the browser
  // still runs.
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The negative number addresses the whole group that the child founded with setpgid, which can
  // outlast its first process.
  kill(-pid_, SIGKILL);
  // A browser that had to be killed must still be waited for, or it would stay behind as a zombie.
  if (!ended) waitpid(pid_, nullptr, 0);
  close(toBrowser_);
  close(fromBrowser_);
  // With these reset, a later Call reports that the browser is not running, and another Stop does
  // nothing.
  toBrowser_ = fromBrowser_ = -1;
  pid_ = -1;
}

}  // namespace devtools
