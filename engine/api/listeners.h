// The listening sockets of the local API, made with plain system calls and
// handed to the HTTP server.
#pragma once

#include <chrono>
#include <string>

#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::api {

// A unix stream socket listening on `path`, file mode 0666 (the peer check of
// every request decides who may do what). Makes the folder (0755) when
// missing. A live socket at the path is left alone: "active korvel-client
// daemon is already listening on <path>"; a stale file is replaced.
// The check for a live socket, the removal of a stale one, the bind and the
// listen are done under an exclusive lock on SocketLockPath(path), taken
// within lock_timeout ("failed to lock <path>.lock: timed out waiting for
// the lock").
Result<fsutil::UniqueFd> CreateSocketListener(const std::string& path,
                                              std::chrono::milliseconds lock_timeout = std::chrono::seconds(5));

// "<path>.lock", beside the socket; a file only root, who runs the engine,
// may open in the socket's folder.
std::string SocketLockPath(const std::string& path);
// Opens (mode 0600, no link followed) and locks it; held while the
// descriptor stays open.
Result<fsutil::UniqueFd> LockSocketPath(const std::string& path, std::chrono::milliseconds timeout);

// A TCP socket listening on `address` ("127.0.0.1:8080", "[::1]:8080",
// "localhost:8080"). Only loopback addresses are accepted: the local API
// controls the tunnel and must not be reachable from the network.
Result<fsutil::UniqueFd> CreateLoopbackTCPListener(const std::string& address);

}  // namespace korvel::engine::api
