// The updater against a local HTTP(S) server: request headers, protocol rules, redirects,
// certificate trust, and a whole check, download, verification and installation.
#include <chrono>
#include <csignal>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include "config/configuration.h"
#include "system/local_file_system.h"
#include "update_test_support.h"
#include "updates/http_client.h"
#include "updates/manifest.h"
#include "updates/updater.h"

// Runs the HTTP client and the whole updater against a Python server started as a child process,
// which gets a temporary folder as its root. Tests put files or manifests in that folder, build a
// client or updater with the options under test, and request URLs made from the server's port. The
// update fixture adds an installed bundle, a signing key and a signed archive; there a check
// yields a release, which is then handed to the download and installation. Transfer limits and
// Content-Length parsing are tested without the server. The child inherits this environment.
extern char** environ;

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs the test server script for the life of the object.
class LocalServer {
 public:
  // Starts the script and waits for it to write its port into a file. A failed start does not
  // throw here but leaves the port at 0, which callers must check before using a URL. The optional
  // tls strings, a certificate path and a key path, go last on the command line.
  LocalServer(const fs::path& root, const fs::path& work, std::vector<std::string> tls = {}) {
    // The object's address goes into the name, so two servers alive at once in one work folder do
    // not read each other's port.
    const auto port_file = work / ("port-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::vector<std::string> args{"/usr/bin/python3",
                                  std::string(CORVANE_SOURCE_DIR) + "/tests/unit/update_test_server.py",
                                  root.string(), port_file.string()};
    args.insert(args.end(), tls.begin(), tls.end());
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than -1, and does not search PATH, hence the full
    // path to python3. A pid of 0 marks "no child" for the loop below and for the destructor.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // A loaded machine may take a while to start Python; a server that died will never write.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ && !fs::exists(port_file) && std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs and its pid once it has exited. That
      // also reaps it, so the pid is dropped: the system may give the number to another process,
      // which the destructor would then signal.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (fs::exists(port_file)) {
      const auto b = test::read_bytes(port_file);
      port_ = std::stoi(std::string(b.begin(), b.end()));
    }
  }
  ~LocalServer() {
    // The test for a positive pid matters, because kill with pid 0 signals the whole process
    // group, this test program included. Waiting afterwards leaves no zombie and makes sure the
    // server has stopped before the destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  // The host and scheme only shape the text of the URL. This lets the TLS test reach one server as
  // both localhost and 127.0.0.1.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1",
                  const std::string& scheme = "http") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// The server speaks plain HTTP unless given a certificate, so most tests start from these options
// and change just the one they examine.
HttpClientOptions insecure_options() {
  HttpClientOptions o;
  o.user_agent = updater_user_agent();
  o.allow_insecure_transport = true;
  o.connect_timeout = std::chrono::seconds(5);
  return o;
}

std::string text_of(const HttpResponse& r) { return {r.body.begin(), r.body.end()}; }

// Each test gets a fresh folder and its own server, since gtest builds a new fixture object per
// test.
class UpdateHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    www_ = dir_.path() / "www";
    fs::create_directories(www_);
    server_ = std::make_unique<LocalServer>(www_, dir_.path());
    ASSERT_NE(server_->port(), 0) << "the local test server did not start";
  }
  // Members are destroyed in reverse order, so the server stops while the folder object it works
  // in is still alive. Keep dir_ first.
  TempDir dir_;
  fs::path www_;
  std::unique_ptr<LocalServer> server_;
};

TEST_F(UpdateHttp, SendsAcceptAndUserAgent) {
  const HttpClient client(insecure_options());
  const auto r = client.get(server_->url("/headers"), kAcceptJson);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  // The /headers path answers with the request's own headers as JSON, under lower-case names, so
  // this shows what was really sent.
  const auto headers = nlohmann::json::parse(text_of(*r));
  EXPECT_EQ(headers["accept"], "application/json");
  EXPECT_EQ(headers["user-agent"], "corvane-updater/" + std::string(config::kVersion));

  auto o = insecure_options();
  // The odd case of ACCEPT is deliberate: a configured header must replace the built-in one
  // whatever its case. Here it wins over the kAcceptBinary passed to the call.
  o.headers = {{"ACCEPT", "application/x-custom"}, {"X-Extra", "1"}};
  const auto configured = HttpClient(o).get(server_->url("/headers"), kAcceptBinary);
  ASSERT_TRUE(configured);
  const auto h2 = nlohmann::json::parse(text_of(*configured));
  EXPECT_EQ(h2["accept"], "application/x-custom") << "a configured Accept wins";
  EXPECT_EQ(h2["x-extra"], "1");
}

