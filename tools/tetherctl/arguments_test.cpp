/*
 * Feeds the command-line parser whole lines as text and compares the fields it fills, or the exact
 * message with which it refuses. A helper splits a line into the word list that the two parsing
 * functions take, so no shell and no service is needed. Accepted lines, help requests, refusals
 * and lines from standard input have a test each.
 */
#include "tools/tetherctl/arguments.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tetherctl {
namespace {

// Splits at runs of white space and knows no quoting, so a word can't hold a space or be empty. An
// empty value is therefore written as "--filename=", and the line "" gives no words at all.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(ArgumentsTest, AcceptedLines) {
  // A lone "-" may stand between other commands, and the capture behind it is still accepted after
  // the earlier connect.
  EXPECT_EQ(ParseArguments(Words("connect capture - capture")).error, "");
  // Global options stand before, between and after the commands here, and must not end up as
  // arguments of the command beside them. The 3000000 s of watch are 3000000000 ms, more than a
  // signed 32-bit integer holds.
  Arguments a = ParseArguments(Words(
      "--json list connect --timeout=2.5 capture 3 capture --hold 1.5 watch 3000000 --quiet"));
  ASSERT_EQ(a.error, "");
  EXPECT_TRUE(a.options.json);
  EXPECT_TRUE(a.options.quiet);
  // Given in seconds, kept in milliseconds: 2.5 becomes 2500.
  EXPECT_EQ(a.options.timeoutMs, 2500);
  // An assertion that stops the test, because the indexes below would run past the end of a
  // shorter list. The "3" is the count of the first capture, not a command, which leaves five.
  ASSERT_EQ(a.commands.size(), 5u);
  EXPECT_EQ(a.commands[2].count, 3);
  EXPECT_EQ(a.commands[3].holdSeconds, 1.5);
  EXPECT_EQ(a.commands[4].watchSeconds, 3000000);

  // Mixes both spellings of an option's value. The service and debug log options come after
  // tether, yet belong to the whole run and are expected in options, not in its settings.
  a =
      ParseArguments(Words("tether --output-dir=/tmp/shots --filename %Y-%n.%C --overwrite "
                           "--frames=3 --interval 1.5 --hook-script ./hook.sh --service=/bin/x "
                           "--duration 90 --hook-timeout=2.5 --filenumber 41 "
                           "--debug-logfile /tmp/log --view 0.0.0.0:8080"));
  ASSERT_EQ(a.error, "");
  ASSERT_EQ(a.commands.size(), 1u);
  const TetherSettings& t = a.commands[0].tether;
  EXPECT_EQ(t.outputDir, "/tmp/shots");
  EXPECT_EQ(t.filePattern, "%Y-%n.%C");
  EXPECT_TRUE(t.overwrite);
  EXPECT_EQ(t.frames, 3);
  EXPECT_EQ(t.intervalSeconds, 1.5);
  EXPECT_EQ(t.hookScript, "./hook.sh");
  EXPECT_EQ(t.durationSeconds, 90);
  EXPECT_EQ(t.hookTimeoutSeconds, 2.5);
  EXPECT_EQ(t.fileNumber, 41);
  EXPECT_EQ(a.options.service, "/bin/x");
  EXPECT_EQ(a.options.debugLogFile, "/tmp/log");
  EXPECT_TRUE(t.view);
  EXPECT_EQ(t.viewAddress.address, "0.0.0.0");
  EXPECT_EQ(t.viewAddress.port, 8080);

  EXPECT_TRUE(ParseArguments(Words("--version")).version);
}

// --help before any command is the whole help; after one, that command's.
TEST(ArgumentsTest, HelpNamesItsCommand) {
  // An empty helpFor stands for the whole help. In the last case two commands are asked about, and
  // the first one has to win.
  const struct {
    const char* line;
    const char* helpFor;
  } cases[] = {{"-h", ""},
               {"--help list", ""},
               {"list -h", "list"},
               {"tether --frames 2 --help", "tether"},
               {"connect capture --help tether --help", "capture"}};
  for (const auto& c : cases) {
    const Arguments a = ParseArguments(Words(c.line));
    EXPECT_EQ(a.error, "") << c.line;
    EXPECT_TRUE(a.help) << c.line;
    EXPECT_EQ(a.helpFor, c.helpFor) << c.line;
  }
}

