#pragma once
// The updater's HTTP client (libcurl): one client for the manifest request and the download.
// TLS is always verified unless a dangerous setting says otherwise, and plain http is
// refused, on redirects too, unless insecure transport was allowed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"

namespace corvane::updates {

inline constexpr std::string_view kAcceptJson = "application/json";
inline constexpr std::string_view kAcceptBinary = "application/octet-stream";

struct HttpClientOptions {
  std::string user_agent;
  std::vector<std::pair<std::string, std::string>> headers;  // configured extra headers
  bool allow_insecure_transport = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // Development builds: a certificate trusted for this one host (the local test portal).
  std::string extra_trusted_cert_pem;
  std::string extra_trusted_host;
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than this many bytes per second for this long is cut off.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // However steadily it trickles, one request (redirects included) may take no longer than
  // `overall_base` plus one second for each `min_average_bytes` of its size: the announced
  // Content-Length, else the largest body allowed.
  std::chrono::seconds overall_base{120};
  std::uint64_t min_average_bytes = std::uint64_t{16} * 1024;
  // Aborts a transfer in progress when signalled (application exit).
  const base::StopSignal* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, names as sent
  std::vector<std::uint8_t> body;
};

// Called with the length of each received chunk of a 2xx body and the total when known.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

inline constexpr std::string_view kBodyTooLargeError = "the server sent more than the allowed size";
inline constexpr std::string_view kTransferTooLongError = "the transfer took too long and was cut off";

// The longest one request of `size` bytes may take under `options`.
std::chrono::milliseconds transfer_time_limit(const HttpClientOptions& options, std::uint64_t size);

// A Content-Length value: decimal digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The updater's User-Agent: "corvane-updater/<version>".
std::string updater_user_agent();

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);

  // GET with `accept` unless a configured header sets Accept. A transport failure is an
  // error; any HTTP status is a response. Redirects are followed (at most 10). A body longer
  // than `max_body` bytes fails, by its Content-Length before it is received or as soon as
  // it grows past the limit, so memory stays bounded whatever the server sends.
  Result<HttpResponse> get(const std::string& url, std::string_view accept,
                           const ChunkCallback& on_chunk = {},
                           std::uint64_t max_body = kDefaultMaxBody) const;

  static constexpr std::uint64_t kDefaultMaxBody = std::uint64_t{1024} * 1024;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace corvane::updates