TEST_F(UpdateHttp, PlainHttpOnlyWhenAllowed) {
  // The address is the same one that works in the test above, so only the switched-off flag can
  // explain the refusal.
  auto o = insecure_options();
  o.allow_insecure_transport = false;
  const auto refused = HttpClient(o).get(server_->url("/headers"), kAcceptJson);
  EXPECT_FALSE(refused);
  const HttpClient client(insecure_options());
  const auto redirected = client.get(server_->url("/redirect-http"), kAcceptJson);
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(redirected->status, 200);
  EXPECT_FALSE(client.get(server_->url("/redirect-file"), kAcceptJson)) << "a redirect never reaches file://";
  // An endless chain of redirects must end as an error rather than keep the caller waiting.
  EXPECT_FALSE(client.get(server_->url("/redirect-loop"), kAcceptJson));
}

TEST_F(UpdateHttp, ReportsStatusesAndChunks) {
  const HttpClient client(insecure_options());
  // An HTTP error status is still a successful result here. The call itself fails for transport
  // errors and broken limits, so callers have to look at the status themselves.
  EXPECT_EQ(client.get(server_->url("/missing"), kAcceptBinary)->status, 404);
  EXPECT_EQ(client.get(server_->url("/204"), kAcceptJson)->status, 204);
  test::write_bytes(www_ / "blob", std::string(300000, 'b'));
  std::size_t received = 0;
  std::optional<std::uint64_t> total;
  // The callback gets the size of each chunk, not a running sum, so the test adds them up. The
  // second argument is the announced total, which is empty when the server gives no length.
  const auto r =
      client.get(server_->url("/blob"), kAcceptBinary, [&](std::size_t n, std::optional<std::uint64_t> t) {
        received += n;
        total = t;
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 300000u);
  EXPECT_EQ(received, 300000u);
  EXPECT_EQ(total, 300000u);
  EXPECT_FALSE(client.get("http://127.0.0.1:1/", kAcceptJson)) << "connection refused is a transport error";
}

TEST_F(UpdateHttp, CancelAbortsATransfer) {
  base::StopSignal stop;
  // Stop is requested before the transfer begins, so the outcome does not depend on timing. The
  // options hold only a pointer, so the signal must outlive the client's use of it.
  stop.request_stop();
  auto o = insecure_options();
  o.cancel = &stop;
  test::write_bytes(www_ / "blob", std::string(100000, 'b'));
  EXPECT_FALSE(HttpClient(o).get(server_->url("/blob"), kAcceptBinary));
}

// The limit is inclusive: a body of 1048576 bytes passes a limit of 1048576. An oversized body is
// refused with the same error whether its announced length gives it away or the bytes do.
TEST_F(UpdateHttp, BodiesAreBoundedAndStalledTransfersCutOff) {
  test::write_bytes(www_ / "two-mib.json", std::string(2 << 20, ' '));
  test::write_bytes(www_ / "one-mib.json", std::string(1 << 20, ' '));
  const HttpClient client(insecure_options());
  const struct {
    const char* path;
    std::uint64_t limit;
    bool accepted;
  } cases[] = {
      {"/one-mib.json", 1 << 20, true},
      {"/two-mib.json", 1 << 20, false},  // refused by its Content-Length
      {"/announced-huge", 1 << 20, false},
      {"/endless", 8 << 20, false},  // cut off while receiving
  };
  for (const auto& c : cases) {
    std::uint64_t received = 0;
    const auto r = client.get(
        server_->url(c.path), kAcceptBinary,
        [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, c.limit);
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.path << (r ? "" : ": " + r.error());
    // Progress must not report more than the limit even for /endless, where the excess shows only
    // as data arrives.
    EXPECT_LE(received, c.limit) << c.path;
    if (!r) {
      EXPECT_EQ(r.error(), kBodyTooLargeError) << c.path;
    }
  }

  auto slow = insecure_options();
  // One second below the minimum speed is enough to give up. The 30-second bound further down is
  // kept loose for slow machines; it only shows that the stall did not hang the call.
  slow.low_speed_time = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  const auto stalled = HttpClient(slow).get(server_->url("/stall"), kAcceptBinary);
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().find("too slow"), std::string::npos) << stalled.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(UpdateHttp, ATransferHasATimeLimitProportionalToItsSize) {
  // The trickles are never slower than the slow-transfer limit and always take 2 s or more.
  auto o = insecure_options();
  // One byte a second over 600 seconds keeps the slow-transfer rule from firing first. With the
  // base at 0 as well, the limit is purely size divided by the minimum average speed.
  o.low_speed_bytes = 1;
  o.low_speed_time = std::chrono::seconds(600);
  o.overall_base = std::chrono::seconds(0);
  const struct {
    const char* path;
    std::uint64_t min_average_bytes;
    std::uint64_t max_body;
    bool completes;
  } cases[] = {
      {"/trickle", 2000, 1 << 20, false},         // 2000 bytes announced: 1 s
      {"/trickle", 10, 1 << 20, true},            // the same at 10 bytes a second: 200 s
      {"/trickle-unsized", 2000, 2000, false},    // no length: the cap decides, 1 s
      {"/trickle-unsized", 2000, 1 << 20, true},  // a cap of 1 MiB: 524 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.min_average_bytes) + " bytes a second");
    o.min_average_bytes = c.min_average_bytes;
    // The last argument caps the body, and it also stands in for the size when the server
    // announces none. That is why the same unsized trickle fails under a cap of 2000 bytes and
    // completes under 1 MiB.
    const auto r = HttpClient(o).get(server_->url(c.path), kAcceptBinary, {}, c.max_body);
    ASSERT_EQ(static_cast<bool>(r), c.completes) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(r->body.size(), 2000u);
    } else {
      EXPECT_EQ(r.error(), kTransferTooLongError);
    }
  }
}

TEST(TransferTimeLimit, GrowsWithTheSize) {
  HttpClientOptions o;  // 120 s and 16 KiB a second
  using std::chrono::milliseconds;
  EXPECT_EQ(transfer_time_limit(o, 0), milliseconds(120000));
  EXPECT_EQ(transfer_time_limit(o, 16 * 1024), milliseconds(121000));
  // Half a second's worth of data adds 500 ms, so the division must not round to whole seconds.
  EXPECT_EQ(transfer_time_limit(o, 8 * 1024), milliseconds(120500));
  // 512 MiB is 2^29 bytes, and divided by 2^14 bytes a second that gives 2^15, or 32768, seconds
  // on top of the base.
  EXPECT_EQ(transfer_time_limit(o, 512ULL << 20), milliseconds((120 + 32768) * 1000LL)) << "a 512 MiB cap";
  // Multiplying the largest size by 1000 before dividing would wrap round in 64 bits and could
  // give a shorter limit than a small body gets.
  EXPECT_GT(transfer_time_limit(o, UINT64_MAX), transfer_time_limit(o, 512ULL << 20)) << "no overflow";
  // At one byte a second, the largest size is about 1.8e22 ms, more than a signed 64-bit count
  // holds, so the result has to be capped instead of turning negative.
  o.min_average_bytes = 1;
  EXPECT_GT(transfer_time_limit(o, UINT64_MAX), milliseconds(0));
}

TEST(ContentLength, OnlyDigitsWithAnOptionalPlus) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  EXPECT_EQ(parse_content_length("+5"), 5u);
  // This is the largest 64-bit value. The list below has the next number up, which must be refused
  // rather than wrap to 0.
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "-1", "18446744073709551616", " 5", "5 ", "0x10", "1e3", "++5"})
    EXPECT_FALSE(parse_content_length(bad)) << bad;
}

