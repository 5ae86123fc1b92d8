/*
 * Replaces the logger's sink with one that stores a copy of each record under a mutex, and raises
 * the level to Trace. The destructor puts the earlier sink and level back, so nested captures have
 * to end in reverse order.
 */
#include "threadseek/testing/log_capture.h"

#include <utility>

namespace threadseek::testing {

LogCapture::LogCapture() {
  previous_level_ = sorbix::log::max_level();
  sorbix::log::set_max_level(sorbix::log::Level::Trace);
  // Parsing threads log too: the sink is called from several threads.
  previous_sink_ = sorbix::log::set_sink([this](const sorbix::log::Record& r) {
    std::lock_guard lock(mutex_);
    // Makes own strings, so stored events do not depend on the record.
    events_.push_back({r.level, std::string(r.target), std::string(r.message)});
  });
}

LogCapture::~LogCapture() {
  sorbix::log::set_sink(std::move(previous_sink_));
  sorbix::log::set_max_level(previous_level_);
}

std::vector<LoggedEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<LoggedEvent> LogCapture::at(sorbix::log::Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedEvent> out;
  for (const auto& e : events_) {
    if (e.level == level) out.push_back(e);
  }
  return out;
}

}  // namespace threadseek::testing
