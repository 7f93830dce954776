// Fakes for the registry's tests: an engine whose steps can be made to fail, and a
// runner that records every command and answers from a table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/runner.h"
#include "tunnel/engine.h"

namespace ordaline::testing {

// What the fake engine saw and what it should refuse.
struct engineScript {
  // Each fail string, when non-empty, makes its step fail with that text: failName for the tun's
  // name, failSet for ipcSet, failUp for up.
  std::string failCreate;  // non-empty: createTun fails with this message
  std::string failName;
  std::string failSet;
  std::string failUp;
  std::string status = "";  // what ipcGet returns
  // Each successful createTun takes the next unit, so interfaces come out as utun7, utun8, and so
  // on; a failed create uses none.
  int nextUnit = 7;
  // The code records "create MTU", "device TUNNEL", "up NAME", "close NAME" from a device and
  // "close tun NAME" from a tun.
  std::vector<std::string> events;   // "create 1420", "name utun7", "set ...", "up", "close utun7"
  std::vector<std::string> applied;  // texts given to ipcSet
};

class fakeTun : public tunInterface {
 public:
  fakeTun(std::shared_ptr<engineScript> s, std::string name)
      : s_(std::move(s)), name_(std::move(name)) {}
  Result<std::string> name() override {
    if (!s_->failName.empty()) return Result<std::string>::fail(s_->failName);
    return {name_, {}};
  }
  void close() override { s_->events.push_back("close tun " + name_); }
  const std::string& ifname() const { return name_; }

 private:
  std::shared_ptr<engineScript> s_;
  std::string name_;
};

class fakeDevice : public engineDevice {
 public:
  fakeDevice(std::shared_ptr<engineScript> s, std::string name)
      : s_(std::move(s)), name_(std::move(name)) {}
  // The text is recorded before failSet is checked, so a refused set still shows in applied.
  Error ipcSet(std::string_view text) override {
    s_->applied.emplace_back(text);
    if (!s_->failSet.empty()) return Error(s_->failSet);
    return {};
  }
  Error up() override {
    s_->events.push_back("up " + name_);
    if (!s_->failUp.empty()) return Error(s_->failUp);
    return {};
  }
  // Gives the scripted status until close, then fails.
  Result<SecretString> ipcGet() override {
    if (closed_) return Result<SecretString>::fail("device is closed");
    return {SecretString(s_->status), {}};
  }
  void close() override {
    closed_ = true;
    s_->events.push_back("close " + name_);
  }
  bool closed() const { return closed_; }

 private:
  std::shared_ptr<engineScript> s_;
  std::string name_;
  bool closed_ = false;
};

class fakeEngine : public engine {
 public:
  explicit fakeEngine(std::shared_ptr<engineScript> s) : s_(std::move(s)) {}
  // The create event is recorded even when the create then fails.
  Result<std::unique_ptr<tunInterface>> createTun(int mtu) override {
    s_->events.push_back("create " + std::to_string(mtu));
    if (!s_->failCreate.empty()) return Result<std::unique_ptr<tunInterface>>::fail(s_->failCreate);
    std::string name = "utun" + std::to_string(s_->nextUnit++);
    return {std::make_unique<fakeTun>(s_, name), {}};
  }
  std::shared_ptr<engineDevice> createDevice(std::unique_ptr<tunInterface> tun,
                                             const std::string& tunnelName, logger) override {
    // Assumes the tun came from this engine's createTun; the device takes the tun's interface
    // name.
    auto* t = static_cast<fakeTun*>(tun.get());
    s_->events.push_back("device " + tunnelName);
    return std::make_shared<fakeDevice>(s_, t->ifname());
  }

 private:
  std::shared_ptr<engineScript> s_;
};

// Records "program arg arg ..." lines; answers the first rule whose prefix matches.
struct fakeRunner {
  struct rule {
    std::string prefix;
    std::string output;
    bool fail = false;
  };
  std::vector<rule> rules;
  std::vector<std::string> calls;

  // New rules go to the front, so a later answer or failOn overrides an earlier one with an
  // overlapping prefix.
  void answer(std::string prefix, std::string output) {
    rules.insert(rules.begin(), {std::move(prefix), std::move(output), false});
  }
  void failOn(std::string prefix, std::string output) {
    rules.insert(rules.begin(), {std::move(prefix), std::move(output), true});
  }

  // The lambda captures this, so the fakeRunner must outlive the runner it returns. A failing rule
  // still returns its output, with an error made of the command line plus the output's last line.
  // An unmatched command returns an empty result with no error.
  runner fn() {
    return [this](const std::string& name, const std::vector<std::string>& args) {
      std::string line = name;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      for (const auto& r : rules) {
        if (line.rfind(r.prefix, 0) == 0) {
          RunResult out{r.output, {}};
          if (r.fail) out.err = Error(line + ": " + lastLine(r.output));
          return out;
        }
      }
      return RunResult{};
    };
  }
};

}  // namespace ordaline::testing