TEST(UpdateTls, DevelopmentCertificateIsTrustedForItsHostOnly) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  // The certificate is self-signed and names both localhost and 127.0.0.1. Name checking alone
  // would therefore accept either address, which leaves the trusted host setting as the only
  // reason for a refusal below.
  ASSERT_EQ(test::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                      test::quote(key) + " -out " + test::quote(cert)),
            0);
  fs::create_directories(dir.path() / "www");
  test::write_bytes(dir.path() / "www" / "ok", "ok");
  LocalServer server(dir.path() / "www", dir.path(), {cert.string(), key.string()});
  ASSERT_NE(server.port(), 0);
  const auto pem = test::read_bytes(cert);

  HttpClientOptions o;
  o.user_agent = updater_user_agent();
  const auto url = server.url("/ok", "localhost", "https");
  EXPECT_FALSE(HttpClient(o).get(url, kAcceptBinary)) << "an unknown certificate is refused";

  // The extra certificate and its host work as a pair: the certificate counts only when the URL's
  // host equals the configured one.
  o.extra_trusted_cert_pem = std::string(pem.begin(), pem.end());
  o.extra_trusted_host = "localhost";
  const auto trusted = HttpClient(o).get(url, kAcceptBinary);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(text_of(*trusted), "ok");
  // The certificate names 127.0.0.1 too; it is still trusted for the configured host alone.
  EXPECT_FALSE(HttpClient(o).get(server.url("/ok", "127.0.0.1", "https"), kAcceptBinary))
      << "trusted for its host only";
  o.extra_trusted_host = "127.0.0.1";
  EXPECT_TRUE(HttpClient(o).get(server.url("/ok", "127.0.0.1", "https"), kAcceptBinary));

  // No extra certificate is given here, so the request that was refused at the start succeeds
  // through this flag alone.
  HttpClientOptions lax;
  lax.accept_invalid_certs = true;
  EXPECT_TRUE(HttpClient(lax).get(url, kAcceptBinary)) << "dangerousAcceptInvalidCerts";
}

