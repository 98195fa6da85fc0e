// Tests of policy parsing and validation and of the handler command line.

#include "core/policy.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace kavor::sandbox {
namespace {

// Every list is nonempty and the flags differ from each other, so a parse that drops, empties or
// swaps a member fails the equality checks.
Policy valid_policy() {
  Policy policy;
  policy.protocol = std::string(kPolicyProtocol);
  policy.command = "C:\\tools\\handler.exe";
  policy.args = {"--mode", "fast"};
  policy.cwd = "C:\\work";
  policy.code = {"C:\\tools\\handler.exe"};
  policy.read = {"C:\\data"};
  policy.write = {"C:\\out"};
  policy.network = true;
  policy.process = false;
  policy.diagnostic = true;
  policy.env_keys = {"PATH"};
  return policy;
}

// Each item is escaped through append_json_string; an empty vector gives "[]".
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    append_json_string(out, items[i]);
  }
  return out + "]";
}

std::string json_text(const std::string& value) {
  std::string out;
  append_json_string(out, value);
  return out;
}

// Values come out in the same order as kKeys, so the object form, the array form and the
// index-based edits in the rejection test all agree; index 7, for example, is network.
std::vector<std::string> member_texts(const Policy& p) {
  return {json_text(p.protocol),
          json_text(p.command),
          json_list(p.args),
          json_text(p.cwd),
          json_list(p.code),
          json_list(p.read),
          json_list(p.write),
          p.network ? "true" : "false",
          p.process ? "true" : "false",
          p.diagnostic ? "true" : "false",
          json_list(p.env_keys)};
}

// Eleven keys; this order is also the position order of the array form.
const std::vector<std::string> kKeys = {"protocol", "command",    "args",    "cwd",
                                        "code",     "read",       "write",   "network",
                                        "process",  "diagnostic", "env_keys"};

// Builds the object form with keys in kKeys order; other orders are checked separately with
// literal text.
std::string object_text(const Policy& p) {
  const auto values = member_texts(p);
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += json_text(kKeys[i]) + ":" + values[i];
  }
  return out + "}";
}

// The positional form: the same eleven values without keys, which the parser also accepts.
std::string array_text(const Policy& p) {
  const auto values = member_texts(p);
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? "," : "") + values[i];
  return out + "]";
}

// Views the string's bytes as an unsigned byte span of the same length, so embedded NUL bytes stay
// part of the input.
SandboxExpected<Policy> parse_text(std::string_view text) {
  return parse_policy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Checks a policy only through its object form, so the validation tests below go through the full
// parser.
bool accepts(const Policy& policy) {
  return parse_text(object_text(policy)).has_value();
}

// Every rejection below must equal this one error; the tests never expect a finer code.
const auto kInvalid = fail(SandboxErrorCode::PolicyInvalid);

TEST(SandboxPolicyParse, AcceptsObjectAndArrayForms) {
  const Policy policy = valid_policy();
  EXPECT_EQ(parse_text(object_text(policy)), policy);
  EXPECT_EQ(parse_text(array_text(policy)), policy);
  // Leading and trailing space, tab, carriage return and line feed are all allowed around the
  // value.
  EXPECT_EQ(parse_text(" \t\r\n" + object_text(policy) + "\n \t\r"), policy);

  const std::string reordered =
      R"({"env_keys":["PATH"],"diagnostic":true,"process":false,"network":true,)"
      R"("write":["C:\\out"],"read":["C:\\data"],"code":["C:\\tools\\handler.exe"],)"
      R"("cwd":"C:\\work","args":["--mode","fast"],"command":"C:\\tools\\handler.exe",)"
      R"("protocol":"kavor-windows-sandbox-policy-v1"})";
  EXPECT_EQ(parse_text(reordered), policy);

  const std::string spaced =
      "{ \"protocol\" : \"kavor-windows-sandbox-policy-v1\" , \"command\" : "
      "\"C:\\\\tools\\\\handler.exe\", \"args\" : [ ] , \"cwd\" : \"C:\\\\w\", \"code\" : [ "
      "\"C:\\\\tools\\\\handler.exe\" ], \"read\":[], \"write\":[], \"network\":false, "
      "\"process\":true, \"diagnostic\":false, \"env_keys\":[] }";
  // Whitespace around every token is allowed, and empty lists parse as empty vectors.
  const auto parsed = parse_text(spaced);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->args.empty());
  EXPECT_TRUE(parsed->process);
}

