/*
 * Tests the text that starts the program at login: a property list for macOS and a desktop entry
 * for XDG desktops. Fixed expected strings pin the exact output, and two small readers decode it
 * again to show that the values come back unchanged. Both readers return nullopt for text they
 * cannot accept, so a missing escape shows up as a failure and not as a slightly different value.
 * A separate check decides which paths are refused.
 */
#include "system/launch_agent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::system {
namespace {

constexpr std::string_view kExe = "/Applications/Corvane Portal.app/Contents/MacOS/corvane-portal";

TEST(LaunchAgentPlist, MatchesTheFileLaunchdReadsByteForByte) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "  <key>Label</key>\n"
      "  <string>Corvane Portal</string>\n"
      "  <key>AssociatedBundleIdentifiers</key>\n"
      "  <array></array>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array><string>/Applications/Corvane Portal.app/Contents/MacOS/corvane-portal</string>"
      "<string>--hidden</string></array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  </dict>\n"
      "</plist>";
  EXPECT_EQ(launch_agent_plist("Corvane Portal", kExe), expected);
}

TEST(LaunchAgentPlist, EscapesXmlSpecialCharactersInBothValues) {
  const std::string plist = launch_agent_plist("A&B <x>", "/Apps/Tom & \"Jerry's\" <1>.app/run");
  EXPECT_NE(plist.find("  <string>A&amp;B &lt;x&gt;</string>\n"), std::string::npos) << plist;
  EXPECT_NE(plist.find("  <array><string>/Apps/Tom &amp; &quot;Jerry&apos;s&quot; &lt;1&gt;.app/run</string>"
                       "<string>--hidden</string></array>\n"),
            std::string::npos)
      << plist;
}

// A small reader for the subset of XML the property list uses: checks that tags nest, that
// '&' only starts a known entity and that text holds no raw markup, and collects the
// decoded text of every <string> element.
std::optional<std::vector<std::string>> read_plist_strings(std::string_view xml) {
  // Skip the two prologue lines; they hold no values.
  for (int line = 0; line < 2; ++line) {
    // Left in place, the XML declaration and the DOCTYPE would be pushed as open elements that
    // nothing closes.
    const auto lf = xml.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    xml.remove_prefix(lf + 1);
  }
  // Names of the elements not yet closed, innermost last.
  std::vector<std::string> open;
  std::vector<std::string> strings;
  std::string text;
  std::size_t i = 0;
  while (i < xml.size()) {
    const char c = xml[i];
    if (c == '<') {
      const auto end = xml.find('>', i);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view tag = xml.substr(i + 1, end - i - 1);
      if (tag.find_first_of("<&") != std::string_view::npos) return std::nullopt;
      if (tag.starts_with('/')) {
        // A closing tag must match the innermost open element, which is what proves that the tags
        // nest.
        if (open.empty() || open.back() != tag.substr(1)) return std::nullopt;
        if (open.back() == "string") strings.push_back(text);
        open.pop_back();
      } else if (!tag.ends_with('/')) {
        // Cuts off attributes, so <plist version="1.0"> is stored as plist and matches </plist>.
        // Self-closing tags such as <true/> never get here and leave nothing open.
        open.emplace_back(tag.substr(0, tag.find(' ')));
      }
      // Clearing at every tag keeps the line breaks and indentation between elements out of the
      // next string.
      text.clear();
      i = end + 1;
    } else if (c == '&') {
      // Without a closing semicolon this is a bare ampersand, which means the writer failed to
      // escape one.
      const auto end = xml.find(';', i);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view name = xml.substr(i + 1, end - i - 1);
      if (name == "amp")
        text += '&';
      else if (name == "lt")
        text += '<';
      else if (name == "gt")
        text += '>';
      else if (name == "quot")
        text += '"';
      else if (name == "apos")
        text += '\'';
      else if (name == "#13")
        text += '\r';
      else
        return std::nullopt;
      i = end + 1;
    } else if (c == '>' || c == '\r') {
      return std::nullopt;  // would be legal in places, but the writer always escapes it
    } else {
      text += c;
      ++i;
    }
  }
  if (!open.empty()) return std::nullopt;
  return strings;
}

TEST(LaunchAgentPlist, AnyValueGivesAWellFormedFileThatReadsBackTheSame) {
  // Values that already look like markup must stay plain text: a path of &amp; has to be written
  // as &amp;amp; to come back as the same five characters, and the one with closing tags must not
  // add extra strings.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Corvane Portal", std::string(kExe)},
      {"&", "&amp;"},
      {"<plist>", "/a/</string><string>--evil</string>/b"},
      {"\"'", "/x/a&b;c/&#13;"},
      {"line\r\nbreak", "/tab\there/new\nline"},
  };
  for (const auto& [label, exe] : cases) {
    const auto strings = read_plist_strings(launch_agent_plist(label, exe));
    ASSERT_TRUE(strings.has_value()) << label << " | " << exe;
    // Exactly three strings are expected, in file order: the label, then the two program
    // arguments. The empty bundle identifier array adds none.
    EXPECT_EQ(*strings, (std::vector<std::string>{label, exe, "--hidden"}));
  }
}