// A whole update against the local server.
class RemoteUpdate : public UpdateHttp {
 protected:
  void SetUp() override {
    // The base setup has to come first, as the steps below need its folder and the server's port.
    UpdateHttp::SetUp();
    // Resolved to its canonical form because tests compare whole paths with those the updater
    // reports, and a symbolic link in the temporary path could make equal places look different.
    apps_ = fs::canonical(dir_.path()) / "apps";
    bundle_ = apps_ / "Corvane Portal";
    test::write_marked_bundle(bundle_, "0.1.1", "old");
    key_ = test::make_minisign_key(dir_.path());
    ASSERT_FALSE(key_.pubkey.empty());

    // The packed folder has another name than the installed one, so the installation must go by
    // the installed bundle's path and not by the archive's folder.
    const auto src = dir_.path() / "src" / "corvane-portal-0.1.2";
    test::write_marked_bundle(src, "0.1.2", "new");
    archive_ = test::tar_gz_of(src, www_ / "app.tar.gz");
    ASSERT_FALSE(archive_.empty());
    // The text after the file is the signature's trusted comment, which minisign signs as well.
    // The version in it lets the updater tell that an archive really is the release the manifest
    // names.
    signature_ = test::minisign_sign(key_, www_ / "app.tar.gz", "timestamp:1\tversion:0.1.2");
    // The manifest says v0.1.2 with a leading v, while the check is expected to report 0.1.2.
    write_manifest("manifest.json", "v0.1.2", server_->url("/app.tar.gz"), signature_);
    // The repeated key is the fault here. nlohmann::json accepts duplicates by default, so the
    // manifest reader has to refuse them itself.
    test::write_bytes(www_ / "bad.json", R"({"version":"0.1.2","version":"0.1.3"})");
  }

