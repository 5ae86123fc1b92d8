#pragma once
// Structured logging facade shared by the engine and the program.
//
// Every event has a level and a target: the module path of its origin, such as
// "sorbix::indexer::segment_updater" or "threadseek::shared::parsers". Events
// go to one process-wide sink (standard error by default); the program's
// start-up code chooses the level filter and the output format.
//
// The message is only formatted when its level passes the filter, so a
// disabled LOG_DEBUG in a hot loop costs one relaxed atomic load.

#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/core.h>

namespace sorbix::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// The most verbose level that is still written. Default: Error.
void set_max_level(Level level) noexcept;
Level max_level() noexcept;

// Replaces the sink and returns the previous one. An empty sink restores the
// default, which writes "LEVEL target: message" lines to standard error.
Sink set_sink(Sink sink);

bool enabled(Level level) noexcept;

// Hands one event to the sink. Safe to call from any thread.
void write(Level level, std::string_view target, std::string_view message);

}  // namespace sorbix::log

#define SORBIX_LOG(level, target, ...)                                                  \
  do {                                                                                  \
    if (::sorbix::log::enabled(level)) {                                                \
      ::sorbix::log::write((level), (target), ::fmt::format(__VA_ARGS__));              \
    }                                                                                   \
  } while (false)

#define LOG_ERROR(target, ...) SORBIX_LOG(::sorbix::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) SORBIX_LOG(::sorbix::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) SORBIX_LOG(::sorbix::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) SORBIX_LOG(::sorbix::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) SORBIX_LOG(::sorbix::log::Level::Trace, target, __VA_ARGS__)
