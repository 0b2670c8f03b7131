/*
 * Runs the launcher in-process: launch() builds an argv, calls run_launcher with a small command
 * table and captures both output streams. The fake handlers in that table go through record(),
 * which copies the session they were given into the global seen and returns 42, so a test can
 * compare what a command would have received. A refused command line leaves seen.calls at 0. The
 * fixture points the state directory into a temporary one through the environment, so most
 * launches need no --state.
 */
#include "cli/entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include <string>
#include <vector>

#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/config_file.h"
#include "cli/options.h"
#include "cli/usage.h"
#include "support/temp_dir.h"

namespace {

// launch() clears it, record() fills in what the handler was given, and launch() adds out and err
// afterwards. Fields of options that record() does not copy keep their defaults, so a check on
// them would prove nothing.
struct Seen {
  int calls = 0;
  std::string command;
  Options options;
  std::string user_agent;
  std::vector<MirrorRule> mirrors;  // as the transfers see them
  std::vector<std::string> args;
  std::string out;
  std::string err;
};
// Global because a handler gets only the session and the arguments, with no room for a pointer to
// an object of the test.
Seen seen;

ExitCode record(const char* command, Session& session, const std::vector<std::string>& args) {
  ++seen.calls;
  seen.command = command;
  // Read back from the Session and its http settings, not from parsed Options, so a value that is
  // parsed but never handed on fails the tests.
  seen.options.state_dir = session.state_dir;
  seen.options.index_url = session.index_url;
  seen.options.default_id = session.default_id;
  seen.options.fallback_url = session.fallback_url;
  seen.options.app_version = session.app_version;
  seen.options.ca_bundle = session.http.ca_bundle;
  seen.user_agent = session.http.user_agent;
  seen.mirrors = session.http.mirrors;
  seen.args = args;
  // No code a real command returns, so that a run through a handler shows.
  return static_cast<ExitCode>(42);
}
ExitCode first_list(Session& s, const std::vector<std::string>& a) { return record("list", s, a); }
ExitCode second_list(Session& s, const std::vector<std::string>& a) {
  return record("list2", s, a);
}
ExitCode fetch(Session& s, const std::vector<std::string>& a) { return record("fetch", s, a); }

const Command kFetch = {"fetch", "", "fetch", "", fetch};
const Command kFirstList = {"list", "", "list", "", first_list};
// Same name as the row before it: a run that reports "list2" means the search went past the first
// match.
const Command kSecondList = {"list", "", "list", "", second_list};
// The real migrate row stands among the fakes and does not report to seen. launch() passes the
// length 4 by hand, so the two must change together.
const Command* const kCommands[] = {&kFetch, &kFirstList, &kSecondList, &kMigrateCommand};

// Runs the launcher on `args` with the state directory taken from the environment.
int launch(std::vector<std::string> args, const OptionTable& table = global_option_table()) {
  // Reset first, so that calls counts this run alone and nothing left from an earlier launch can
  // satisfy a check.
  seen = Seen();
  // argv needs writable characters: program and the by-value args own them and outlive the call.
  std::vector<char*> argv;
  std::string program = "wrenhollow-emulator-launcher";
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  // The closing null is not counted: for {"list"} argv has three entries and argc is 2.
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code =
      run_launcher(static_cast<int>(args.size() + 1), argv.data(), kCommands, 4, table);
  std::fflush(stdout);
  seen.out = ::testing::internal::GetCapturedStdout();
  seen.err = ::testing::internal::GetCapturedStderr();
  return code;
}

bool is_usage(const std::string& text) {
  // Tests only the frame: the first lines, a length that a short error message would not reach,
  // and the final newline. The exact text is compared in usage_test.cc.
  return text.rfind("wrenhollow-emulator-launcher 0.1.0\n\nUsage: ", 0) == 0 &&
         text.size() > 1000 && text.back() == '\n';
}

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    // "env-state" is not created here, so a test can tell from its existence whether the launcher
    // got as far as making it.
    setenv("WRENHOLLOW_EMULATOR_HOME", (tmp.path() / "env-state").c_str(), 1);
    // A value from the surrounding shell would otherwise take the place of default_index_url.
    unsetenv("WRENHOLLOW_EMULATOR_INDEX_URL");
  }
  void TearDown() override {
    // The environment belongs to the process and would carry over into the tests that run next.
    unsetenv("WRENHOLLOW_EMULATOR_HOME");
    unsetenv("WRENHOLLOW_EMULATOR_MIRRORS");
  }
  ScopedTempDir tmp;
};