  // The only platform entry is linux-x86_64, without a bundle type, so these updates are found
  // through the second, more general key.
  void write_manifest(const std::string& name, const std::string& version, const std::string& url,
                      const std::string& signature) {
    nlohmann::json m = {{"version", version},
                        {"notes", "fixes"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    test::write_bytes(www_ / name, m.dump());
  }

  // Builds an updater that believes it runs version 0.1.1 from the installed bundle. The path
  // callback captures the fixture, so the updater must not outlive it. Passing a file system lets
  // a test make single operations fail.
  RemoteUpdater updater(std::vector<std::string> endpoints, system::FileSystem* files = nullptr) {
    UpdaterSettings s;
    s.endpoints = std::move(endpoints);
    s.pubkey = key_.pubkey;
    s.dangerous_insecure_transport_protocol = true;
    UpdaterEnvironment env;
    env.current_version = "0.1.1";
    env.target = {"linux", "x86_64", "folder"};
    env.executable_path = [this]() -> Result<fs::path> { return bundle_ / "corvane-portal"; };
    env.touch = [](const fs::path&) {};
    env.file_system = files;
    // The new bundle's --version, without running it.
    env.probe_version = [](const fs::path&) -> Result<std::string> {
      // The answer has the form of a whole output line, with the name in front and a newline at
      // the end. The packed program is only the text "new" and could not be run.
      return std::string("Corvane Portal 0.1.2\n");
    };
    return RemoteUpdater(std::move(s), std::move(env));
  }

  fs::path apps_, bundle_;
  test::MinisignKey key_;
  std::vector<std::uint8_t> archive_;
  std::string signature_;
};

TEST_F(RemoteUpdate, EndpointsAreTriedInOrder) {
  // The 500 and the 404 answers are passed over and the third endpoint supplies the release.
  const auto found =
      updater({server_->url("/500"), server_->url("/missing"), server_->url("/manifest.json")}).check();
  ASSERT_TRUE(found) << found.error();
  // The result has two layers: the outer one says whether the check worked, the inner one whether
  // there is an update. Both must be tested before the double dereference.
  ASSERT_TRUE(*found);
  const auto& r = **found;
  EXPECT_EQ(r.version, "0.1.2");
  EXPECT_EQ(r.current_version, "0.1.1");
  EXPECT_EQ(r.notes, "fixes");
  EXPECT_EQ(r.download_url, server_->url("/app.tar.gz"));
  EXPECT_EQ(r.signature, signature_);
  EXPECT_EQ(r.bundle_path, bundle_);
  EXPECT_EQ(r.executable, bundle_ / "corvane-portal");

  // The second endpoint does offer an update, so an empty result shows that 204 stops the search
  // instead of moving on.
  const auto none = updater({server_->url("/204"), server_->url("/manifest.json")}).check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << "204 ends the check with no update";

  const auto not_found = updater({server_->url("/missing")}).check();
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), kNoValidReleaseError);

  EXPECT_FALSE(updater({server_->url("/bad.json"), server_->url("/manifest.json")}).check())
      << "an invalid 2xx answer fails at once";

  // Nothing is expected to listen on port 1. When no endpoint answers, the caller should see why
  // the connection failed rather than the general message a 404 leads to.
  const auto refused = updater({"http://127.0.0.1:1/u.json"}).check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), kNoValidReleaseError) << "the transport error is kept";

  const auto empty = updater({}).check();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kNoEndpointsError);
}

TEST_F(RemoteUpdate, EndpointVariablesReachTheServer) {
  fs::create_directories(www_ / "linux" / "x86_64");
  // The manifest lies at the path that the finished URL should name. A variable left unfilled or
  // filled wrongly would lead to a 404 and a failed check.
  write_manifest("linux/x86_64/0.1.1.json", "0.1.2", server_->url("/app.tar.gz"), signature_);
  const auto found = updater({server_->url("/{{target}}/%7B%7Barch%7D%7D/{{current_version}}.json")}).check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(*found);
}

