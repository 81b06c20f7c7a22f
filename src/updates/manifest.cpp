/*
 * Turns the body of an updater response into a ReleaseManifest and picks from it the download for
 * one target. parse_manifest reads the body twice, first as a stream of events that refuses
 * repeated member names, then into a document whose fields are checked one after another; the
 * first failure ends the parse with its message. evaluate_manifest works on the parsed result,
 * comparing versions through is_update and finding the entry through choose_download. Nothing is
 * kept between calls, and signatures pass through as text with only their type checked.
 */
#include "updates/manifest.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/url.h"

namespace corvane::updates {
namespace {

using nlohmann::json;

// Walks the document once without building it, refusing an object that names a member
// twice (the DOM reader would silently keep the last one).
class DuplicateMemberCheck final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Each open object has its own set of names, so a name may recur in nested or sibling objects:
  // {"a":{"url":1},"b":{"url":2}} passes, while {"url":1,"url":2} stops at the second key.
  bool start_object(std::size_t) override {
    objects_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!objects_.back().insert(name).second) {
      duplicate_ = name;
      // Returning false ends the walk at once and makes sax_parse return false, which is how
      // parse_manifest learns of the duplicate.
      return false;
    }
    return true;
  }
  bool end_object() override {
    objects_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  std::string error() const {
    if (!duplicate_.empty()) return "duplicate field `" + duplicate_ + "` in the updater response";
    return "invalid JSON in the updater response: " + error_;
  }

 private:
  // A stack with the innermost open object last; a key event comes only inside an object, so
  // back() has a set to work on.
  std::vector<std::set<std::string>> objects_;
  std::string duplicate_;
  std::string error_;
};

std::string invalid(std::string_view what) { return "invalid updater response: " + std::string(what); }

// The outer Result fails on a wrong type, while the inner optional is empty for an absent or null
// member. An empty string still counts as present.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(invalid(std::string("`") + key + "` must be a string or null"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> url_text(const json& value, std::string_view where) {
  if (!value.is_string()) return fail(invalid(std::string(where) + " `url` must be a string"));
  auto text = value.get<std::string>();
  // The parse serves only as a check; the caller gets the text exactly as it was received.
  if (!config::parse_url(text)) return fail(invalid(std::string(where) + " `url` is not a valid URL"));
  return text;
}

// Both members are looked up before either is checked, so a missing `signature` is reported ahead
// of a malformed `url`. Members other than these two are ignored, unlike in read_rollout.
Result<PlatformEntry> read_platform_entry(const std::string& key, const json& value) {
  const std::string where = "platform `" + key + "`";
  if (!value.is_object()) return fail(invalid(where + " must be an object"));
  const auto url = value.find("url");
  const auto signature = value.find("signature");
  if (url == value.end()) return fail(invalid(where + " has no `url`"));
  if (signature == value.end()) return fail(invalid(where + " has no `signature`"));
  auto url_value = url_text(*url, where);
  if (!url_value) return fail(url_value.error());
  if (!signature->is_string()) return fail(invalid(where + " `signature` must be a string"));
  return PlatformEntry{std::move(*url_value), signature->get<std::string>()};
}

// `start` and `days` are required, `halted` keeps the default of Rollout when absent, and an
// unknown member fails the whole response.
Result<Rollout> read_rollout(const json& value) {
  if (!value.is_object()) return fail(invalid("`rollout` must be an object"));
  Rollout rollout;
  bool has_start = false;
  bool has_days = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "start") {
      if (!member.is_string()) return fail(invalid("`rollout.start` must be a string"));
      const auto start = parse_rfc3339(member.get_ref<const std::string&>());
      if (!start) return fail(invalid("`rollout.start` is not an RFC 3339 date-time"));
      rollout.start = *start;
      has_start = true;
    } else if (key == "days") {
      // Whole numbers only: 7.0 is a float to the reader and refused like "7".
      if (!member.is_number_integer()) return fail(invalid("`rollout.days` must be a whole number"));
      // An unsigned value too large for int64 wraps to a negative one, for example
      // 18446744073709551615 to -1, and so falls to the lower limit below.
      const auto days = member.get<std::int64_t>();
      if (days < kMinRolloutDays || days > kMaxRolloutDays)
        return fail(invalid("`rollout.days` must be from 1 to 30"));
      rollout.days = static_cast<int>(days);
      has_days = true;
    } else if (key == "halted") {
      if (!member.is_boolean()) return fail(invalid("`rollout.halted` must be true or false"));
      rollout.halted = member.get<bool>();
    } else {
      return fail(invalid("unknown member `rollout." + key + "`"));
    }
  }
  if (!has_start) return fail(invalid("`rollout` has no `start`"));
  if (!has_days) return fail(invalid("`rollout` has no `days`"));
  return rollout;
}

}  // namespace

