// A WireGuard device on a kernel TUN interface with its UAPI socket, for the
// interop tests and the benchmark: they start it inside a network namespace and
// configure it with `wg`. Runs until SIGINT or SIGTERM.
//
//   wireguard_testnode --name wg0 [--mtu 1420] [--uapi-dir /var/run/wireguard]
//                      [--rekey-after-time-ms N] [--workers N] [--offloads auto|off]
//                      [--verbose]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/task/group.h"
#include "lib/task/signals.h"
#include "lib/wireguard/conn.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/tun.h"
#include "lib/wireguard/uapi.h"

namespace {

using korvel::wireguard::Device;
using korvel::wireguard::DeviceOptions;

void Print(std::string_view line) {
  // The explicit length is needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

int Usage() {
  std::fprintf(stderr,
               "usage: wireguard_testnode --name NAME [--mtu N] [--uapi-dir DIR] [--rekey-after-time-ms N] "
               "[--workers N] [--offloads auto|off] [--verbose]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::task::SignalContext signals;
  std::string name;
  std::string uapi_dir(korvel::wireguard::kUapiFolder);
  int mtu = 1420;
  DeviceOptions options;
  bool verbose = false;
  auto offloads = korvel::wireguard::TunOffloads::kAuto;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value matches no branch that needs one and ends in Usage.
    // Each such branch steps i past the value, so it is not parsed as an option.
    const bool has_value = i + 1 < argc;
    if (arg == "--name" && has_value) {
      name = argv[++i];
    } else if (arg == "--mtu" && has_value) {
      mtu = std::atoi(argv[++i]);
    } else if (arg == "--uapi-dir" && has_value) {
      uapi_dir = argv[++i];
    } else if (arg == "--rekey-after-time-ms" && has_value) {
      options.timings.rekey_after_time = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (arg == "--workers" && has_value) {
      options.workers = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (arg == "--offloads" && has_value && (std::string(argv[i + 1]) == "auto" || std::string(argv[i + 1]) == "off")) {
      // Only auto and off get here; the condition sends any other word to Usage.
      offloads = std::string(argv[++i]) == "off" ? korvel::wireguard::TunOffloads::kOff : korvel::wireguard::TunOffloads::kAuto;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      return Usage();
    }
  }
  if (name.empty()) return Usage();
  options.logger.error = [](std::string_view, std::string_view line) { Print(line); };
  if (verbose) options.logger.verbose = [](std::string_view, std::string_view line) { Print(line); };

  auto tun = korvel::wireguard::CreateTUN(name, mtu, offloads);
  if (!tun) {
    Print(tun.error().What());
    return 1;
  }
  auto socket = korvel::wireguard::UapiOpen(name, uapi_dir);
  if (!socket) {
    Print(socket.error().What());
    return 1;
  }
  auto listener = korvel::wireguard::UapiListener::Listen(std::move(*socket));
  if (!listener) {
    Print(listener.error().What());
    return 1;
  }
  std::shared_ptr<korvel::wireguard::TunDevice> shared_tun = std::move(*tun);
  auto device = Device::Create(shared_tun, korvel::wireguard::NewUdpBind(), options);
  // A failure here is printed but does not end the program, so the device can still be reached
  // through its socket.
  if (auto status = device->Up(); !status) Print(status.error().What());

  // Declared after device, which its tasks use by reference, and before acceptor, which adds to
  // it, so destruction runs in the reverse, workable order.
  korvel::task::TaskGroup connections;
  std::jthread acceptor([&] {
    while (auto connection = (*listener)->Accept()) {
      // The shared_ptr makes the closure copyable while the descriptor keeps a single owner; the
      // task moves it out when it runs.
      connections.Go([&device, fd = std::make_shared<korvel::fsutil::UniqueFd>(std::move(*connection))](
                         const korvel::task::Context&) { device->IpcHandle(std::move(*fd)); });
    }
  });
  // Shutdown order matters from here. Closing the listener ends the accept loop, and joining its
  // thread ensures that no connection is added afterwards. Only then is the device closed and the
  // group stopped; the device object itself outlives the tasks that refer to it.
  signals.context().Wait();
  (*listener)->Close();
  acceptor.join();
  device->Close();
  connections.Stop();
  return 0;
}
