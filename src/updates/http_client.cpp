/*
 * Performs one GET through libcurl, following redirects itself, and returns the status, headers
 * and body of the last response. Each hop gets a fresh curl handle and a fresh Transfer, whose
 * address curl passes back to the callbacks: on_header collects headers and the announced length,
 * on_body gathers the bytes, and on_progress checks cancellation and elapsed time. A callback can
 * only tell curl to stop, so it leaves the cause in a Transfer flag that get() turns into an error
 * text. The start time is carried from hop to hop, so redirects do not reset the time limit.
 */
#include "updates/http_client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include "base/ascii.h"
#include "config/configuration.h"
#include "config/url.h"
#include "updates/curl_library.h"

namespace corvane::updates {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::string_view kUserAgentProduct = "corvane-updater/";

// The library's function table is reached through this pointer, so it must stay valid until the
// handle is released.
struct CurlDeleter {
  const CurlLibrary* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlLibrary* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

// State of one request hop.
struct Transfer {
  const CurlLibrary* api = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;
  // Announced length of the response being received; empty when there was no Content-Length or it
  // could not be parsed.
  std::optional<std::uint64_t> total;
  const ChunkCallback* on_chunk = nullptr;
  const base::StopSignal* cancel = nullptr;
  // Invariant: response.body never grows past this; on_body relies on it for its subtraction.
  std::uint64_t max_body = 0;
  // Set before a callback stops the transfer, because curl's own result code would only show a
  // generic write error.
  bool too_large = false;
  // The whole request's clock: it started with the first hop.
  const HttpClientOptions* options = nullptr;
  std::chrono::steady_clock::time_point started;
  bool too_long = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Curl hands over one header line per call, not null-terminated. Returning anything but the full
// length makes curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx, for instance): forget the previous headers.
    t.response.headers.clear();
    t.total.reset();
    return size * count;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and lands here; it must still be reported as
  // consumed.
  if (colon == std::string_view::npos) return size * count;
  const auto name = trim(line.substr(0, colon));
  const auto value = trim(line.substr(colon + 1));
  try {
    t.response.headers.emplace_back(std::string(name), std::string(value));
  } catch (...) {
    return 0;
  }
  if (base::ascii_iequals(name, "content-length")) {
    t.total = parse_content_length(value);
    long status = 0;
    t.api->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // Announced too large: stop before receiving any of it (a redirect's body is not kept).
    if (t.total && *t.total > t.max_body && !(status >= 300 && status < 400)) {
      t.too_large = true;
      return 0;
    }
  }
  return size * count;
}

// Returning less than the received length makes curl fail the transfer, which is how both the size
// limit and a caught exception end it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Nothing may unwind through curl's C frames: a failure here ends the transfer instead.
  if (n > t.max_body - t.response.body.size()) {
    t.too_large = true;
    return 0;
  }
  try {
    // Reserves once, on the first chunk. The limit is tested again because on_header lets a
    // redirect through even when it announces more, and that number must not size an allocation.
    if (t.response.body.empty() && t.total && *t.total <= t.max_body)
      t.response.body.reserve(static_cast<std::size_t>(*t.total));
    t.response.body.insert(t.response.body.end(), data, data + n);
    long status = 0;
    t.api->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // Bodies of redirects and error statuses are stored but not reported, so they do not count as
    // download progress. The second test skips an empty std::function, the default argument.
    if (t.on_chunk && *t.on_chunk && status >= 200 && status < 300) (*t.on_chunk)(n, t.total);
  } catch (...) {
    return 0;
  }
  return n;
}

// Called at least once a second while a transfer runs, data or not.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel && t.cancel->stop_requested()) return 1;
  // Without a usable announced length the time allowance is that of the largest permitted body.
  const std::uint64_t size = (t.total && *t.total <= t.max_body) ? *t.total : t.max_body;
  if (std::chrono::steady_clock::now() - t.started > transfer_time_limit(*t.options, size)) {
    t.too_long = true;
    // A nonzero return aborts with the same curl code as a cancellation; too_long tells the two
    // apart in get().
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // Checked up front so that signs, spaces and lists are refused: "+12" gives 12, while "++12",
  // "-1" and "12, 12" give nothing.
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Digits that do not fit 64 bits, such as 18446744073709551616, end here and count as no length.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::chrono::milliseconds transfer_time_limit(const HttpClientOptions& options, std::uint64_t size) {
  // At least 1, so that a configured 0 cannot divide by zero.
  const std::uint64_t rate = std::max<std::uint64_t>(options.min_average_bytes, 1);
  // Capped far beyond any real transfer, so that nothing overflows.
  constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 40;
  const std::uint64_t seconds = std::min(size / rate, kMaxSeconds);
  // The remainder is scaled in floating point because multiplying by 1000 could overflow for a
  // huge rate. For 40000 bytes at 16384 per second: 2 whole seconds, 7232 bytes left, 441 ms, so
  // 122441 ms with the default base of 120 s.
  const auto rest_ms = static_cast<std::uint64_t>(static_cast<long double>(size % rate) * 1000 / rate);
  return std::chrono::duration_cast<std::chrono::milliseconds>(options.overall_base) +
         std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(seconds * 1000 + rest_ms));
}

std::string updater_user_agent() { return std::string(kUserAgentProduct) + std::string(config::kVersion); }

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<HttpResponse> HttpClient::get(const std::string& url, std::string_view accept,
                                     const ChunkCallback& on_chunk, std::uint64_t max_body) const {
  auto library = curl_library();
  if (!library) return fail(library.error());
  const CurlLibrary& api = **library;
  const char* protocols = options_.allow_insecure_transport ? "http,https" : "https";
  bool has_accept = false;
  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&api});
  for (const auto& [name, value] : options_.headers) {
    if (base::ascii_iequals(name, "accept")) has_accept = true;
    const std::string line = name + ": " + value;
    // Appending returns the head of the same list, so ownership is released first; otherwise
    // reset() would free the list it had just been given.
    headers.reset(api.slist_append(headers.release(), line.c_str()));
    if (!headers) return fail("could not prepare the request headers");
  }
  if (!has_accept) {
    const std::string line = "Accept: " + std::string(accept);
    headers.reset(api.slist_append(headers.release(), line.c_str()));
    if (!headers) return fail("could not prepare the request headers");
  }

  // Redirects are followed here rather than by curl, so that each hop gets the extra trusted
  // certificate only when it goes to that certificate's host.
  std::string current = url;
  const auto started = std::chrono::steady_clock::now();
  // The bound is inclusive: one initial request plus ten redirects. If the eleventh response
  // redirects too, the loop ends in the error below.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const auto parsed = config::parse_url(current);
    if (!parsed) return fail("invalid request URL: " + current);
    // Checked again for each hop, so an https address cannot redirect to plain http unless that
    // was allowed.
    if (parsed->scheme != "https" && !(options_.allow_insecure_transport && parsed->scheme == "http"))
      return fail("refusing a request over an insecure protocol: " + parsed->scheme);

    std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{&api});
    if (!curl) return fail("could not start an HTTP request");
    Transfer t;
    t.api = &api;
    t.curl = curl.get();
    t.on_chunk = &on_chunk;
    t.cancel = options_.cancel;
    t.max_body = max_body;
    t.options = &options_;
    t.started = started;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    api.easy_setopt(c, CURLOPT_URL, current.c_str());
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    api.easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count() * 1000));
    // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options_.accept_invalid_certs ? 0L : 1L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options_.accept_invalid_hostnames ? 0L : 2L);
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Curl skips the progress callback by default; without this line neither cancellation nor the
    // overall time limit would work.
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (!options_.extra_trusted_cert_pem.empty() && parsed->host == options_.extra_trusted_host) {
      // CURL_BLOB_COPY makes curl take its own copy, so this local struct may go out of scope
      // before the transfer runs.
      curl_blob blob{const_cast<char*>(options_.extra_trusted_cert_pem.data()),
                     options_.extra_trusted_cert_pem.size(), CURL_BLOB_COPY};
      api.easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }

    const CURLcode rc = api.easy_perform(c);
    if (rc != CURLE_OK) {
      // The flags come before the curl codes, since those alone would give a less exact message.
      if (t.too_large) return fail(std::string(kBodyTooLargeError));
      if (t.too_long) return fail(std::string(kTransferTooLongError));
      if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("the request was cancelled");
      if (rc == CURLE_OPERATION_TIMEDOUT) return fail("the transfer was too slow and was cut off");
      return fail(std::string("request failed: ") + (error[0] ? error : api.easy_strerror(rc)));
    }
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    const char* location = nullptr;
    // Curl reports the redirect target as an absolute URL even when Location was relative. A 3xx
    // without a target, such as 304, is returned as an ordinary response.
    if (t.response.status >= 300 && t.response.status < 400 &&
        api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      // Copied now, because the string belongs to the curl handle that is released when this
      // iteration ends.
      current = location;
      continue;
    }
    return std::move(t.response);
  }
  return fail("too many redirects");
}

}  // namespace corvane::updates
