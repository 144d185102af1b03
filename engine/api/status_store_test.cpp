/*
 * Drives the store's setters through an API object and checks the snapshots that GetStatus
 * returns. Each test builds its own API, so no state passes between them. The early tests follow
 * single records and flags through sequences of calls, where the order matters because a setter
 * keeps the fields it does not write. The later ones cover snapshot independence, callbacks that
 * write back into the store, and several threads at once.
 */
#include "engine/api/status_store.h"

#include <thread>

#include <gtest/gtest.h>

#include "engine/api/api.h"
#include "lib/json/json.h"

namespace korvel::engine::api {
namespace {

using namespace std::chrono_literals;

TEST(StatusStore, ReportsForUnknownSitesCreateBareRecords) {
  API api("", "");
  // Three different setters each meet a site that no AddPeerStatus call has announced.
  api.UpdatePeerHolepunchStatus(7, true);
  api.UpdatePeerRelayStatus(8, "relay:1", true);
  api.UpdatePeerLocalStatus(9, "192.168.1.9:51820", true);
  StatusResponse status = api.GetStatus();
  ASSERT_EQ(status.PeerStatuses.size(), 3u);

  PeerStatus want7;
  want7.SiteID = 7;
  want7.HolepunchConnected = true;
  // Comparing whole records also proves that the fields left out, such as Name and LastSeen,
  // stayed at their defaults.
  EXPECT_EQ(status.PeerStatuses[7], want7);
  PeerStatus want8;
  want8.SiteID = 8;
  want8.Endpoint = "relay:1";
  want8.IsRelay = true;
  EXPECT_EQ(status.PeerStatuses[8], want8);
  // The path setters do not stamp a time; only AddPeerStatus and UpdatePeerStatus count as having
  // seen the site.
  EXPECT_TRUE(timefmt::IsZero(status.PeerStatuses[9].LastSeen));
  EXPECT_TRUE(status.PeerStatuses[9].IsLocal);
}

TEST(StatusStore, PeerSettersFollowTheirRules) {
  API api("", "");
  api.AddPeerStatus(5, "office", false, 0ns, "203.0.113.5:51820", false, false);
  api.UpdatePeerHolepunchStatus(5, true);
  api.UpdatePeerStatus(5, true, 25ms, "203.0.113.5:51820", false, false);
  // Same call as before except for the 0, so the 25ms checked below can only come from the earlier
  // report.
  api.UpdatePeerStatus(5, true, 0ns, "203.0.113.5:51820", false, false);  // no measurement
  PeerStatus peer = api.GetStatus().PeerStatuses.at(5);
  EXPECT_EQ(peer.RTT, 25ms);
  EXPECT_EQ(peer.Name, "office");
  EXPECT_TRUE(peer.HolepunchConnected);
  EXPECT_FALSE(timefmt::IsZero(peer.LastSeen));

  // Now the site is disconnected, so the 0 is stored instead of being taken as a missing
  // measurement.
  api.UpdatePeerStatus(5, false, 0ns, "203.0.113.5:51820", false, false);
  EXPECT_EQ(api.GetStatus().PeerStatuses.at(5).RTT, 0ns);

  // Relay and local exclude each other; the last seen time stays.
  timefmt::TimePoint seen = api.GetStatus().PeerStatuses.at(5).LastSeen;
  api.UpdatePeerLocalStatus(5, "192.168.1.5:51820", true);
  // The site is local at this point, so setting relay has a flag to clear.
  api.UpdatePeerRelayStatus(5, "relay:1", true);
  peer = api.GetStatus().PeerStatuses.at(5);
  EXPECT_TRUE(peer.IsRelay);
  EXPECT_FALSE(peer.IsLocal);
  EXPECT_EQ(peer.LastSeen, seen);
  api.UpdatePeerLocalStatus(5, "192.168.1.5:51820", true);
  EXPECT_FALSE(api.GetStatus().PeerStatuses.at(5).IsRelay);
  api.UpdatePeerRelayStatus(5, "203.0.113.5:51820", false);
  EXPECT_TRUE(api.GetStatus().PeerStatuses.at(5).IsLocal);  // a false flag leaves the other alone

  // Adding again overwrites the listed fields but keeps hole punching.
  api.AddPeerStatus(5, "renamed", false, 0ns, "x:1", true, false);
  peer = api.GetStatus().PeerStatuses.at(5);
  EXPECT_EQ(peer.Name, "renamed");
  // Set near the start of the test and untouched by the setters called since.
  EXPECT_TRUE(peer.HolepunchConnected);

  api.RemovePeerStatus(5);
  // Removing a site that is already gone does nothing.
  api.RemovePeerStatus(5);
  EXPECT_TRUE(api.GetStatus().PeerStatuses.empty());
}

TEST(StatusStore, FlagsAndTheClientError) {
  API api("", "");
  api.SetConnectionStatus(true);
  api.SetRegistered(true);
  api.SetTerminated(false);
  StatusResponse status = api.GetStatus();
  EXPECT_TRUE(status.Connected && status.Registered && !status.Terminated);

  api.SetClientError("AUTH_EXPIRED", "expired");
  // The call above leaves the terminal argument out, which must read back as false.
  EXPECT_EQ(api.GetStatus().Error, (ClientError{"AUTH_EXPIRED", "expired", false}));
  api.SetRegistered(false);
  EXPECT_TRUE(api.GetStatus().Error.has_value());  // false keeps it
  api.SetRegistered(true);
  EXPECT_FALSE(api.GetStatus().Error.has_value());  // true removes it

  // The error is set before the termination to show that SetTerminated(true) leaves it in place,
  // unlike SetRegistered(true).
  api.SetClientError("TERMINATED", "bye", true);
  api.SetTerminated(true);
  status = api.GetStatus();
  EXPECT_FALSE(status.Connected);
  EXPECT_FALSE(status.Registered);
  EXPECT_TRUE(status.Terminated);
  EXPECT_TRUE(status.Error->Terminal);
  // Terminating also cleared the connected flag, so both halves of the condition are false here.
  EXPECT_FALSE(api.ConnectedAndNotTerminated());

  api.ResetForDisconnect();
  status = api.GetStatus();
  EXPECT_FALSE(status.Connected || status.Registered || status.Terminated);
  EXPECT_FALSE(status.Error.has_value());
}

TEST(StatusStore, SnapshotIsIndependentOfLaterChanges) {
  API api("", "");
  api.SetVersion("1.5.2");
  api.SetAgent("Korvel CLI");
  api.AddPeerStatus(1, "a", true, 1ms, "e:1", false, false);
  api.SetExitNodeStatus(true, 2ms, "exit:1");
  // This copy is taken before the clearing calls and must still hold the old values after them.
  StatusResponse before = api.GetStatus();
  api.ClearPeerStatuses();
  api.ClearExitNodeStatus();
  api.SetVersion("2");
  EXPECT_EQ(before.PeerStatuses.size(), 1u);
  EXPECT_TRUE(before.ExitNode.has_value());
  EXPECT_EQ(before.Version, "1.5.2");
  EXPECT_EQ(before.Agent, "Korvel CLI");
  StatusResponse after = api.GetStatus();
  EXPECT_TRUE(after.PeerStatuses.empty());
  EXPECT_FALSE(after.ExitNode.has_value());
  // With no peers left, the JSON leaves the key out rather than writing an empty object.
  EXPECT_EQ(Dump(ToJSON(after)).find("\"peers\""), std::string::npos);
}

TEST(StatusStore, TrafficAndSettingsAreReadWithoutTheStoreLock) {
  API api("", "");
  // Callbacks that write the store would deadlock if the snapshot held its lock.
  api.SetTrafficStatsHandler([&] {
    // SetConnectionStatus needs the lock exclusively. The value it writes is expected in the same
    // snapshot, so the store has to be copied after the callbacks have run.
    api.SetConnectionStatus(true);
    return std::pair<uint64_t, uint64_t>{100, 200};
  });
  api.SetNetworkSettingsSource([&] {
    api.SetAgent("agent");
    NetworkSettings settings;
    settings.DNSServers = {"100.90.128.1"};
    return settings;
  });
  StatusResponse status = api.GetStatus();
  EXPECT_EQ(status.RxBytes, 100u);
  EXPECT_EQ(status.TxBytes, 200u);
  EXPECT_TRUE(status.Connected);
  EXPECT_EQ(status.Agent, "agent");
  EXPECT_EQ(status.Settings.DNSServers, (std::vector<std::string>{"100.90.128.1"}));
}

TEST(StatusStore, ConcurrentWritersAndReaders) {
  API api("", "");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Each writer has ten sites of its own: t = 2 uses 2000 to 2009, so four writers touch at
        // most 40 ids.
        api.UpdatePeerStatus(t * 1000 + i % 10, i % 2 == 0, std::chrono::milliseconds(i), "e:1", false, false);
        // Clears at i = 0, 50 and so on up to 450, removing the other writers' records too while
        // they are updating theirs.
        if (i % 50 == 0) api.ClearPeerStatuses();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) (void)Dump(ToJSON(api.GetStatus()));
  });
  // The writers are joined before stop is set, so the reader keeps taking snapshots for as long as
  // they write.
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  // An upper bound is all that can be checked, because how many records survive depends on when
  // the last clear ran.
  EXPECT_LE(api.GetStatus().PeerStatuses.size(), 40u);
}

}  // namespace
}  // namespace korvel::engine::api