Result<ReleaseManifest> parse_manifest(std::string_view body) {
  DuplicateMemberCheck check;
  if (!json::sax_parse(body, &check)) return fail(check.error());
  // With exceptions turned off by the last argument, a failed parse comes back as a discarded
  // value, which the next line tests.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return fail(invalid("not JSON"));
  if (!doc.is_object()) return fail(invalid("not a JSON object"));

  ReleaseManifest manifest;
  // `name` is accepted in place of `version`; both at once name the version twice.
  const auto version = doc.find("version");
  const auto name = doc.find("name");
  if (version != doc.end() && name != doc.end()) return fail(invalid("duplicate field `version`"));
  // Presence decides here, not content: a null `version` beside a `name` was already refused as a
  // duplicate, and a null one alone fails the string check below.
  const auto version_it = version != doc.end() ? version : name;
  if (version_it == doc.end()) return fail(invalid("missing field `version`"));
  if (!version_it->is_string()) return fail(invalid("`version` must be a string"));
  // get_ref refers to the string inside doc instead of making a temporary copy, so the text stays
  // valid while doc lives.
  const auto text = strip_leading_v(version_it->get_ref<const std::string&>());
  const auto parsed = parse_semver(text);
  if (!parsed) return fail(invalid("`version` is not a semantic version"));
  manifest.version_text = std::string(text);
  manifest.version = *parsed;

  auto notes = optional_text(doc, "notes");
  if (!notes) return fail(notes.error());
  manifest.notes = std::move(*notes);
  auto pub_date = optional_text(doc, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  manifest.pub_date = std::move(*pub_date);

  // An absent or null `platforms` leaves the field unset, but an empty object sets an empty map,
  // and choose_download then fails instead of turning to the top-level `url`.
  if (const auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail(invalid("`platforms` must be an object"));
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, value] : platforms->items()) {
      auto entry = read_platform_entry(key, value);
      // One malformed entry refuses the whole response, even if it belongs to a platform other
      // than the caller's.
      if (!entry) return fail(entry.error());
      entries.emplace(key, std::move(*entry));
    }
    manifest.platforms = std::move(entries);
  }
  if (const auto url = doc.find("url"); url != doc.end() && !url->is_null()) {
    // "the" fills the place of a platform's name, giving messages such as "the `url` must be a
    // string".
    auto value = url_text(*url, "the");
    if (!value) return fail(value.error());
    manifest.url = std::move(*value);
  }
  auto signature = optional_text(doc, "signature");
  if (!signature) return fail(signature.error());
  manifest.signature = std::move(*signature);
  if (const auto rollout = doc.find("rollout"); rollout != doc.end() && !rollout->is_null()) {
    auto read = read_rollout(*rollout);
    if (!read) return fail(read.error());
    manifest.rollout = *read;
  }
  return manifest;
}

// When `platforms` is set it alone decides, and the top-level pair is not consulted. The keys are
// tried in the order platform_keys gives them, and the first match wins.
Result<PlatformEntry> choose_download(const ReleaseManifest& manifest, const UpdateTarget& target) {
  if (manifest.platforms) {
    const auto keys = platform_keys(target);
    for (const auto& key : keys)
      if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
    // front() and back() need platform_keys to return at least one key.
    return fail("the platform `" + keys.front() + "` or `" + keys.back() +
                "` was not found in the `platforms` object of the updater response");
  }
  if (!manifest.url) return fail(std::string(kUrlMissingError));
  if (!manifest.signature) return fail(std::string(kSignatureMissingError));
  return PlatformEntry{*manifest.url, *manifest.signature};
}

// With running 2.0.0 and candidate 1.9.0 the answer is true if downgrades are allowed and false
// otherwise. The candidate goes first in the comparison, so a positive result means it ranks
// higher.
bool is_update(const SemVer& running, const SemVer& candidate, bool allow_downgrades) {
  if (allow_downgrades) return differs(running, candidate);
  return compare_precedence(candidate, running) > 0;
}

Result<std::optional<PlatformEntry>> evaluate_manifest(const ReleaseManifest& manifest, const SemVer& running,
                                                       const UpdateTarget& target, bool allow_downgrades) {
  const bool update = is_update(running, manifest.version, allow_downgrades);
  // The download is chosen before the version result is used, so a manifest lacking an entry for
  // this target is an error even when it offers nothing newer. Success with an empty optional
  // means there is no update.
  auto download = choose_download(manifest, target);
  if (!download) return fail(download.error());
  if (!update) return std::optional<PlatformEntry>{};
  return std::optional<PlatformEntry>(std::move(*download));
}

}  // namespace corvane::updates
