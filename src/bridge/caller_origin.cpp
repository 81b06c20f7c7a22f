/*
 * Parses a caller's address and tests its scheme and host for the local kind; an address that does
 * not parse keeps the remote default, with no address set.
 */
#include "bridge/caller_origin.h"

#include "config/configuration.h"

namespace corvane::bridge {

CallerOrigin classify_caller(std::string_view address) {
  CallerOrigin caller;
  caller.address = config::parse_url(address);
  if (caller.address) {
    const auto& url = *caller.address;
    const bool asset_origin = url.scheme == config::kAssetScheme && url.host == config::kAssetHost;
    const bool call_scheme = url.scheme == config::kCallScheme;
    if (asset_origin || call_scheme) caller.kind = CallerOrigin::Kind::Local;
  }
  return caller;
}

}  // namespace corvane::bridge
