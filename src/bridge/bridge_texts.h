/*
 * Holds the wording of page-visible failures in one place: constants for fixed texts, and inline
 * functions where a name, key or limit has to be put in. The functions copy their arguments into a
 * new string, so callers may pass views of temporaries. They insert names exactly as given,
 * without escaping, so code that places a result inside a script must encode it there.
 */
#pragma once
// Every text the page bridge and the call dispatch give back to a page, and the header names
// of the request route.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::bridge::texts {

// Request route: header names (HTTP header names are matched case-insensitively).
inline constexpr std::string_view kInvokeKeyHeader = "Corvane-Invoke-Key";
// bridge_scripts writes this name and the other three header names into the page's scripts, so the
// sending side follows a change made here.
inline constexpr std::string_view kCallbackHeader = "Corvane-Callback";
inline constexpr std::string_view kErrorHeader = "Corvane-Error";
inline constexpr std::string_view kOutcomeHeader = "Corvane-Outcome";
// Unlike the header names, the two outcome values are not among those that bridge_scripts fills
// in, so check the script sources before changing them.
inline constexpr std::string_view kOutcomeOk = "ok";
inline constexpr std::string_view kOutcomeError = "error";

// Request route: transport errors.
inline constexpr std::string_view kMethodNotAllowed = "only POST and OPTIONS are allowed";
inline constexpr std::string_view kNoWebview = "failed to acquire webview reference";
inline constexpr std::string_view kUnknownContentType = "unknown content type";
inline constexpr std::string_view kMissingOrigin = "missing Origin header";
inline constexpr std::string_view kOriginNotString = "Origin header value must be a string";
inline constexpr std::string_view kOriginNotUrl = "Origin header is not a valid URL";

// For kCallbackHeader this gives "missing Corvane-Callback header".
inline std::string missing_header(std::string_view header) {
  return "missing " + std::string(header) + " header";
}
inline std::string header_not_string(std::string_view header) {
  return std::string(header) + " header value must be a string";
}
inline std::string header_not_numeric(std::string_view header) {
  return std::string(header) + " header value must be a numeric string";
}
inline std::string body_too_large(std::size_t limit) {
  return "the request body is larger than " + std::to_string(limit) + " bytes";
}
inline std::string content_type_not_implemented(std::string_view type) {
  return "content type " + std::string(type) + " is not implemented";
}

// Call dispatch.
inline std::string not_allowed_by_acl(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}
inline std::string plugin_not_found(std::string_view service) {
  return "plugin " + std::string(service) + " not found";
}
inline std::string command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}
// The key comes first here, but the command comes first in missing_required_key and
// bytes_payload_for_key. All are string_views, so swapped arguments still compile.
inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}
// Arguments passes this as the detail of invalid_args, so a page sees both: "invalid args `count`
// for command `attention`: command attention missing required key count".
inline std::string missing_required_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}
inline std::string bytes_payload_for_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}
// Also used as a detail, with the key in its camel-case form.
inline std::string duplicate_member(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// The one diagnostic line the application writes; it never holds key values.
inline constexpr std::string_view kInvokeKeyMismatch =
    "corvane-portal: refused a page call: the invoke key did not match";

// Event names.
inline std::string invalid_event_name(std::string_view name) {
  return "invalid event name \"" + std::string(name) +
         "\": only letters, digits, \"-\", \"/\", \":\" and \"_\" are allowed";
}

// Page-message route: what is written to the page's console for a malformed message.
inline constexpr std::string_view kMessageNotObject = "invalid IPC message: expected a JSON object";
// Bridge passes kMaxPageCallBytes, 64 * 1024, so the text says "larger than 65536 bytes". A
// message of exactly that length is still within the limit.
inline std::string message_too_large(std::size_t limit) {
  return "invalid IPC message: larger than " + std::to_string(limit) + " bytes";
}
inline std::string message_field_missing(std::string_view field) {
  return "invalid IPC message: missing field `" + std::string(field) + "`";
}
// `expected` completes the phrase "must be", so it needs its own article: "a string", not
// "string".
inline std::string message_field_type(std::string_view field, std::string_view expected) {
  return "invalid IPC message: field `" + std::string(field) + "` must be " + std::string(expected);
}

}  // namespace corvane::bridge::texts
