/*
 * Carries system bus calls and turns sdbus exceptions into error values, so callers test a result
 * instead of catching. Property reads and pings both go through CallBus, which builds a proxy for
 * the one call. A property read borrows the caller's connection, while a ping opens its own and
 * drops it on return.
 */
#include "engine/dns/platform/bus.h"

namespace korvel::engine::dns::platform {

Result<std::unique_ptr<sdbus::IConnection>> ConnectSystemBus() {
  // sd-bus reads DBUS_SYSTEM_BUS_ADDRESS itself and falls back to the
  // standard socket (/run/dbus/system_bus_socket, which /var/run names too).
  try {
    return sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return Fail(Wrap(BusError(e), "connect to system bus"));
  }
}

Error BusError(const sdbus::Error& error) {
  if (error.getMessage().empty()) return Error(error.getName());
  return Errorf("{}: {}", error.getName(), error.getMessage());
}

Result<sdbus::Variant> GetBusProperty(sdbus::IConnection& bus, const std::string& destination,
                                      const std::string& object, const std::string& name) {
  auto dot = name.rfind('.');
  auto reply = CallBus(bus, destination, object, "org.freedesktop.DBus.Properties.Get", kDefaultBusTimeout,
                       [&](sdbus::MethodCall& call) { call << name.substr(0, dot) << name.substr(dot + 1); });
  if (!reply) return Fail(reply.error());
  try {
    // Extraction throws when the reply does not hold a variant, and it runs outside CallBus's try
    // block, so it needs its own.
    sdbus::Variant value;
    *reply >> value;
    return value;
  } catch (const sdbus::Error& e) {
    return Fail(BusError(e));
  }
}

bool PingBusPeer(const std::string& destination, const std::string& object, std::chrono::microseconds timeout) {
  auto bus = ConnectSystemBus();
  if (!bus) return false;
  return CallBus(**bus, destination, object, "org.freedesktop.DBus.Peer.Ping", timeout).has_value();
}

}  // namespace korvel::engine::dns::platform
