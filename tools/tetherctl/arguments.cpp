/*
 * Turns the words of a command line into a list of commands with their settings, or into one error
 * text. Parser walks the words once: a command name opens a new entry, and options and arguments
 * after it apply to the latest entry. ParseArguments also accepts global options and then checks
 * that the sequence of commands makes sense without an existing session. ParseCommandLine does
 * neither, and refuses "-". A failing helper records its message through Fail, whose false travels
 * up and stops the walk at the first mistake.
 */
#include "tools/tetherctl/arguments.h"

#include <charconv>
#include <cmath>

#include "tools/tetherctl/file_naming.h"

namespace tetherctl {
namespace {

const char* const kCommands[] = {"list",         "info",   "connect",    "settings",
                                 "capture",      "watch",  "disconnect", "shutdown",
                                 "capture-info", "tether", "-"};

bool IsCommand(const std::string& word) {
  for (const char* command : kCommands) {
    if (word == command) return true;
  }
  return false;
}

// The whole text must be a number: "3x" stops before the end, and "+3" or " 3" does not start as
// from_chars expects. A number too large for int64_t fails through ec. *value may have been
// changed even when this returns false, as with "0".
bool ParseCount(const std::string& text, int64_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end && *value >= 1;
}

bool ParseSeconds(const std::string& text, double* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  // from_chars also accepts "inf" and "nan", so isfinite has to turn them away.
  return ec == std::errc() && ptr == end && std::isfinite(*value) && *value >= 0 &&
         *value <= kMaxSeconds;
}

// Walks the words; an option's value comes from "=value" or the next word.
class Parser {
 public:
  // Keeps a reference to words, which must outlive the parser.
  Parser(const std::vector<std::string>& words, bool globals) : words_(words), globals_(globals) {}

  bool Run(Arguments* out) {
    out_ = out;
    for (i_ = 0; i_ < words_.size(); ++i_) {
      const std::string& word = words_[i_];
      // A lone "-" is a command, hence the size test. Other words with a leading dash are options,
      // so "watch -5" fails as an unknown option and not as a bad number.
      bool ok = word.size() > 1 && word[0] == '-' ? Option(word) : Word(word);
      if (!ok) return false;
    }
    return true;
  }

 private:
  bool Fail(const std::string& error) {
    out_->error = error;
    return false;
  }

  // The pointer leads into the vector and is good only until the next command is added.
  Command* Current() { return out_->commands.empty() ? nullptr : &out_->commands.back(); }

  bool Word(const std::string& word) {
    // Command names are recognised before arguments, so "capture list" is two commands and not a
    // capture with a bad count.
    if (IsCommand(word)) {
      Command command;
      command.name = word;
      out_->commands.push_back(command);
      positional_ = false;
      return true;
    }
    Command* command = Current();
    if (command == nullptr) return Fail("unknown command \"" + word + "\"");
    // capture and watch take one argument each, and positional_ remembers that it has been given:
    // "capture 3 4" fails at "4".
    if (positional_ || (command->name != "capture" && command->name != "watch")) {
      return Fail("unexpected argument \"" + word + "\" after " + command->name);
    }
    positional_ = true;
    if (command->name == "capture") {
      if (!ParseCount(word, &command->count)) {
        return Fail("capture wants a count of 1 or more, not \"" + word + "\"");
      }
    } else if (!ParseSeconds(word, &command->watchSeconds)) {
      return Fail("watch wants a number of seconds, not \"" + word + "\"");
    }
    return true;
  }

  // The option's value; false when it has none.
  bool Value(const std::string& name, std::string* value) {
    if (inlineValue_) {
      *value = inline_;
      return true;
    }
    // The next word is taken as it stands, even if it looks like an option: "--service --json"
    // makes "--json" the service. Advancing i_ keeps Run from reading that word again.
    if (i_ + 1 >= words_.size()) return Fail(name + " wants a value");
    *value = words_[++i_];
    return true;
  }

  bool Seconds(const std::string& name, double* seconds, bool zeroAllowed) {
    std::string text;
    if (!Value(name, &text)) return false;
    if (!ParseSeconds(text, seconds) || (!zeroAllowed && *seconds == 0)) {
      return Fail(name + " wants a number of seconds" + (zeroAllowed ? "" : " above 0") +
                  ", not \"" + text + "\"");
    }
    return true;
  }

  bool Count(const std::string& name, int64_t* count) {
    std::string text;
    if (!Value(name, &text)) return false;
    if (!ParseCount(text, count)) {
      return Fail(name + " wants a count of 1 or more, not \"" + text + "\"");
    }
    return true;
  }

  bool Flag(const std::string& name, bool* flag) {
    if (inlineValue_) return Fail(name + " takes no value");
    *flag = true;
    return true;
  }

  bool Option(const std::string& word) {
    // Only the first "=" splits, so "--service=a=b" has the value "a=b". "--service=" has an empty
    // value and does not use up the next word. Options with a single dash are not split.
    const size_t eq = word.find('=');
    inlineValue_ = word.compare(0, 2, "--") == 0 && eq != std::string::npos;
    const std::string name = inlineValue_ ? word.substr(0, eq) : word;
    inline_ = inlineValue_ ? word.substr(eq + 1) : "";
    // Global options are tried before those of the current command, so they may stand anywhere on
    // the line. The result -1 hands the name on to the command's own options.
    if (globals_) {
      int handled = GlobalOption(name);
      if (handled >= 0) return handled == 1;
    }
    Command* command = Current();
    if (command != nullptr && command->name == "capture" && name == "--hold") {
      return Seconds(name, &command->holdSeconds, true);
    }
    if (command != nullptr && command->name == "tether") return TetherOption(name, command);
    return Fail("unknown option " + name);
  }

