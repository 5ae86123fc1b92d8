#pragma once
// The text form of the program's small record files in the cache folder: a
// header line, one line per item, and the closing line "end <items>
// <checksum>" (record_checksum of every byte before it, 16 lower-case hex
// digits), read back by RecordReader, which takes exactly what was written.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

namespace threadseek {

// Appends the closing line of a record of `items` items to `text`.
void seal_record(std::string& text, std::size_t items);

// Whether the bytes of `text` from `body` on are the closing line of a record
// of `items` items whose bytes before `body` it seals.
bool record_sealed(std::string_view text, std::size_t body, std::size_t items);

// Reads a record's fields front to back; each read checks the separator after
// its field, so any byte out of place fails it.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  bool word(std::string_view expected) {
    if (!text_.substr(at_).starts_with(expected)) return false;
    at_ += expected.size();
    return true;
  }
  // A number in `base`, then `after`. Written without leading zeros: one
  // spelling per value.
  template <class T>
  bool number(T& value, char after, int base = 10) {
    const char* begin = text_.data() + at_;
    const char* end = text_.data() + text_.size();
    const auto [stop, ec] = std::from_chars(begin, end, value, base);
    if (ec != std::errc() || stop == begin || stop == end || *stop != after) return false;
    const char* digits = *begin == '-' ? begin + 1 : begin;
    if (stop - digits > 1 && *digits == '0') return false;
    at_ = static_cast<std::size_t>(stop - text_.data()) + 1;
    return true;
  }
  // `<seconds>.<nanoseconds>` then `after`.
  bool time(timespec& value, char after) {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    if (!number(seconds, '.') || !number(nanoseconds, after)) return false;
    if (nanoseconds < 0 || nanoseconds >= 1'000'000'000) return false;
    value.tv_sec = static_cast<time_t>(seconds);
    value.tv_nsec = nanoseconds;
    return true;
  }
  // `<length>:<bytes>` then a line end.
  bool view(std::string_view& value) {
    std::size_t length = 0;
    if (!number(length, ':') || length >= text_.size() - at_ || text_[at_ + length] != '\n') return false;
    value = text_.substr(at_, length);
    at_ += length + 1;
    return true;
  }
  bool bytes(std::string& value) {
    std::string_view found;
    if (!view(found)) return false;
    value.assign(found);
    return true;
  }
  std::size_t at() const noexcept { return at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace threadseek
