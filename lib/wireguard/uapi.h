// The UAPI unix socket through which wireguard-tools (`wg show`, `wg set`)
// configure and read a userspace device: "<folder>/<interface>.sock".
//
// The socket hands out the private key, so its folder is 0700 and the socket
// itself 0600. A connection speaks the text protocol Device::IpcHandle serves.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::wireguard {

inline constexpr std::string_view kUapiFolder = "/var/run/wireguard";

// Creates the folder when missing (mode 0700; an existing one must be a real
// directory and is left as it is), refuses a socket path that another live process is listening on
// ("address already in use"), removes a stale socket file, and binds and
// listens on "<folder>/<name>.sock" with mode 0600. The returned descriptor is
// close-on-exec. Errors name the step: "failed to create UAPI folder: ...",
// "failed to listen on UAPI socket: ...".
Result<fsutil::UniqueFd> UapiOpen(std::string_view name, const std::string& folder = std::string(kUapiFolder));

// Accepts connections on a socket from UapiOpen (or an inherited listening unix
// socket). Thread-safe: Accept on one thread, Close on any.
class UapiListener {
 public:
  // Takes ownership of the listening socket.
  static Result<std::unique_ptr<UapiListener>> Listen(fsutil::UniqueFd socket);
  // For Listen only (the tag cannot be made outside).
  struct Tag {
   private:
    Tag() = default;
    friend class UapiListener;
  };
  UapiListener(Tag, fsutil::UniqueFd socket, fsutil::UniqueFd wake, std::string path);
  ~UapiListener();
  UapiListener(const UapiListener&) = delete;
  UapiListener& operator=(const UapiListener&) = delete;

  // Blocks until a client connects (its close-on-exec descriptor) or Close is
  // called (ErrorCode::kClosed).
  Result<fsutil::UniqueFd> Accept();
  // Stops accepting (shutdown), wakes Accept and removes the socket file.
  // Idempotent. The descriptor itself is closed by the destructor, so a racing
  // Accept never sees a reused one.
  void Close();

 private:
  fsutil::UniqueFd socket_;
  fsutil::UniqueFd wake_;  // eventfd that Close signals
  std::string path_;
  std::atomic<bool> closed_{false};
};

}  // namespace korvel::wireguard
