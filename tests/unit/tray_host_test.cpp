// Whether a tray host shows the icon, followed through what the bus tells in the orders it
// tells it: a watcher coming, going and coming back, registrations accepted and refused, hosts
// registering and leaving, peers reading the item and leaving, and answers that arrive late.
#include "shell/tray_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::shell {
namespace {

using Event = TrayHostState::Event;

// One event fed to the state, with the answer apply() must give to it.
struct Step {
  Event event;
  // A value is the new hosted answer, and nullopt means it stayed as it was. A first HostPresent
  // after HostAbsent tells true; a second one tells nullopt, because nothing changed.
  std::optional<bool> told;  // what the state tells of this event: a change, or nothing
};

// The steps run in order on one state, so what a step must tell depends on those before it.
struct Case {
  std::string name;
  std::vector<Step> steps;
  // Checked through hosted() as well, since a last step of nullopt does not say which value still
  // holds.
  bool hosted;  // at the end
};

// The icon counts as hosted when three things hold together: the present watcher accepted the
// registration, somebody has read the item, and the watcher has not said that hosts are absent.
// Whichever of them comes last tells true, and the first to fail tells false.
TEST(TrayHostState, FollowsTheWatcherTheRegistrationAndTheHosts) {
  // Each fact has its own lifetime. A read outlasts HostAbsent and a change of watcher, and ends
  // with ReadersGone. An accepted registration ends when the watcher vanishes or another appears.
  // HostAbsent ends with HostPresent or a new watcher. So after Registered, HostAbsent (false) and
  // WatcherVanished (nullopt, already false), a new watcher's Registered alone tells true, with no
  // second ItemRead.
  const std::vector<Case> cases = {
      {"no watcher ever (stock GNOME)", {{Event::WatcherVanished, std::nullopt}}, false},
      {"a watcher that accepts the icon and has a host",
       {{Event::ItemRead, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::Registered, true},
        {Event::HostPresent, std::nullopt}},
       true},
      {"a watcher that cannot tell about hosts is trusted",
       {{Event::ItemRead, std::nullopt}, {Event::WatcherAppeared, std::nullopt}, {Event::Registered, true}},
       true},
      {"a watcher without a host",
       {{Event::ItemRead, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::Registered, true},
        {Event::HostAbsent, false}},
       false},
      {"a watcher that refuses the icon",
       {{Event::ItemRead, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::RegistrationRefused, std::nullopt},
        {Event::HostPresent, std::nullopt}},
       false},
      {"the watcher vanishes",
       {{Event::ItemRead, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::Registered, true},
        {Event::WatcherVanished, false}},
       false},
      {"the watcher comes back: shown again only once it accepts the icon again",
       {{Event::ItemRead, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::Registered, true},
        {Event::WatcherVanished, false},
        {Event::HostPresent, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::Registered, true}},
       true},
      {"a new watcher forgets that the old one had no host",
       {{Event::ItemRead, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::Registered, true},
        {Event::HostAbsent, false},
        {Event::WatcherVanished, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::Registered, true}},
       true},
      {"a host leaves, then one registers",
       {{Event::ItemRead, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::Registered, true},
        {Event::HostAbsent, false},
        {Event::HostPresent, true},
        {Event::HostPresent, std::nullopt}},
       true},
      {"a registration answered after its watcher vanished counts for nothing",
       {{Event::ItemRead, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::WatcherVanished, std::nullopt},
        {Event::Registered, std::nullopt},
        {Event::HostAbsent, std::nullopt}},
       false},
      {"a panel restart replaces the watcher without a vanish",
       {{Event::ItemRead, std::nullopt},
        {Event::WatcherAppeared, std::nullopt},
        {Event::Registered, true},
        {Event::WatcherAppeared, false}},
       false},
      // KDE's watcher without a panel: it accepts the icon and says a host is registered.
      {"a watcher that says a host is there, but nobody reads the item",
       {{Event::WatcherAppeared, std::nullopt},
        {Event::Registered, std::nullopt},
        {Event::HostPresent, std::nullopt}},
       false},
      {"the host reads the item after it was registered",
       {{Event::WatcherAppeared, std::nullopt},
        {Event::Registered, std::nullopt},
        {Event::HostPresent, std::nullopt},
        {Event::ItemRead, true}},
       true},
      {"the host that read the item leaves the bus, then a new one reads it",
       {{Event::WatcherAppeared, std::nullopt},
        {Event::Registered, std::nullopt},
        {Event::ItemRead, true},
        {Event::ReadersGone, false},
        {Event::HostPresent, std::nullopt},
        {Event::ItemRead, true}},
       true},
      {"a reader does not outlast a watcher that says no host is registered",
       {{Event::WatcherAppeared, std::nullopt},
        {Event::Registered, std::nullopt},
        {Event::ItemRead, true},
        {Event::HostAbsent, false}},
       false},
  };
  // The cases share one test, so a failed expectation does not keep the later ones from running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so no registration or read carries over from the case before.
    TrayHostState state;
    EXPECT_FALSE(state.hosted()) << "not shown until the bus says so";
    // The index printed on failure counts from 0. A mismatch does not stop the loop, so later
    // steps may fail only because an earlier one did; look at the first.
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(state.apply(c.steps[i].event), c.steps[i].told) << "step " << i;
    EXPECT_EQ(state.hosted(), c.hosted);
  }
}

}  // namespace
}  // namespace corvane::shell
