// libFuzzer target for the UAPI "set" text a wireguard-tools client sends;
// whatever it left applied must read back as "get" text. Built by
// fuzz/CMakeLists.txt.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/wireguard/device.h"
#include "lib/wireguard/testing/channel.h"

namespace korvel::wireguard {
namespace {

Device& TheDevice() {
  static const std::shared_ptr<Device> device = [] {
    auto network = testing::ChannelNetwork::Create();
    return Device::Create(std::make_shared<testing::ChannelTun>(), network->NewBind(*IpAddress::Parse("198.18.0.1")),
                          {.workers = 1});
  }();
  return *device;
}

}  // namespace
}  // namespace korvel::wireguard

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::wireguard;
  Device& device = TheDevice();
  (void)device.IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!device.IpcGet()) std::abort();
  if (!device.IpcSet("replace_peers=true\n")) std::abort();  // no peers carry over between inputs
  return 0;
}