TEST(SandboxPolicyParse, RejectsEveryDeviationFromTheShape) {
  const Policy policy = valid_policy();
  const std::string object = object_text(policy);
  // Drops the outer braces so cases can rebuild the object with extra or altered members.
  const std::string body = object.substr(1, object.size() - 2);  // members without braces
  std::vector<std::string> values = member_texts(policy);
  // Cycles through the eleven values, so counts of 10 and 12 give arrays one short and one long.
  const auto array_of = [&](std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += (i > 0 ? "," : "") + values[i % values.size()];
    return out + "]";
  };
  // Rebuilds the full object with a single value replaced, so each case breaks only one member.
  const auto with_member = [&](std::size_t field, const std::string& value) {
    auto copy = values;
    copy[field] = value;
    std::string out = "{";
    for (std::size_t i = 0; i < copy.size(); ++i) {
      out += (i > 0 ? "," : "") + json_text(kKeys[i]) + ":" + copy[i];
    }
    return out + "}";
  };
  const auto without_member = [&](std::size_t field) {
    std::string out = "{";
    bool first = true;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i == field) continue;
      out += (first ? "" : ",") + json_text(kKeys[i]) + ":" + values[i];
      first = false;
    }
    return out + "}";
  };

  // Only space, tab, CR and LF count as whitespace after the value, so form feed and NUL are
  // rejected; unknown keys, repeated keys, a byte order mark and keys differing in case are also
  // rejected.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty input", ""},
      {"only whitespace", " \n"},
      {"second object after the first", object + object},
      {"second object after a line feed", object + "\n{}"},
      {"non-whitespace after the value", object + " x"},
      {"form feed after the value", object + "\f"},
      {"NUL after the value", object + std::string(1, '\0')},
      {"byte order mark", "\xEF\xBB\xBF" + object},
      {"comment key", "{\"comment\":\"x\"," + body + "}"},
      {"network twice", "{" + body + ",\"network\":false}"},
      {"missing env_keys", without_member(10)},
      {"missing protocol", without_member(0)},
      {"empty object", "{}"},
      {"trailing comma", "{" + body + ",}"},
      {"array of ten", array_of(10)},
      {"array of twelve", array_of(12)},
      {"empty array", "[]"},
      {"null flag", with_member(7, "null")},
      {"string flag", with_member(8, "\"true\"")},
      {"number flag", with_member(9, "1")},
      {"string for a list", with_member(2, "\"--mode\"")},
      {"number in a list", with_member(4, "[\"C:\\\\tools\\\\handler.exe\",1]")},
      {"null in a list", with_member(10, "[null]")},
      {"nested list", with_member(5, "[[\"C:\\\\data\"]]")},
      {"list for a string", with_member(1, "[\"C:\\\\tools\\\\handler.exe\"]")},
      {"null for a string", with_member(3, "null")},
      {"object for a string", with_member(0, "{}")},
      {"capitalised literal", with_member(7, "True")},
      {"invalid UTF-8 in a string", with_member(2, "[\"\xC3\"]")},
      {"lone surrogate escape", with_member(2, "[\"\\ud800\"]")},
      {"single quotes", with_member(1, "'C:\\\\tools\\\\handler.exe'")},
      {"top-level string", "\"policy\""},
      {"top-level null", "null"},
      {"key differing in case",
       "{\"Protocol\"" + body.substr(std::string("\"protocol\"").size()) + "}"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(parse_text(text), kInvalid) << name;
}

TEST(SandboxPolicyParse, SizeLimitIsCheckedBeforeParsing) {
  const std::string object = object_text(valid_policy());
  // Pads with spaces to exactly kPolicyMaxBytes, which the assertion pins at 1,048,576; one more
  // space is rejected although the text is otherwise valid.
  std::string text = object + std::string(kPolicyMaxBytes - object.size(), ' ');
  ASSERT_EQ(text.size(), 1'048'576U);
  EXPECT_TRUE(parse_text(text));
  text.push_back(' ');
  EXPECT_EQ(parse_text(text), kInvalid);
}

