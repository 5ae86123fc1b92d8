/*
 * Builds the FST error values and turns them into text. A factory sets the kind and just the
 * fields that kind needs, and message() switches on the kind and reads the same fields back, so a
 * factory and its case have to change together. debug() builds on message(), while FstIoError
 * forwards to whichever of its two errors it holds.
 */
#include "sorbix/fst/error.h"

#include <fmt/format.h>

#include "sorbix/common/binary.h"
#include "sorbix/common/utf8.h"

namespace sorbix::fst {

FstError FstError::api_version(std::uint64_t expected, std::uint64_t got) {
  FstError e(Kind::ApiVersion);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

FstError FstError::not_an_fst() { return FstError(Kind::NotAnFst); }

FstError FstError::repeated_key(std::span<const std::uint8_t> got) {
  FstError e(Kind::RepeatedKey);
  e.key_.assign(got.begin(), got.end());
  return e;
}

// Both keys are copied into the error, so it can outlive the buffers the spans point at.
FstError FstError::out_of_order_key(std::span<const std::uint8_t> previous,
                                    std::span<const std::uint8_t> got) {
  FstError e(Kind::OutOfOrderKey);
  e.previous_key_.assign(previous.begin(), previous.end());
  e.key_.assign(got.begin(), got.end());
  return e;
}

FstError FstError::unexpected_type(std::uint64_t expected, std::uint64_t got) {
  FstError e(Kind::UnexpectedType);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

FstError FstError::invalid_utf8(std::string decoding_error) {
  FstError e(Kind::InvalidUtf8);
  e.text_ = std::move(decoding_error);
  return e;
}

// The address travels in got_, which the version and type errors use for the value found.
// message() leaves it out and debug() prints it.
FstError FstError::corrupted(std::uint64_t address) {
  FstError e(Kind::Corrupted);
  e.got_ = address;
  return e;
}

std::string FstError::message() const {
  switch (kind_) {
    case Kind::ApiVersion:
      return fmt::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "The bytes given are either not an FST or were written by a different\n"
          "version of the FST package. Either use the package version that wrote\n"
          "them, or build the FST again with the version in use, which reads\n"
          "only the versions it knows.",
          expected_, got_);
    case Kind::NotAnFst:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::RepeatedKey:
      return fmt::format("Error inserting duplicate key: {}.", format_key(key_));
    case Kind::OutOfOrderKey:
      return fmt::format(
          "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
          "inserted in lexicographic order.",
          format_key(key_), format_key(previous_key_));
    case Kind::UnexpectedType:
      return fmt::format("Error opening FST: expected type {}, got type {}.", expected_, got_);
    case Kind::InvalidUtf8:
      return text_;
    case Kind::Corrupted:
      return "Error reading FST: damaged node bytes.";
  }
  // Reached only by a kind without a case above, which would give an empty message.
  return {};
}

std::string FstError::debug() const {
  if (kind_ == Kind::Corrupted) return fmt::format("{} (node address {})", message(), got_);
  return message();
}

// io() is dereferenced untested: when fst() is null, the I/O error must be the one held.
std::string FstIoError::message() const {
  if (const auto* f = fst()) return f->message();
  return io()->message();
}

std::string FstIoError::debug() const {
  if (const auto* f = fst()) return fmt::format("Fst({})", f->debug());
  return fmt::format("Io({})", io()->debug());
}

io::IoError fst_error_into_io_error(io::ErrorKind kind, const FstError& error) {
  return io::IoError(kind, error.message());
}

// `kind` applies only when an FstError is held. A held I/O error is returned as it is, and the
// caller's kind is ignored.
io::IoError fst_error_into_io_error(io::ErrorKind kind, const FstIoError& error) {
  if (const auto* f = error.fst()) return fst_error_into_io_error(kind, *f);
  return *error.io();
}

// Valid UTF-8 is returned unchanged; other keys become a list of decimal bytes, so FF 61 gives
// "[255, 97]".
std::string format_key(std::span<const std::uint8_t> key) {
  if (sorbix::utf8::is_valid(key)) return std::string(key.begin(), key.end());
  std::string out = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", key[i]);
  }
  out += "]";
  return out;
}

}  // namespace sorbix::fst
