#pragma once
// Capturing the engine's log events, to test what a step reports.

#include <mutex>
#include <string>
#include <vector>

#include "sorbix/common/log.h"

namespace threadseek::testing {

struct LoggedEvent {
  sorbix::log::Level level;
  std::string target;
  std::string message;
};

// Captures every log event at every level while it lives. Events may come
// from several threads (the indexer parses logs in parallel); read them once
// the work that logs has finished.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // Copies: threads of the code under test (a pass's end, say) may still be
  // logging while a test reads.
  std::vector<LoggedEvent> events() const;
  std::vector<LoggedEvent> at(sorbix::log::Level level) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedEvent> events_;
  sorbix::log::Level previous_level_{};
  sorbix::log::Sink previous_sink_;
};

}  // namespace threadseek::testing