TEST_F(RemoteUpdate, DownloadsVerifiesAndInstalls) {
  auto u = updater({server_->url("/manifest.json")});
  const auto found = u.check();
  ASSERT_TRUE(found && *found);
  int finished = 0;
  std::size_t received = 0;
  const auto r = u.download_and_install(
      **found, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, [&] { ++finished; });
  ASSERT_TRUE(r) << r.error();
  // The finish callback comes exactly once, however many chunks were reported, and the chunk sizes
  // must add up to the archive's size.
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(received, archive_.size());
  const auto b = test::read_bytes(bundle_ / "corvane-portal");
  EXPECT_EQ(std::string(b.begin(), b.end()), "new");
  (*r)->finish();
}

// An update is still reported, but the release carries a reason in not_installable. The download
// refuses on its own as well, so a caller that ignores the reason changes nothing.
TEST_F(RemoteUpdate, ACopyOutsideABundleChecksButNeverInstalls) {
  // The executable alone in a folder of other files, as in a Downloads folder.
  const auto downloads = apps_ / "Downloads";
  fs::create_directories(downloads);
  test::write_bytes(downloads / "corvane-portal", "old");
  test::write_bytes(downloads / "holiday.jpg", "photo");
  UpdaterSettings s;
  s.endpoints = {server_->url("/manifest.json")};
  s.pubkey = key_.pubkey;
  s.dangerous_insecure_transport_protocol = true;
  UpdaterEnvironment env;
  env.current_version = "0.1.1";
  env.target = {"linux", "x86_64", "folder"};
  env.executable_path = [&]() -> Result<fs::path> { return downloads / "corvane-portal"; };
  RemoteUpdater u(std::move(s), std::move(env));
  const auto found = u.check();
  ASSERT_TRUE(found && *found) << "it still checks";
  EXPECT_NE((*found)->not_installable.find("corvane-portal.bundle"), std::string::npos)
      << (*found)->not_installable;
  std::size_t received = 0;
  const auto r = u.download_and_install(
      **found, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(received, 0u) << "nothing is downloaded";
  // The names are compared as a set because directory iteration has no fixed order. An extra name
  // would mean that something was left behind in the user's folder.
  EXPECT_EQ(std::set<std::string>({"corvane-portal", "holiday.jpg"}), [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads)) names.insert(e.path().filename().string());
    return names;
  }());
}

TEST_F(RemoteUpdate, NothingIsDownloadedWhenTheInstallationCannotSucceed) {
  // The folder beside the bundle refuses new folders, as a system-wide one does for a user.
  class NoRoomBeside final : public system::LocalFileSystem {
   public:
    // Everything else keeps the behaviour of the real file system. Each request is recorded, so
    // the test can check where the folder was wanted and under which prefix.
    Result<fs::path> make_temp_dir(const fs::path& parent, std::string_view prefix) override {
      asked.emplace_back(parent, prefix);
      return fail("Permission denied");
    }
    std::vector<std::pair<fs::path, std::string>> asked;
  } no_room;
  // The order matters: the second case leaves notes.txt in the bundle, so the first has to run
  // while the bundle is still unchanged.
  const struct {
    const char* name;
    system::FileSystem* files;
    std::function<void()> prepare;
    const char* error_part;
  } cases[] = {
      {"nothing can be made beside the bundle", &no_room, [] {},
       "cannot write beside the application folder"},
      {"the bundle holds a file it does not list", nullptr,
       [&] { test::write_bytes(bundle_ / "notes.txt", "mine"); }, "notes.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto u = updater({server_->url("/manifest.json")}, c.files);
    const auto found = u.check();
    ASSERT_TRUE(found && *found);
    std::size_t received = 0;
    const auto r = u.download_and_install(
        **found, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    // A count of 0 shows that the obstacle was found before any data was fetched, not after a full
    // download.
    EXPECT_EQ(received, 0u) << "nothing is downloaded";
    const auto b = test::read_bytes(bundle_ / "corvane-portal");
    EXPECT_EQ(std::string(b.begin(), b.end()), "old");
  }
  // Just one folder was asked for, beside the bundle and not in the system's temporary folder.
  ASSERT_EQ(no_room.asked.size(), 1u);
  EXPECT_EQ(no_room.asked[0].first, apps_);
  EXPECT_EQ(no_room.asked[0].second, ".Corvane Portal.update-");

  // Control: with room beside it and only its own files, the same release installs.
  fs::remove(bundle_ / "notes.txt");
  auto u = updater({server_->url("/manifest.json")});
  const auto installed = u.download_and_install(*u.check().value(), {}, {});
  ASSERT_TRUE(installed) << installed.error();
  (*installed)->finish();
  // Counts the entries of the folder that holds the bundle. One means that only the bundle itself
  // remains after finish.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1)
      << "the trial folder is gone";
}

TEST_F(RemoteUpdate, AManifestOfOneMebibyteIsReadAndOneByteMoreIsRefused) {
  constexpr std::size_t kMebibyte = std::size_t{1} << 20;
  // A valid manifest of exactly `size` bytes: its notes fill it up.
  const auto manifest_of = [&](std::size_t size) {
    nlohmann::json m = {
        {"version", "0.1.2"},
        {"notes", ""},
        {"platforms", {{"linux-x86_64", {{"url", server_->url("/app.tar.gz")}, {"signature", signature_}}}}}};
    // The dump with empty notes gives the size of everything else, and each n adds exactly one
    // byte as it needs no escaping. The size asked for must be at least that large, or the
    // unsigned subtraction wraps round.
    m["notes"] = std::string(size - m.dump().size(), 'n');
    return m.dump();
  };
  struct Case {
    std::size_t size;
    bool read;
  };
  // 1048576 bytes are read and 1048577 are refused, so the manifest's limit is inclusive like the
  // client's.
  for (const Case c : {Case{kMebibyte, true}, Case{kMebibyte + 1, false}}) {
    SCOPED_TRACE(c.size);
    const std::string body = manifest_of(c.size);
    ASSERT_EQ(body.size(), c.size);
    test::write_bytes(www_ / "big.json", body);
    const auto r = updater({server_->url("/big.json")}).check();
    if (c.read) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->version, "0.1.2");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kBodyTooLargeError);
    }
  }
}

