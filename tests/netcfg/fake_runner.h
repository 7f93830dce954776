// A runner for tests: records every command line and answers from a table.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/runner.h"

namespace ordaline::testing {

using line = std::vector<std::string>;

// "name arg1 arg2": the key of the answer table.
inline std::string joined(const line& l) {
  std::string s;
  for (const std::string& part : l) {
    if (!s.empty()) s += ' ';
    s += part;
  }
  return s;
}

inline RunResult ok(std::string output = "") {
  return RunResult{std::move(output), {}};
}
inline RunResult fail(std::string message, std::string output = "") {
  return RunResult{std::move(output), Error(std::move(message))};
}

class fakeRunner {
 public:
  // Answers for one command line, given in turn; the last one repeats. A command
  // without an entry succeeds with no output.
  void answer(const std::string& commandLine, std::vector<RunResult> results) {
    answers_[commandLine] = std::deque<RunResult>(results.begin(), results.end());
  }
  void answer(const std::string& commandLine, RunResult result) {
    answer(commandLine, std::vector{result});
  }

  // Called with each command line before it is answered (to look at files then).
  std::function<void(const line&)> onRun;

  const std::vector<line>& calls() const { return calls_; }
  std::vector<std::string> callTexts() const {
    std::vector<std::string> out;
    for (const line& l : calls_) out.push_back(joined(l));
    return out;
  }

  runner fn() {
    return [this](const std::string& name, const std::vector<std::string>& args) {
      line l{name};
      l.insert(l.end(), args.begin(), args.end());
      calls_.push_back(l);
      if (onRun) onRun(l);
      auto it = answers_.find(joined(l));
      if (it == answers_.end()) return ok();
      RunResult r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return r;
    };
  }

 private:
  std::vector<line> calls_;
  std::map<std::string, std::deque<RunResult>> answers_;
};

}  // namespace ordaline::testing
