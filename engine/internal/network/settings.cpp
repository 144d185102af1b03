/*
 * Holds the applied settings in one function-local static record that the setters and getters
 * share. Setters lock it exclusively, change it and log the result before letting go; getters take
 * a shared lock and return values, never references into the record. IPv4 addresses and masks are
 * two lists matched by index, and the address at the front counts as the primary one.
 */
#include "engine/internal/network/settings.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/ranges.h>

#include "engine/internal/logger/logger.h"
#include "engine/internal/network/route_guard.h"

namespace korvel::engine::internal::network {
namespace {


struct Record {
  // Not recursive: code that runs under it, the logger included, must not call back into the
  // functions below, or the thread deadlocks.
  std::shared_mutex mu;  // guards settings; leaf lock (only the logger runs under it)
  NetworkSettings settings;
};

Record& TheRecord() {
  // Built on the first call; the language makes that initialization safe when several threads
  // arrive together.
  static Record record;
  return record;
}

}  // namespace

std::string FormatRoute(const IPv4Route& route) {
  // Doubled braces print as single ones, and an empty field leaves nothing after its colon.
  return fmt::format("{{DestinationAddress:{} SubnetMask:{} GatewayAddress:{} IsDefault:{}}}",
                     route.DestinationAddress, route.SubnetMask, route.GatewayAddress, route.IsDefault);
}

std::string FormatList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

void SetMTU(int mtu) {
  auto& r = TheRecord();
  std::unique_lock lock(r.mu);
  r.settings.MTU = mtu;
  logger::Info("Set MTU: {}", mtu);
}

void SetDNSServers(std::vector<std::string> servers) {
  auto& r = TheRecord();
  std::unique_lock lock(r.mu);
  r.settings.DNSServers = std::move(servers);
  // Formats the stored list, as the parameter has been moved from.
  logger::Info("Set DNS servers: {}", FormatList(r.settings.DNSServers));
}

// Replaces both lists whole, so secondary addresses added earlier go too. The lengths are not
// compared: callers must pass one mask per address, in the same order.
void SetIPv4Settings(std::vector<std::string> addresses, std::vector<std::string> masks) {
  auto& r = TheRecord();
  std::unique_lock lock(r.mu);
  r.settings.IPv4Addresses = std::move(addresses);
  r.settings.IPv4SubnetMasks = std::move(masks);
  logger::Info("Set IPv4 addresses: {}, subnet masks: {}", FormatList(r.settings.IPv4Addresses),
            FormatList(r.settings.IPv4SubnetMasks));
}

Status AddIPv4Address(const std::string& address, const std::string& mask) {
  auto& r = TheRecord();
  std::unique_lock lock(r.mu);
  auto& addresses = r.settings.IPv4Addresses;
  if (addresses.empty()) {
    return Failf("cannot add secondary IPv4 address {}: no primary address configured yet", address);
  }
  // Compares the address text alone. Adding a recorded address with a different mask succeeds but
  // keeps the old mask.
  if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) {
    logger::Info("IPv4 address already exists: {}", address);
    return {};
  }
  addresses.push_back(address);
  r.settings.IPv4SubnetMasks.push_back(mask);
  logger::Info("Added IPv4 address: {}/{}", address, mask);
  return {};
}

void RemoveIPv4Address(const std::string& address) {
  auto& r = TheRecord();
  std::unique_lock lock(r.mu);
  auto& addresses = r.settings.IPv4Addresses;
  auto it = std::find(addresses.begin(), addresses.end(), address);
  if (it == addresses.end()) {
    logger::Info("IPv4 address not found for removal: {}", address);
    return;
  }
  // Taken before the erase, which invalidates the iterator; the mask at the same index has to go
  // as well.
  auto index = it - addresses.begin();
  addresses.erase(it);
  auto& masks = r.settings.IPv4SubnetMasks;
  // The mask list may be shorter than the address list, so the index is checked first. Removing
  // the front address makes the next one primary.
  if (index < static_cast<std::ptrdiff_t>(masks.size())) masks.erase(masks.begin() + index);
  logger::Info("Removed IPv4 address: {}", address);
}

void AddIPv4IncludedRoute(const IPv4Route& route) {
  auto& r = TheRecord();
  std::unique_lock lock(r.mu);
  auto& routes = r.settings.IPv4IncludedRoutes;
  if (std::find(routes.begin(), routes.end(), route) != routes.end()) {
    logger::Info("IPv4 included route already exists: {}", FormatRoute(route));
    return;
  }
  routes.push_back(route);
  logger::Info("Added IPv4 included route: {}", FormatRoute(route));
}

void RemoveIPv4IncludedRoute(const IPv4Route& route) {
  auto& r = TheRecord();
  std::unique_lock lock(r.mu);
  auto& routes = r.settings.IPv4IncludedRoutes;
  auto it = std::find(routes.begin(), routes.end(), route);
  if (it == routes.end()) {
    logger::Info("IPv4 included route not found for removal: {}", FormatRoute(route));
    return;
  }
  // Erasing one match is enough, because adding refuses duplicates.
  routes.erase(it);
  logger::Info("Removed IPv4 included route: {}", FormatRoute(route));
}

void ClearNetworkSettings() {
  auto& r = TheRecord();
  std::unique_lock lock(r.mu);
  r.settings = NetworkSettings{};
  // Called with the lock still held, so it must not use this record.
  ClearRunRoutesAndEndpoints();
  logger::Info("Cleared all network settings");
}

NetworkSettings GetSettings() {
  auto& r = TheRecord();
  std::shared_lock lock(r.mu);
  // The copy is made before the lock is released.
  return r.settings;
}

bool HasPrimaryAddress() {
  auto& r = TheRecord();
  std::shared_lock lock(r.mu);
  // Holds just for the moment of the call: another thread may change the list before a following
  // PrimaryAddress, which can then return "".
  return !r.settings.IPv4Addresses.empty();
}

std::string PrimaryAddress() {
  auto& r = TheRecord();
  std::shared_lock lock(r.mu);
  return r.settings.IPv4Addresses.empty() ? std::string() : r.settings.IPv4Addresses.front();
}

}  // namespace korvel::engine::internal::network