TEST(SandboxPolicyValidate, ProtocolAndCounts) {
  Policy p = valid_policy();
  // The protocol must match byte for byte; a later version or a trailing space fails.
  p.protocol = "kavor-windows-sandbox-policy-v2";
  EXPECT_FALSE(accepts(p));
  p.protocol = std::string(kPolicyProtocol) + " ";
  EXPECT_FALSE(accepts(p));

  p = valid_policy();
  // 1024 arguments pass and 1025 fail; env_keys likewise allows 512 but not 513.
  p.args.assign(1024, "a");
  EXPECT_TRUE(accepts(p));
  p.args.push_back("a");
  EXPECT_FALSE(accepts(p));

  p = valid_policy();
  p.env_keys.assign(512, "PATH");
  EXPECT_TRUE(accepts(p));
  p.env_keys.push_back("PATH");
  EXPECT_FALSE(accepts(p));

  p = valid_policy();
  // 2000 code, 1000 read and 1096 write paths, 4096 in all, pass; one more write path fails.
  p.code.assign(2000, p.command);
  p.read.assign(1000, "C:\\r");
  p.write.assign(1096, "C:\\w");
  EXPECT_TRUE(accepts(p));
  p.write.push_back("C:\\w");
  EXPECT_FALSE(accepts(p));
}

TEST(SandboxPolicyValidate, EnvKeys) {
  // Keys made of ASCII letters, digits and underscore pass at any length shown, up to 5000
  // characters; hyphens, spaces, '=', dots, empty keys, non-ASCII bytes and the listed names in
  // the spellings shown fail, while longer names such as TEMPDIR pass.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"Path", "PATH"}, true},
      {{"_", "A1", "z9_Z", "TEMPDIR", "LOCALAPPDATA2"}, true},
      {{std::string(5000, 'K')}, true},
      {{"temp"}, false},
      {{"Tmp"}, false},
      {{"SystemRoot"}, false},
      {{"localappdata"}, false},
      {{"MY-VAR"}, false},
      {{""}, false},
      {{"A B"}, false},
      {{"A=B"}, false},
      {{"\xC3\x89T\xC3\x89"}, false},
      {{"PATH", "bad.key"}, false},
  };
  for (const auto& [keys, valid] : cases) {
    // env_keys_invalid must agree with the full parse; the last key labels the failing case, and
    // every case has one.
    EXPECT_EQ(env_keys_invalid(keys), !valid) << keys.back();
    Policy p = valid_policy();
    p.env_keys = keys;
    EXPECT_EQ(accepts(p), valid) << keys.back();
  }
}

TEST(SandboxPolicyValidate, ArgsWithNulAreRejected) {
  Policy p = valid_policy();
  // Built with an explicit length of 3, since a plain literal would end at the NUL.
  p.args = {"ok", std::string("a\0b", 3)};
  EXPECT_TRUE(args_contain_nul(p.args));
  EXPECT_EQ(parse_text(object_text(p)), kInvalid);
  const std::vector<std::string> fine = {"", "a b", "\"", "\xE2\x82\xAC"};
  EXPECT_FALSE(args_contain_nul(fine));
}

// The command must appear in code byte for byte, at any position; a path that differs only in case
// fails.
TEST(SandboxPolicyValidate, CommandMustBeListedAsCode) {
  Policy p = valid_policy();
  p.code = {"C:\\tools\\other.exe"};
  EXPECT_FALSE(accepts(p));
  p.code = {"C:\\TOOLS\\handler.exe"};
  EXPECT_FALSE(accepts(p));
  p.code = {"C:\\tools\\other.exe", "C:\\tools\\handler.exe"};
  EXPECT_TRUE(accepts(p));
}