  // 1 handled, 0 refused, -1 not a global option.
  int GlobalOption(const std::string& name) {
    Options& o = out_->options;
    if (name == "--json") return Flag(name, &o.json);
    if (name == "--quiet") return Flag(name, &o.quiet);
    if (name == "--no-start") return Flag(name, &o.noStart);
    if (name == "-h" || name == "--help") {
      // Remembers the command the help was asked after, so "capture --help" sets helpFor to
      // "capture"; once set, a later --help does not change it.
      if (Current() != nullptr && out_->helpFor.empty()) out_->helpFor = Current()->name;
      return Flag(name, &out_->help);
    }
    if (name == "--version") return Flag(name, &out_->version);
    if (name == "--service") return Value(name, &o.service);
    if (name == "--debug-logfile") return Value(name, &o.debugLogFile);
    if (name == "--timeout") {
      double seconds = 0;
      if (!Seconds(name, &seconds, false)) return 0;
      // Cuts to whole milliseconds: 1.5 becomes 1500, and 0.0128 becomes 12.
      o.timeoutMs = static_cast<int64_t>(seconds * 1000);
      return 1;
    }
    return -1;
  }

  bool TetherOption(const std::string& name, Command* command) {
    TetherSettings& t = command->tether;
    if (name == "--output-dir") return Value(name, &t.outputDir);
    if (name == "--hook-script") return Value(name, &t.hookScript);
    if (name == "--overwrite") return Flag(name, &t.overwrite);
    if (name == "--interval") return Seconds(name, &t.intervalSeconds, false);
    if (name == "--duration") return Seconds(name, &t.durationSeconds, false);
    if (name == "--hook-timeout") return Seconds(name, &t.hookTimeoutSeconds, false);
    if (name == "--frames") return Count(name, &t.frames);
    if (name == "--filenumber") return Count(name, &t.fileNumber);
    if (name == "--view") {
      std::string text;
      std::string why;
      if (!Value(name, &text)) return false;
      t.view = true;
      // Fail returns false, so the expression records the reason and gives the failing result in
      // one step.
      return viewer::ParseViewAddress(text, &t.viewAddress, &why) || Fail(why);
    }
    if (name == "--filename") {
      if (!Value(name, &t.filePattern)) return false;
      std::string why = CheckFilePattern(t.filePattern);
      // An empty pattern gets this message whatever CheckFilePattern said about it.
      if (t.filePattern.empty()) why = "the pattern is empty";
      return why.empty() || Fail("--filename \"" + t.filePattern + "\": " + why);
    }
    return Fail("unknown option " + name + " of tether");
  }

  const std::vector<std::string>& words_;
  const bool globals_;
  Arguments* out_ = nullptr;
  size_t i_ = 0;
  bool positional_ = false;
  bool inlineValue_ = false;
  std::string inline_;
};

}  // namespace

namespace {

// A fresh run has no session (the service serves one client, and ends with
// it), so a capture or settings before any connect is refused right here.
std::string NotConnected(const std::vector<Command>& commands) {
  // Follows the session through the list: "connect capture disconnect capture" is refused at its
  // second capture. tether also counts as ending the session, so a capture after it needs a new
  // connect.
  bool connected = false;
  for (const Command& command : commands) {
    const std::string& name = command.name;
    // The check stops at "-", so commands before it have been checked and those after it are not
    // judged.
    if (name == "-") return "";
    if (name == "connect") connected = true;
    if (name == "disconnect" || name == "shutdown" || name == "tether") connected = false;
    if ((name == "capture" || name == "settings") && !connected) {
      return name + ": not connected (connect first)";
    }
  }
  return "";
}

}  // namespace

Arguments ParseArguments(const std::vector<std::string>& words) {
  Arguments arguments;
  Parser parser(words, true);
  if (!parser.Run(&arguments)) return arguments;
  // Help and version requests are complete without a command, and they also switch off the
  // connection check below, so "capture --help" is accepted.
  if (arguments.commands.empty() && !arguments.help && !arguments.version) {
    arguments.error = "no command given";
  }
  // The test for an empty error matters: for an empty list NotConnected returns "", which would
  // wipe out "no command given".
  if (arguments.error.empty() && !arguments.help && !arguments.version) {
    arguments.error = NotConnected(arguments.commands);
  }
  return arguments;
}

// Parses one line without global options or the connection check. A line without words succeeds
// with an empty list, and *commands is left alone on failure.
bool ParseCommandLine(const std::vector<std::string>& words, std::vector<Command>* commands,
                      std::string* error) {
  Arguments arguments;
  Parser parser(words, false);
  bool ok = parser.Run(&arguments);
  // Runs even after a failed parse, so a "-" already read replaces the parser's own error.
  for (const Command& command : arguments.commands) {
    if (command.name == "-") {
      arguments.error = "\"-\" cannot be read from standard input";
      ok = false;
    }
  }
  if (!ok) {
    *error = arguments.error;
    return false;
  }
  *commands = std::move(arguments.commands);
  return true;
}

}  // namespace tetherctl