TEST_F(Entry, DefaultsComeFromTheEnvironment) {
  EXPECT_EQ(42, launch({"list"}));
  EXPECT_EQ(tmp.path() / "env-state", seen.options.state_dir);
  EXPECT_EQ(default_index_url, seen.options.index_url);
  EXPECT_EQ("0.1.0", seen.options.app_version);
  EXPECT_EQ("wrenhollow-emulator-launcher/0.1.0", seen.user_agent);
  EXPECT_EQ("", seen.options.default_id);
  EXPECT_EQ("", seen.options.fallback_url);
  EXPECT_EQ("", seen.options.ca_bundle);

  setenv("WRENHOLLOW_EMULATOR_INDEX_URL", "file:///elsewhere/index.json", 1);
  EXPECT_EQ(42, launch({"list"}));
  EXPECT_EQ("file:///elsewhere/index.json", seen.options.index_url);
  // An empty variable counts as unset, so the built-in URL comes back.
  setenv("WRENHOLLOW_EMULATOR_INDEX_URL", "", 1);
  EXPECT_EQ(42, launch({"list"}));
  EXPECT_EQ(default_index_url, seen.options.index_url);
}

TEST_F(Entry, OptionValuesAreStoredVerbatimAndTheLastWins) {
  const std::string dir = (tmp.path() / "b").string();
  // The word after an option is its value whatever it looks like: --fallback-url takes "--help",
  // and "~" is not expanded. An empty --index-url stays empty, unlike an empty variable, which
  // gives way to the default.
  EXPECT_EQ(42, launch({"--state", (tmp.path() / "a").string(), "--index-url", "", "--default-id",
                        " x ", "--fallback-url", "--help", "--app-version", "", "--ca-bundle",
                        "~/ca.pem", "--state", dir, "list"}));
  EXPECT_EQ(dir, seen.options.state_dir.string());
  EXPECT_EQ("", seen.options.index_url);
  EXPECT_EQ(" x ", seen.options.default_id);
  EXPECT_EQ("--help", seen.options.fallback_url);
  EXPECT_EQ("", seen.options.app_version);
  EXPECT_EQ("wrenhollow-emulator-launcher/", seen.user_agent);
  EXPECT_EQ("~/ca.pem", seen.options.ca_bundle);
  // "a" was named first and never made, so the directories are created only after the later
  // --state has been read.
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "b" / "images"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a"));
}

TEST_F(Entry, EverythingAfterTheCommandWordBelongsToTheCommand) {
  // Before the command word these would be options or a command of their own. The empty string has
  // to survive as an argument too, and "--state x" must not move the state directory.
  const std::vector<std::string> rest = {"--help", "", "-h", "--version", "--state", "x", "list"};
  std::vector<std::string> args = {"fetch"};
  args.insert(args.end(), rest.begin(), rest.end());
  EXPECT_EQ(42, launch(args));
  EXPECT_EQ("fetch", seen.command);
  EXPECT_EQ(rest, seen.args);
  EXPECT_EQ(tmp.path() / "env-state", seen.options.state_dir);
}

TEST_F(Entry, DispatchRunsTheFirstMatchingCommandOnly) {
  EXPECT_EQ(42, launch({"list", "a"}));
  EXPECT_EQ(1, seen.calls);
  EXPECT_EQ("list", seen.command);

  // The real migrate row answers here, so no fake handler may have run, and the extra words do not
  // make it fail.
  EXPECT_EQ(0, launch({"migrate", "anything", "--json"}));
  EXPECT_EQ(0, seen.calls);

  // An early end takes one of three forms. A bad word is named in a message. A missing command or
  // value brings the whole usage text: "--state=" and "--retry=" count as missing their value,
  // while "--retry=x" has one and gets the option's own message, and "--state x" uses up both
  // words and leaves no command. --help and --version end with 0 on standard output, and --version
  // prints 0.1.0 even after --app-version 9.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* err;  // null: the usage text
    const char* out;  // null: the usage text
  } refused[] = {
      {{}, 2, nullptr, ""},
      {{"LIST"}, 2, "wrenhollow-emulator: unknown command LIST\n", ""},
      {{"list "}, 2, "wrenhollow-emulator: unknown command list \n", ""},
      {{"--stat=x", "list"}, 2, "wrenhollow-emulator: unknown option --stat=x\n", ""},
      {{"--quiet=yes", "list"}, 2, "wrenhollow-emulator: unknown option --quiet=yes\n", ""},
      {{"--state=", "list"}, 2, nullptr, ""},
      {{"--retry=", "list"}, 2, nullptr, ""},
      {{"--retry=x", "list"},
       2,
       "wrenhollow-emulator: invalid --retry value \"x\": expected a count from 0 to 1000\n",
       ""},
      {{"--state=x"}, 2, nullptr, ""},
      {{"-x", "v", "list"}, 2, "wrenhollow-emulator: unknown option -x\n", ""},
      {{"--state", "x"}, 2, nullptr, ""},
      {{"--state"}, 2, nullptr, ""},
      {{"--help", "list"}, 0, "", nullptr},
      {{"-h"}, 0, "", nullptr},
      {{"--app-version", "9", "--version"}, 0, "", "0.1.0\n"},
  };
  for (const auto& c : refused) {
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(c.code, launch(c.args)) << what;
    EXPECT_EQ(0, seen.calls) << what;
    // Null selects the loose usage check; other texts must match in full, so "" demands a silent
    // stream.
    EXPECT_TRUE(c.err != nullptr ? seen.err == c.err : is_usage(seen.err)) << what << seen.err;
    EXPECT_TRUE(c.out != nullptr ? seen.out == c.out : is_usage(seen.out)) << what << seen.out;
  }
}