TEST(SandboxPolicyValidate, DrivePathRule) {
  // A valid path is an ASCII drive letter, colon, backslash and at least one component; wildcards,
  // non-ASCII names and names like COM0, COM10 or CONSOLE pass.
  const std::vector<std::string> good = {
      "C:\\a",
      "c:\\a",
      "Z:\\dir\\file.txt",
      "C:\\f*le?<name>|x",
      "C:\\na\xC3\xAFve\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB",
      "C:\\com0",
      "C:\\LPT0\\CONSOLE",
      "C:\\.git",
      "C:\\repo\\.git\\config",
      "C:\\icon.ico",
      "C:\\a b\\c",
      "C:\\COM10",
      "C:\\nul_x",
      "C:\\\"quoted\"",
  };
  // Rejected: forward slashes, device and UNC prefixes, empty components, a trailing separator,
  // dot or space, "." and ".." components, a colon past the drive, device names such as nul, con,
  // prn, aux, COM1 or LPT9 in any case or with an extension, and NUL bytes.
  const std::vector<std::string> bad = {
      "",
      "C",
      "C:",
      "C:\\",
      "C:/a",
      "C:\\a/b",
      "\\\\server\\share",
      "\\\\?\\C:\\a",
      "1:\\a",
      "\xC3\xA9:\\a",
      "C;\\a",
      "C:a\\b",
      "CC:\\a",
      "C:\\a\\\\b",
      "C:\\a\\",
      "C:\\a.",
      "C:\\a ",
      "C:\\dir.\\b",
      "C:\\.",
      "C:\\..",
      "C:\\a\\..\\b",
      "C:\\a:b",
      "C:\\file:stream",
      "C:\\nul.txt",
      "C:\\x\\LpT9",
      "C:\\Com1.log",
      "C:\\con",
      "C:\\PRN.tar.gz",
      "C:\\aux\\x",
      std::string("C:\\a\0b", 6),
  };
  for (const auto& path : good) {
    EXPECT_TRUE(is_valid_drive_path(path)) << path;
  }
  for (const auto& path : bad) {
    EXPECT_FALSE(is_valid_drive_path(path)) << path;
  }

  // Every path field of the policy goes through the rule.
  const auto with = [](auto change) {
    Policy p = valid_policy();
    change(p);
    return accepts(p);
  };
  // Changes command and code[0] together, so only the path rule can reject it.
  EXPECT_FALSE(with([](Policy& p) { p.command = p.code[0] = "C:\\nul.exe"; }));
  EXPECT_FALSE(with([](Policy& p) { p.cwd = "C:\\"; }));
  EXPECT_FALSE(with([](Policy& p) { p.code.push_back("C:/x"); }));
  EXPECT_FALSE(with([](Policy& p) { p.read.push_back("C:\\x\\"); }));
  EXPECT_FALSE(with([](Policy& p) { p.write.push_back("C:\\x."); }));
  // A component starting with a dot passes; only a trailing dot fails.
  EXPECT_TRUE(with([](Policy& p) { p.write.push_back("C:\\x\\.y"); }));
}

TEST(SandboxCommandLine, QuotesEveryArgument) {
  // Each argument gets quotes even when it has no space; backslashes double only before a quote or
  // the closing quote, and each quote gets a backslash, so a\"b becomes "a\\\"b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"two words", R"("two words")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\b")"},
      {R"(a\\b)", R"("a\\b")"},
      {R"(a\)", R"("a\\")"},
      {R"(a\\)", R"("a\\\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(\\")", R"("\\\\\"")"},
      {"\t", "\"\t\""},
  };
  for (const auto& [raw, quoted] : cases) EXPECT_EQ(quote_argument(raw), quoted) << raw;
  const std::vector<std::string> args = {"x y", ""};
  // The command is quoted like an argument but its backslash stays single; arguments follow,
  // separated by single spaces.
  EXPECT_EQ(build_command_line("C:\\h.exe", args), R"("C:\h.exe" "x y" "")");
  EXPECT_EQ(build_command_line("C:\\h.exe", {}), R"("C:\h.exe")");
}

// The Windows C runtime's splitting of a command line: the program name ends at the first
// whitespace outside quotes, with quotes toggling and no escapes; then arguments, where 2n
// backslashes before a quote give n and the quote toggles, 2n+1 give n and a literal quote,
// and "" inside quotes is a literal quote.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string program;
  bool quoted = false;
  // The program name keeps every backslash and drops the quotes, so a quoted path with spaces
  // splits back whole.
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    } else {
      program.push_back(c);
    }
  }
  argv.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool in_quotes = false;
    while (i < line.size()) {
      std::size_t backslashes = 0;
      // Counts the whole run of backslashes first, since their meaning depends on whether a quote
      // follows.
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        // An odd count keeps half, rounded down, and a literal quote, so three backslashes and a
        // quote give one backslash and a quote.
        if (backslashes % 2 == 1) {
          arg.push_back('"');
          ++i;
        } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          in_quotes = !in_quotes;
          ++i;
        }
        continue;
      }
      // Backslashes not followed by a quote stay as they are.
      arg.append(backslashes, '\\');
      if (i >= line.size()) break;
      if (!in_quotes && (line[i] == ' ' || line[i] == '\t')) break;
      arg.push_back(line[i]);
      ++i;
    }
    argv.push_back(arg);
  }
  return argv;
}