TEST(XdgAutostartEntry, PlainPath) {
  EXPECT_EQ(xdg_autostart_entry("Corvane Portal", "/opt/corvane-portal/corvane-portal"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane Portal\n"
            "Exec=\"/opt/corvane-portal/corvane-portal\" --hidden\n"
            "Icon=corvane-portal\n"
            "X-GNOME-Autostart-enabled=true\n"
            "NoDisplay=false\n");
}

// Matches the key only at the start of a line. The offset 6 is the length of the line feed plus
// "Exec=", and the search for the end starts one further on so that it does not find that same
// line feed. Gives an empty string if there is no such line.
std::string exec_line(std::string_view entry) {
  const auto start = entry.find("\nExec=");
  if (start == std::string_view::npos) return {};
  const auto end = entry.find('\n', start + 1);
  return std::string(entry.substr(start + 6, end - start - 6));
}

// How a desktop reads an Exec value back: undo the string escapes, split into arguments
// honouring double quotes and backslashes inside them, then turn %% into %.
std::optional<std::vector<std::string>> parse_exec(std::string_view value) {
  // The first pass undoes the string level for the whole value, before any quote is looked at.
  // Four backslashes in the file become two here and one in the second pass.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case '\\':
        unescaped += '\\';
        break;
      case 'n':
        unescaped += '\n';
        break;
      case 't':
        unescaped += '\t';
        break;
      case 'r':
        unescaped += '\r';
        break;
      case 's':
        unescaped += ' ';
        break;
      default:
        return std::nullopt;
    }
  }
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  // Tracks whether an argument has begun, apart from its text, so that "" counts as an empty
  // argument while a run of spaces adds none.
  bool in_arg = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (++i == unescaped.size()) return std::nullopt;
        const char next = unescaped[i];
        // Inside quotes a backslash may only precede these four characters; anything else is
        // refused, not kept as it stands.
        if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
        current += next;
      } else if (c == '%') {
        if (++i == unescaped.size() || unescaped[i] != '%') return std::nullopt;  // field code
        current += '%';
      } else {
        current += c;
      }
    } else if (c == ' ') {
      if (in_arg) args.push_back(current);
      current.clear();
      in_arg = false;
    } else if (c == '"') {
      // A quote does not end the argument, so quoted and bare text that touch are joined into one.
      quoted = in_arg = true;
    } else if (c == '`' || c == '$' || c == '\\' || c == '%') {
      return std::nullopt;  // reserved outside quotes
    } else {
      current += c;
      in_arg = true;
    }
  }
  if (quoted) return std::nullopt;
  // The last argument has no space after it to trigger the push in the loop.
  if (in_arg) args.push_back(current);
  return args;
}

TEST(XdgAutostartEntry, ExecQuotesThePathOnBothEscapeLevels) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // A dollar sign in the path gets one backslash from quoting, which the string level then
  // doubles, so the file holds \\$. A percent sign is doubled just once, since it is no escape at
  // the string level.
  const std::vector<Case> cases = {
      {"/home/ann/My Apps/corvane-portal", R"("/home/ann/My Apps/corvane-portal" --hidden)"},
      {R"(/opt/say "hi"/app)", R"("/opt/say \\"hi\\"/app" --hidden)"},
      {"/opt/$HOME/`id`/app", R"("/opt/\\$HOME/\\`id\\`/app" --hidden)"},
      {R"(/opt/back\slash/app)", R"("/opt/back\\\\slash/app" --hidden)"},
      {"/opt/100%/app", R"("/opt/100%%/app" --hidden)"},
  };
  for (const auto& c : cases) {
    const std::string entry = xdg_autostart_entry("Corvane Portal", c.path);
    EXPECT_EQ(exec_line(entry), c.exec) << c.path;
    // The comparison above pins the spelling; this one shows that the spelling also decodes to the
    // original path as a single argument, even with spaces in it.
    EXPECT_EQ(parse_exec(exec_line(entry)), (std::vector<std::string>{c.path, "--hidden"})) << c.path;
  }
}

TEST(XdgAutostartEntry, ControlCharactersSurviveTheRoundTrip) {
  // A raw line feed would end the Exec line early and cut the path short, so it has to be written
  // as an escape. The tail puts all the characters that are special inside quotes side by side.
  const std::string path = "/opt/a\tb/c\nd/e\rf/\\\"$`%";
  EXPECT_EQ(parse_exec(exec_line(xdg_autostart_entry("Corvane Portal", path))),
            (std::vector<std::string>{path, "--hidden"}));
}

TEST(LoginItemPaths, ControlCharactersThatNeitherFormatCarriesAreRefused) {
  EXPECT_FALSE(has_unwritable_characters("/opt/corvane portal/app"));
  // Tab, line feed and carriage return are accepted because both formats can escape them, and
  // \xc3\xa9 is a complete two-byte UTF-8 character.
  EXPECT_FALSE(has_unwritable_characters("/opt/\t\n\r/\xc3\xa9/app"));
  // The length is given because a plain literal would stop at the NUL: five bytes before it, the
  // NUL itself and four after it make 10.
  EXPECT_TRUE(has_unwritable_characters(std::string_view("/opt/\0/app", 10)));
  EXPECT_TRUE(has_unwritable_characters("/opt/\x1b[31m/app"));
  EXPECT_TRUE(has_unwritable_characters("/opt/\x1f"));
  // In UTF-8 \xe9 opens a three-byte sequence, but a slash follows where a continuation byte is
  // needed. In the next case the text ends before the second byte of the sequence.
  EXPECT_TRUE(has_unwritable_characters("/opt/latin1-\xe9/app"));
  EXPECT_TRUE(has_unwritable_characters("/opt/cut-\xc3"));
}

}  // namespace
}  // namespace corvane::system
