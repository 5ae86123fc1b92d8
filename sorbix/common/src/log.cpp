/*
 * Filters and delivers log events. One process-wide atomic level answers whether an event is
 * enabled, and one process-wide sink receives the records, with standard error standing in while
 * no sink is set. write does not test the level itself, so filtering has to happen through enabled
 * before the call.
 */
#include "sorbix/common/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace sorbix::log {
namespace {

std::atomic<Level> g_max_level{Level::Error};

void write_to_stderr(const Record& record) {
  std::string line;
  // The 16 spare bytes cover the longest level name (7), the space, the colon and space, and the
  // newline: 11 in total.
  line.reserve(record.target.size() + record.message.size() + 16);
  line.append(level_name(record.level));
  line.push_back(' ');
  line.append(record.target);
  line.append(": ");
  line.append(record.message);
  line.push_back('\n');
  // One write per event keeps lines from different threads whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct SinkSlot {
  std::shared_mutex mutex;
  Sink sink;
};

SinkSlot& sink_slot() {
  static SinkSlot slot;  // never destroyed before the last log call of a static destructor
  return slot;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

void set_max_level(Level level) noexcept { g_max_level.store(level, std::memory_order_relaxed); }

Level max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

bool enabled(Level level) noexcept {
  return level != Level::Off && level <= g_max_level.load(std::memory_order_relaxed);
}

Sink set_sink(Sink sink) {
  SinkSlot& slot = sink_slot();
  // The exclusive lock waits for writes in progress, so once this returns the old sink is no
  // longer being called.
  std::unique_lock lock(slot.mutex);
  return std::exchange(slot.sink, std::move(sink));
}

void write(Level level, std::string_view target, std::string_view message) {
  const Record record{level, target, message};
  SinkSlot& slot = sink_slot();
  // Held while the sink runs: several threads may be inside the sink at once, and a sink must not
  // call set_sink.
  std::shared_lock lock(slot.mutex);
  if (slot.sink) {
    slot.sink(record);
  } else {
    write_to_stderr(record);
  }
}

}  // namespace sorbix::log