TEST(SandboxCommandLine, SplitsBackIntoTheSameArguments) {
  // The command path holds spaces, so the quoting of the program name is checked as well.
  const std::string command = "C:\\Program Files\\tool dir\\h.exe";
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"", "", ""},
      {"a", "b c", "\t"},
      {"\"", "\"\"", "a\"b\"c", "\"quoted\""},
      {"\\", "\\\\", "a\\", "a\\\\", "dir\\sub\\"},
      {"\\\"", "a\\\\\"b", "\\\\\\\"x"},
      {"na\xC3\xAFve", "\xF0\x9F\x98\x80 \xE2\x82\xAC", "\xD1\x84\\"},
      {" leading", "trailing ", "  "},
  };
  for (const auto& args : lists) {
    const auto split = split_command_line(build_command_line(command, args));
    std::vector<std::string> expected = {command};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(split, expected);
  }

  // A fixed seed keeps all 2000 rounds the same on each run.
  std::mt19937 random(20261214);
  // Backslash appears three times and the quote twice, to favour the hard cases; drawing below
  // size() - 1 never picks the trailing byte alone, so picking the lead byte appends the whole
  // two-byte character and the text stays valid UTF-8.
  const std::string alphabet = "ab \t\\\"\"\\\\\xC3\xA9";
  for (int round = 0; round < 2000; ++round) {
    // Up to four arguments per round, each up to eight characters.
    std::vector<std::string> args(random() % 5);
    for (auto& arg : args) {
      const auto length = random() % 9;
      for (unsigned k = 0; k < length; ++k) {
        const char c = alphabet[random() % (alphabet.size() - 1)];
        if (c == '\xC3') {
          arg += "\xC3\xA9";
        } else {
          arg.push_back(c);
        }
      }
    }
    std::vector<std::string> expected = {command};
    expected.insert(expected.end(), args.begin(), args.end());
    ASSERT_EQ(split_command_line(build_command_line(command, args)), expected);
  }
}

TEST(SandboxCommandLine, LengthRuleCountsUtf16UnitsAfterQuoting) {
  // "C:\h.exe" is 10 units; one argument adds a space and its quoted form.
  const auto policy_with_arg = [](std::string arg) {
    Policy p = valid_policy();
    // The quoted command gives 10 units; one argument adds a space and its quoted form, so 32,753
    // letters make 10 + 1 + 32,755 = 32,766 units.
    p.command = "C:\\h.exe";
    p.code = {p.command};
    p.args = {std::move(arg)};
    return p;
  };
  EXPECT_TRUE(accepts(policy_with_arg(std::string(32'753, 'a'))));   // 32,766 units
  EXPECT_FALSE(accepts(policy_with_arg(std::string(32'754, 'a'))));  // 32,767 units

  // Each double quote becomes two units.
  EXPECT_TRUE(accepts(policy_with_arg(std::string(32'751, 'a') + "\"")));
  EXPECT_FALSE(accepts(policy_with_arg(std::string(32'752, 'a') + "\"")));

  // Trailing backslashes are doubled.
  EXPECT_TRUE(accepts(policy_with_arg(std::string(32'751, 'a') + "\\")));
  EXPECT_FALSE(accepts(policy_with_arg(std::string(32'752, 'a') + "\\")));

  // A character outside the Basic Multilingual Plane counts two, one inside it one.
  std::string wide;
  // 16,376 four-byte characters outside the Basic Multilingual Plane are two units each, 32,752 in
  // all; with one letter the argument matches the largest accepted plain one.
  for (int i = 0; i < 16'376; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf16_length(wide), 32'752U);
  EXPECT_TRUE(accepts(policy_with_arg(wide + "a")));
  // The euro sign counts one unit, so this argument reaches 32,754 units and the line totals
  // 32,767, which is rejected.
  EXPECT_FALSE(accepts(policy_with_arg(wide + "\xE2\x82\xAC"
                                              "a")));
  EXPECT_EQ(utf16_length("\xE2\x82\xAC\xC3\xA9"
                         "a"),
            3U);
}

}  // namespace
}  // namespace kavor::sandbox
