// Who may bring tunnels up and down: root, the administrators group (80), and the
// daemon's own group "morvantis-connect", judged by the kernel's credentials of the
// connected peer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "daemon/runner.h"

namespace ordaline {

class authorizer {
 public:
  explicit authorizer(runner run) : run(std::move(run)) {}

  // No error when the caller on `fd` is admitted; otherwise "cannot identify caller" or
  // "not authorized: an administrator account (or the morvantis-connect group) is required".
  Error check(int fd);
  bool allowed(uint32_t uid, const std::vector<uint32_t>& groups);
  int64_t groupGid();

  runner run;
  std::mutex mu;
  int64_t customGid = -1;
  bool fetched = false;
};

std::unique_ptr<authorizer> newAuthorizer(runner run);

struct parsedGid {
  int64_t gid = 0;
  bool found = false;
};
parsedGid parsePrimaryGroupID(const std::string& text);

}  // namespace ordaline
