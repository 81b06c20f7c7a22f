/*
 * Checks the generated bridge scripts at two levels. The first test searches their text for the
 * escaped key, the labels and leftover markers. The second writes the same kind of scripts, with
 * an answer script and a token script, to a temporary folder and runs a Node harness on it, whose
 * exit status and output decide the result.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/bridge_scripts.h"
#include "bridge/invoke_key.h"
#include "bridge/page_message.h"
#include "support/skip_or_fail.h"

namespace corvane::bridge {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(BridgeScripts, EmbedsTheKeyOnceAndTheLabels) {
  // The angle brackets make the raw key differ from its escaped form, so the loop below can demand
  // that no script holds the raw one.
  const std::string key = "ab<c/de>fg</h1234567";
  const auto scripts = bridge_scripts(key, "main", "main");
  ASSERT_EQ(scripts.size(), 4u);
  // Only the call machinery holds the key, written with "<" and ">" escaped.
  EXPECT_NE(scripts[1].find("var KEY = \"ab\\u003cc/de\\u003efg\\u003c/h1234567\";"), std::string::npos);
  for (const auto& s : scripts) {
    EXPECT_EQ(s.find(key), std::string::npos);
    EXPECT_EQ(s.find('@'), std::string::npos) << "an unreplaced marker";
  }
  EXPECT_NE(scripts[0].find("label: \"main\""), std::string::npos);
  const auto other = bridge_scripts(key, "second\"</script>", "v");
  EXPECT_NE(other[0].find("label: \"second\\\"\\u003c/script\\u003e\""), std::string::npos);
}

// Runs the scripts in a JavaScript engine against a fake web engine.
TEST(BridgeScripts, BehaveInAJavaScriptEngine) {
  CORVANE_SKIP_UNLESS(std::system("node --version > /dev/null 2>&1") == 0, "node is not installed");
  const auto key = make_invoke_key();
  ASSERT_TRUE(key);
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("corvane-bridge-scripts-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto scripts = bridge_scripts(*key, "main", "main");
  for (std::size_t i = 0; i < scripts.size(); ++i)
    write(dir / ("script" + std::to_string(i) + ".js"), scripts[i]);
  write(dir / "key.txt", *key);
  write(dir / "answer_ok.js",
        answer_script(CallAnswer::success(nlohmann::json{{"text", "</script>\u2028<!--"}, {"n", 1}}), 4242,
                      4343));
  write(dir / "token.js", document_token_script("doc-\"1</script>"));

  // Standard error joins the pipe, so a Node crash message shows up in the failure text.
  const std::string command = std::string("node ") + CORVANE_SOURCE_DIR +
                              "/tests/unit/bridge_scripts_harness.js " + dir.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  // Closing waits for the harness, so the output is read to its end first. Status 0 alone would
  // not show that the harness reached its final "done" line.
  const int status = ::pclose(pipe);
  if (!std::getenv("CORVANE_KEEP_HARNESS_DIR")) fs::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("done 0 failures"), std::string::npos) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
}

}  // namespace
}  // namespace corvane::bridge