// Messages are compared whole, so a change of wording in the parser has to be made here too.
TEST(ArgumentsTest, RefusedLinesSayWhy) {
  // 1e400 is too large for a double, while 1e30 fits one but exceeds kMaxSeconds, 3153600000. The
  // word -5 after watch is read as an option, but the -1 after --hook-timeout is that option's
  // value and is refused for its range.
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"", "no command given"},
      {"lsit", "unknown command \"lsit\""},
      {"capture x", "capture wants a count of 1 or more, not \"x\""},
      {"capture 0", "capture wants a count of 1 or more, not \"0\""},
      {"capture 2 3", "unexpected argument \"3\" after capture"},
      {"capture --hold", "--hold wants a value"},
      {"capture --hold=abc", "--hold wants a number of seconds, not \"abc\""},
      {"watch 1e400", "watch wants a number of seconds, not \"1e400\""},
      {"tether --view", "--view wants a value"},
      {"tether --view host:80",
       "--view wants an IPv4 address or localhost before the port, not \"host\""},
      {"watch 1e30", "watch wants a number of seconds, not \"1e30\""},
      {"watch -5", "unknown option -5"},
      {"watch nan", "watch wants a number of seconds, not \"nan\""},
      {"list --timeout 0", "--timeout wants a number of seconds above 0, not \"0\""},
      {"list --timeout 5s", "--timeout wants a number of seconds above 0, not \"5s\""},
      {"list --json=yes", "--json takes no value"},
      {"list --frames 3", "unknown option --frames"},
      {"tether --frames 2.5", "--frames wants a count of 1 or more, not \"2.5\""},
      {"tether --interval 0", "--interval wants a number of seconds above 0, not \"0\""},
      {"tether --duration 0", "--duration wants a number of seconds above 0, not \"0\""},
      {"tether --hook-timeout -1", "--hook-timeout wants a number of seconds above 0, not \"-1\""},
      {"tether --filenumber 0", "--filenumber wants a count of 1 or more, not \"0\""},
      {"tether --filename %03f",
       "--filename \"%03f\": a width goes only with %n, from 1 to 9 "
       "digits (%03n)"},
      {"list --debug-logfile", "--debug-logfile wants a value"},
      {"tether --filename ../%f",
       "--filename \"../%f\": the pattern would leave the output "
       "folder ('/' or '..')"},
      {"tether --filename=", "--filename \"\": the pattern is empty"},
      {"tether --filename %x", "--filename \"%x\": unknown token %x in the pattern"},
      {"tether --bogus", "unknown option --bogus of tether"},
      {"tether now", "unexpected argument \"now\" after tether"},
      {"capture", "capture: not connected (connect first)"},
      {"connect disconnect settings", "settings: not connected (connect first)"},
  };
  for (const auto& c : cases) {
    // Names the line in a failure's output, since the cases share one expectation.
    SCOPED_TRACE(c.line);
    // The last two cases show that the parser follows the connection from command to command:
    // disconnect takes back what connect gave, so settings after it is refused.
    EXPECT_EQ(ParseArguments(Words(c.line)).error, c.error);
  }
}

TEST(ArgumentsTest, StandardInputLinesTakeCommandsOnly) {
  std::vector<Command> commands;
  std::string error;
  // No connect is needed on the line itself, unlike in ParseArguments.
  ASSERT_TRUE(ParseCommandLine(Words("capture 2 settings"), &commands, &error)) << error;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].count, 2);
  // Global options are refused here, even one that ParseArguments accepts.
  EXPECT_FALSE(ParseCommandLine(Words("--json list"), &commands, &error));
  EXPECT_EQ(error, "unknown option --json");
  // A line that was itself read after "-" can't ask for standard input again.
  EXPECT_FALSE(ParseCommandLine(Words("-"), &commands, &error));
}

}  // namespace
}  // namespace tetherctl
