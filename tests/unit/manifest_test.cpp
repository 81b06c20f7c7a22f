#include "updates/manifest.h"

#include <gtest/gtest.h>

namespace corvane::updates {
namespace {

const UpdateTarget kLinux{"linux", "x86_64", "folder"};
const SemVer kRunning{0, 1, 1, {}, {}};

constexpr const char* kSingle = R"({"version":"0.1.2","notes":"n","pub_date":"2026-01-01T00:00:00Z",
  "url":"https://example.org/app.tar.gz","signature":"c2ln"})";

TEST(Manifest, ReadsTheSinglePlatformForm) {
  const auto m = parse_manifest(kSingle);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version_text, "0.1.2");
  EXPECT_EQ(m->notes, "n");
  EXPECT_EQ(m->pub_date, "2026-01-01T00:00:00Z");
  const auto d = choose_download(*m, kLinux);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->url, "https://example.org/app.tar.gz");
  EXPECT_EQ(d->signature, "c2ln");
}

TEST(Manifest, VersionFormsAreEquivalent) {
  for (const char* body :
       {R"({"version":"v0.1.2","url":"https://e.org/a","signature":"s"})",
        R"({"version":"vv0.1.2","url":"https://e.org/a","signature":"s"})",
        R"({"name":"v0.1.2","url":"https://e.org/a","signature":"s"})",
        R"({"name":"0.1.2","notes":null,"pub_date":null,"url":"https://e.org/a","signature":"s"})"}) {
    const auto m = parse_manifest(body);
    ASSERT_TRUE(m) << body << ": " << m.error();
    EXPECT_EQ(m->version_text, "0.1.2") << body;
    EXPECT_EQ(m->version, (SemVer{0, 1, 2, {}, {}})) << body;
  }
}

TEST(Manifest, InvalidManifestsAreRefused) {
  for (const char* body : {
           "",
           "[]",
           "\"0.1.2\"",
           "{",
           "{\"version\":\"0.1.2\"",
           R"({"url":"https://e.org/a","signature":"s"})",
           R"({"version":"0.1","url":"https://e.org/a","signature":"s"})",
           R"({"version":2,"url":"https://e.org/a","signature":"s"})",
           R"({"version":"0.1.2","name":"0.1.2","url":"https://e.org/a","signature":"s"})",
           // The same member twice, at the top level and inside platforms.
           R"({"version":"0.1.2","version":"0.1.3","url":"https://e.org/a","signature":"s"})",
           R"({"version":"0.1.2","url":"https://e.org/a","url":"https://e.org/b","signature":"s"})",
           R"({"version":"0.1.2","platforms":{"linux-x86_64":{"url":"https://e.org/a","signature":"s"},
               "linux-x86_64":{"url":"https://e.org/b","signature":"t"}}})",
           R"({"version":"0.1.2","platforms":{"linux-x86_64":{"url":"https://e.org/a","url":"https://e.org/b",
               "signature":"s"}}})",
           R"({"version":"0.1.2","notes":{"a":1,"a":2},"url":"https://e.org/a","signature":"s"})",
           R"({"version":"0.1.2","notes":5,"url":"https://e.org/a","signature":"s"})",
           R"({"version":"0.1.2","url":"not a url","signature":"s"})",
           R"({"version":"0.1.2","url":7,"signature":"s"})",
           R"({"version":"0.1.2","platforms":[]})",
           R"({"version":"0.1.2","platforms":{"linux-x86_64":{"url":"https://e.org/a"}}})",
           R"({"version":"0.1.2","platforms":{"linux-x86_64":{"signature":"s"}}})",
           R"({"version":"0.1.2","platforms":{"linux-x86_64":"https://e.org/a"}})",
       }) {
    EXPECT_FALSE(parse_manifest(body)) << body;
  }
}

TEST(Manifest, DuplicateErrorNamesTheMember) {
  const auto m =
      parse_manifest(R"({"version":"0.1.2","signature":"a","signature":"b","url":"https://e.org/a"})");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("signature"), std::string::npos) << m.error();
}

TEST(Manifest, SameKeyInDifferentObjectsIsNoDuplicate) {
  const auto m = parse_manifest(R"({"version":"0.1.2","platforms":{
      "linux-x86_64":{"url":"https://e.org/a","signature":"s"},
      "darwin-x86_64":{"url":"https://e.org/b","signature":"t"}},"url":"https://e.org/c"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->platforms->size(), 2u);
}