// Each case copies the good release and changes one thing, so a refusal points to that change. All
// run against the same bundle, which is examined once at the end.
TEST_F(RemoteUpdate, BadDownloadsLeaveTheBundleAlone) {
  auto u = updater({server_->url("/manifest.json")});
  auto release = *u.check().value();

  auto missing = release;
  missing.download_url = server_->url("/gone.tar.gz");
  const auto r404 = u.download_and_install(missing, {}, {});
  ASSERT_FALSE(r404);
  EXPECT_EQ(r404.error(), "Download request failed with status: 404");

  // The archive and its signature are still valid, but the signed comment says 0.1.2 and no longer
  // matches the release.
  auto wrong_version = release;
  wrong_version.version = "0.1.3";
  EXPECT_FALSE(u.download_and_install(wrong_version, {}, {}));

  auto other_data = release;
  // One added byte is enough: the signature belongs to the original archive.
  test::write_bytes(www_ / "other.tar.gz", std::string(archive_.begin(), archive_.end()) + "x");
  other_data.download_url = server_->url("/other.tar.gz");
  EXPECT_FALSE(u.download_and_install(other_data, {}, {}));

  auto unsigned_version = release;
  test::write_bytes(www_ / "unsigned.tar.gz", std::string(archive_.begin(), archive_.end()));
  unsigned_version.download_url = server_->url("/unsigned.tar.gz");
  // Signed with the right key over the same bytes, but the trusted comment has only a timestamp.
  // The updater's settings leave require_signed_version at its default, and that is what refuses
  // it.
  unsigned_version.signature = test::minisign_sign(key_, www_ / "unsigned.tar.gz", "timestamp:1");
  const auto refused = u.download_and_install(unsigned_version, {}, {});
  ASSERT_FALSE(refused) << "a signature without its version is refused by default";
  EXPECT_NE(refused.error().find("requireSignedVersion"), std::string::npos) << refused.error();

  // After four refusals the program must still hold its old content.
  const auto b = test::read_bytes(bundle_ / "corvane-portal");
  EXPECT_EQ(std::string(b.begin(), b.end()), "old");
}

}  // namespace
}  // namespace corvane::updates
