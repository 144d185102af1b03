// System bus helpers of the back-ends: each operation opens a connection of
// its own and closes it on every way out, so no connection is shared between
// threads or outlives the operation that needed it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "lib/errors/errors.h"

namespace korvel::engine::dns::platform {

// A bus call's limit where the service's own documentation gives none: the
// D-Bus reference implementation's default reply time-out.
inline constexpr std::chrono::seconds kDefaultBusTimeout{25};

// DBUS_SYSTEM_BUS_ADDRESS when set, else unix:path=/var/run/dbus/system_bus_socket.
// Errors: "connect to system bus: <cause>".
Result<std::unique_ptr<sdbus::IConnection>> ConnectSystemBus();

// A bus error as our error value: "<error name>: <message>".
Error BusError(const sdbus::Error& error);

// Calls member ("interface.Method") on the object; fill adds the arguments.
// sdbus exceptions become errors.
template <class Fill>
Result<sdbus::MethodReply> CallBus(sdbus::IConnection& bus, const std::string& destination, const std::string& object,
                                   const std::string& member, std::chrono::microseconds timeout, Fill&& fill) {
  try {
    auto proxy = sdbus::createProxy(bus, destination, object);
    auto dot = member.rfind('.');
    auto call = proxy->createMethodCall(member.substr(0, dot), member.substr(dot + 1));
    fill(call);
    return proxy->callMethod(call, static_cast<uint64_t>(timeout.count()));
  } catch (const sdbus::Error& e) {
    return Fail(BusError(e));
  }
}

inline Result<sdbus::MethodReply> CallBus(sdbus::IConnection& bus, const std::string& destination,
                                          const std::string& object, const std::string& member,
                                          std::chrono::microseconds timeout) {
  return CallBus(bus, destination, object, member, timeout, [](sdbus::MethodCall&) {});
}

// Reads a property through org.freedesktop.DBus.Properties.Get; name is
// "interface.Property", split at its last dot.
Result<sdbus::Variant> GetBusProperty(sdbus::IConnection& bus, const std::string& destination,
                                      const std::string& object, const std::string& name);

// Takes a value of type T out of a variant; nullopt when it holds another type.
template <class T>
std::optional<T> VariantAs(const sdbus::Variant& value) {
  try {
    if (!value.containsValueOfType<T>()) return std::nullopt;
    return value.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// org.freedesktop.DBus.Peer.Ping on destination and object, within timeout.
bool PingBusPeer(const std::string& destination, const std::string& object, std::chrono::microseconds timeout);

}  // namespace korvel::engine::dns::platform