TEST(Manifest, MissingSinglePlatformFieldsHaveTheirTexts) {
  const auto no_url = parse_manifest(R"({"version":"0.1.2","signature":"s"})");
  ASSERT_TRUE(no_url);
  EXPECT_EQ(choose_download(*no_url, kLinux).error(), kUrlMissingError);
  const auto no_sig = parse_manifest(R"({"version":"0.1.2","url":"https://e.org/a"})");
  ASSERT_TRUE(no_sig);
  EXPECT_EQ(choose_download(*no_sig, kLinux).error(), kSignatureMissingError);
}

TEST(Manifest, PlatformChoicePrefersTheKeyWithThePackageKind) {
  const struct {
    const char* platforms;
    const char* expected_url;  // nullptr: the choice fails
  } cases[] = {
      {R"({"linux-x86_64-folder":{"url":"https://e.org/k","signature":"s"},
           "linux-x86_64":{"url":"https://e.org/p","signature":"s"}})",
       "https://e.org/k"},
      {R"({"linux-x86_64":{"url":"https://e.org/p","signature":"s"}})", "https://e.org/p"},
      {R"({"darwin-x86_64":{"url":"https://e.org/d","signature":"s"},
           "linux-aarch64":{"url":"https://e.org/a","signature":"s"}})",
       nullptr},
      {R"({})", nullptr},
  };
  for (const auto& c : cases) {
    const auto m = parse_manifest(std::string(R"({"version":"0.1.2","platforms":)") + c.platforms + "}");
    ASSERT_TRUE(m) << c.platforms << ": " << m.error();
    const auto d = choose_download(*m, kLinux);
    if (c.expected_url) {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d->url, c.expected_url);
    } else {
      ASSERT_FALSE(d);
      EXPECT_NE(d.error().find("linux-x86_64-folder"), std::string::npos) << d.error();
      EXPECT_NE(d.error().find("`platforms`"), std::string::npos) << d.error();
    }
  }
}

TEST(Manifest, PlatformsWinOverTheSingleForm) {
  const auto m = parse_manifest(R"({"version":"0.1.2","url":"https://e.org/single","signature":"s",
      "platforms":{"linux-x86_64":{"url":"https://e.org/multi","signature":"m"}}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(choose_download(*m, kLinux)->url, "https://e.org/multi");
}

TEST(Manifest, VersionRuleAgainstTheRunningVersion) {
  const struct {
    const char* version;
    bool allow_downgrades;
    bool update;
  } cases[] = {
      {"0.1.1", false, false},         {"0.1.2", false, true},        {"0.1.2-beta.1", false, true},
      {"0.1.0", false, false},         {"0.1.0", true, true},         {"0.1.1", true, false},
      {"0.1.1+build.2", false, false}, {"0.1.1+build.2", true, true}, {"0.1.1-rc.1", false, false},
      {"0.1.1-rc.1", true, true},      {"1.0.0", true, true},
  };
  for (const auto& c : cases) {
    const auto m = parse_manifest(std::string(R"({"url":"https://e.org/a","signature":"s","version":")") +
                                  c.version + "\"}");
    ASSERT_TRUE(m) << c.version;
    const auto r = evaluate_manifest(*m, kRunning, kLinux, c.allow_downgrades);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), c.update) << c.version << " downgrades=" << c.allow_downgrades;
  }
}

TEST(Manifest, MissingPlatformFailsEvenWhenNotNewer) {
  for (const char* version : {"0.1.0", "0.1.1", "0.1.2"}) {
    const auto m =
        parse_manifest(std::string(R"({"version":")") + version +
                       R"(","platforms":{"darwin-x86_64-app":{"url":"https://e.org/a","signature":"s"}}})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(evaluate_manifest(*m, kRunning, kLinux, false)) << version;
  }
  const auto single = parse_manifest(R"({"version":"0.1.0","url":"https://e.org/a"})");
  ASSERT_TRUE(single);
  EXPECT_EQ(evaluate_manifest(*single, kRunning, kLinux, false).error(), kSignatureMissingError);
}

}  // namespace
}  // namespace corvane::updates