// "FROM=TO" pairs in order, to compare rules at a glance.
std::vector<std::string> rule_texts(const std::vector<MirrorRule>& rules) {
  std::vector<std::string> out;
  for (const MirrorRule& r : rules) out.push_back(r.from + "=" + r.to);
  return out;
}

TEST_F(Entry, MirrorRulesComeFromTheOptionsElseFromTheVariable) {
  using Texts = std::vector<std::string>;
  EXPECT_EQ(42, launch({"--mirror", "https://o/a/=http://m1/", "--mirror", "https://o/=http://m2/",
                        "list"}));
  EXPECT_EQ((Texts{"https://o/a/=http://m1/", "https://o/=http://m2/"}), rule_texts(seen.mirrors));

  // Spaces, tabs and newlines separate the rules in the variable and may also stand at its ends;
  // the order of the rules is kept.
  setenv("WRENHOLLOW_EMULATOR_MIRRORS", " https://o/=http://env1/\n\thttps://p/=https://env2/ ", 1);
  EXPECT_EQ(42, launch({"list"}));
  EXPECT_EQ((Texts{"https://o/=http://env1/", "https://p/=https://env2/"}),
            rule_texts(seen.mirrors));
  // One rule on the command line replaces the variable as a whole.
  EXPECT_EQ(42, launch({"--mirror", "https://o/=http://cli/", "list"}));
  EXPECT_EQ((Texts{"https://o/=http://cli/"}), rule_texts(seen.mirrors));
  unsetenv("WRENHOLLOW_EMULATOR_MIRRORS");
  EXPECT_EQ(42, launch({"list"}));
  EXPECT_TRUE(seen.mirrors.empty());
}

