// Serves a device's configuration protocol on a Unix stream socket: "get=1" and
// "set=1" requests, each ended by a blank line; every reply ends with "errno=N" and a
// blank line. Standard clients find a device's socket at DIR/IFACE.sock.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "wg/device.h"

namespace ordaline::wg {

class ipcServer {
 public:
  // Listens on `path` (mode 0600; a stale socket file is replaced).
  static Result<std::unique_ptr<ipcServer>> listen(const std::string& path, device& dev);
  ~ipcServer();  // stops serving and removes the socket file
  ipcServer(const ipcServer&) = delete;
  ipcServer& operator=(const ipcServer&) = delete;

 private:
  ipcServer(int fd, std::string path, device& dev);
  void serve();
  void handle(int conn);

  int fd_;
  std::string path_;
  device& dev_;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

// Answers one request text ("get=1\n..." or "set=1\n...") with the reply text.
SecretString answerIpcRequest(device& dev, std::string_view request);

}  // namespace ordaline::wg
