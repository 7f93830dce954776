// Admission of callers for the requests that change the host. The kernel's
// credentials of the peer decide; the daemon's own group id is looked up with dscl
// until it has been found once, and then kept for the life of the daemon.
#include "daemon/auth.h"

#include "base/text.h"
#include "platform/peercred.h"

namespace ordaline {

namespace {

constexpr uint32_t kAdminGid = 80;  // the macOS administrators group
constexpr const char* kGroupRecord = "/Groups/morvantis-connect";
constexpr const char* kNotAuthorized =
    "not authorized: an administrator account (or the morvantis-connect group) is required";

}  // namespace

std::unique_ptr<authorizer> newAuthorizer(runner run) {
  return std::make_unique<authorizer>(std::move(run));
}

Error authorizer::check(int fd) {
  auto creds = peerCredentials(fd);
  if (creds.err) return Error("cannot identify caller");
  if (allowed(creds.value.uid, creds.value.groups)) return Error();
  return Error(kNotAuthorized);
}

bool authorizer::allowed(uint32_t uid, const std::vector<uint32_t>& groups) {
  if (uid == 0) return true;
  // Looked up even for an empty list, so that a missing group is noticed at the
  // first check of any caller other than root.
  int64_t custom = groupGid();
  for (uint32_t gid : groups) {
    if (gid == kAdminGid) return true;
    if (custom >= 0 && static_cast<int64_t>(gid) == custom) return true;
  }
  return false;
}

int64_t authorizer::groupGid() {
  // Held through the lookup, so concurrent checks wait for one dscl run.
  std::lock_guard<std::mutex> lock(mu);
  if (fetched && customGid >= 0) return customGid;
  RunResult result = run("dscl", {".", "-read", kGroupRecord, "PrimaryGroupID"});
  if (!result.err) {
    parsedGid parsed = parsePrimaryGroupID(result.output);
    if (parsed.found) customGid = parsed.gid;
  }
  fetched = true;
  return customGid;
}

parsedGid parsePrimaryGroupID(const std::string& text) {
  for (std::string_view line : split(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trimSpace(line.substr(0, colon)) != "PrimaryGroupID") continue;
    // The first line with the key decides, whether or not its value parses.
    auto value = parseInt64(trimSpace(line.substr(colon + 1)));
    if (value.err) return {};
    return {value.value, true};
  }
  return {};
}

}  // namespace ordaline