TEST_F(Entry, ABadMirrorRuleIsAUsageErrorBeforeTheStateDirectory) {
  const struct {
    std::vector<std::string> args;
    const char* variable;  // null: unset
    int code;
    const char* err;
  } cases[] = {
      {{"--mirror", "https://o/", "list"},
       nullptr,
       2,
       "wrenhollow-emulator: invalid mirror rule https://o/: expected FROM=TO\n"},
      {{"--mirror", "https://o/=file:///srv/", "list"},
       nullptr,
       2,
       "wrenhollow-emulator: invalid mirror rule https://o/=file:///srv/: TO is not an http or "
       "https URL\n"},
      {{"--mirror", "https://o/=http://m/", "--mirror", "o=http://u:pw@m/", "list"},
       nullptr,
       2,
       "wrenhollow-emulator: invalid mirror rule o=http://m/: FROM is not an http or https URL\n"},
      {{"list"},
       "https://o/=http://m/ junk",
       2,
       "wrenhollow-emulator: WRENHOLLOW_EMULATOR_MIRRORS: invalid mirror rule junk: expected "
       "FROM=TO\n"},
      // Rules on the command line mean the variable is never read.
      {{"--mirror", "https://o/=http://m/", "list"}, "junk", 42, ""},
      {{"--help"}, "junk", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    if (c.variable != nullptr) {
      setenv("WRENHOLLOW_EMULATOR_MIRRORS", c.variable, 1);
    } else {
      unsetenv("WRENHOLLOW_EMULATOR_MIRRORS");
    }
    // Without this, the directory made by the run that returns 42 would still be there for the
    // --help case after it, which must not create one.
    std::filesystem::remove_all(tmp.path() / "env-state");
    EXPECT_EQ(c.code, launch(c.args)) << what;
    EXPECT_EQ(c.err, seen.err) << what;
    // 42 comes from record() alone, so the expected code also tells whether a handler ran and
    // whether the state directory was made.
    EXPECT_EQ(c.code == 42 ? 1 : 0, seen.calls) << what;
    EXPECT_EQ(c.code == 42, std::filesystem::exists(tmp.path() / "env-state")) << what;
  }
}

TEST_F(Entry, BothFormsOfAValueAreTheSameOption) {
  const std::string dir = (tmp.path() / "joined").string();
  // The joined form is cut at its first '=', so "--default-id=a=b" gives "a=b". In the separate
  // form the next word is taken whole, which makes "--x=y" a value. "--json=1" follows the command
  // word and is passed on uncut.
  EXPECT_EQ(42, launch({"--state=" + dir, "--default-id=a=b", "--mirror=https://o/=http://m/",
                        "--ca-bundle", "--x=y", "-q", "list", "--json=1"}));
  EXPECT_EQ(dir, seen.options.state_dir.string());
  EXPECT_EQ("a=b", seen.options.default_id);
  EXPECT_EQ("--x=y", seen.options.ca_bundle);
  EXPECT_EQ((std::vector<std::string>{"https://o/=http://m/"}), rule_texts(seen.mirrors));
  EXPECT_EQ((std::vector<std::string>{"--json=1"}), seen.args);
  // The mirror rule accepted above is refused once TO carries a user and password.
  EXPECT_EQ(2, launch({"--mirror=https://o/=http://u:pw@m/", "list"}));
  EXPECT_EQ(0, seen.calls);
}

// A row made up for the test: the command line, the usage text and the configuration files
// know it from its row alone.
bool set_fake(Options& options, const std::string& value, std::string& error) {
  if (value == "bad") {
    // The launcher prints this text behind its own prefix, so the setter has to name the option
    // itself.
    error = "invalid --fake-option value \"bad\"";
    return false;
  }
  // Stored in app_version because record() already carries that field back from the session, which
  // makes the row's effect visible without a new field.
  options.app_version = "fake " + value;
  return true;
}

TEST_F(Entry, AFakeOptionRowIsParsedPrintedAndReadFromAFile) {
  std::vector<OptionRow> rows(global_option_table().begin(), global_option_table().end());
  rows.push_back({"--fake-option", nullptr, OptionKind::value, "THING",
                  "a made-up option\nwith a second line", set_fake, nullptr});
  // The table points into rows, so rows must be complete before this line and stay alive through
  // the launches.
  const OptionTable table = {rows.data(), rows.size()};

  EXPECT_EQ(42, launch({"--fake-option", "one", "list"}, table));
  EXPECT_EQ("fake one", seen.options.app_version);
  EXPECT_EQ(42, launch({"--fake-option=two", "list"}, table));
  EXPECT_EQ("fake two", seen.options.app_version);
  EXPECT_EQ(2, launch({"--fake-option=bad", "list"}, table));
  EXPECT_EQ("wrenhollow-emulator: invalid --fake-option value \"bad\"\n", seen.err);
  // With the default table the same words are unknown, which shows that the added row alone made
  // them work.
  EXPECT_EQ(2, launch({"--fake-option", "one", "list"}));
  EXPECT_EQ("wrenhollow-emulator: unknown option --fake-option\n", seen.err);

  EXPECT_EQ(0, launch({"--help"}, table));
  // Option help starts at column 22. With its indent "--fake-option THING" takes 21 characters,
  // which leaves a single space, so the help moves to the next line and its second line gets the
  // same indent. The row was added last, hence the blank line that ends the options.
  EXPECT_NE(std::string::npos,
            seen.out.find("  --verbose (-v)      show each HTTP request and response status\n"
                          "  --fake-option THING\n"
                          "                      a made-up option\n"
                          "                      with a second line\n"
                          "\n"))
      << seen.out;

  Options options;
  std::vector<std::string> warnings;
  apply_config_text("fake-option = three\n", "cfg", options, warnings, table);
  EXPECT_EQ(std::vector<std::string>{}, warnings);
  EXPECT_EQ("fake three", options.app_version);
  apply_config_text("fake-option = three\n", "cfg", options, warnings);
  EXPECT_EQ(std::vector<std::string>{"cfg:1: unknown key fake-option"}, warnings);
}

}  // namespace
