#pragma once
// Errors of the FST package. Opening and building report FstError; anything
// that also writes reports FstIoError, which adds the writer's I/O error.
//
// Damaged node bytes found while walking an opened FST are reported as
// FstError::Kind::Corrupted, so lookups and streams never mistake damage for
// an absent key or the end of the keys.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sorbix/common/io_error.h"

namespace sorbix::fst {

class FstError {
 public:
  enum class Kind : std::uint8_t {
    ApiVersion,
    NotAnFst,
    RepeatedKey,
    OutOfOrderKey,
    UnexpectedType,
    InvalidUtf8,
    Corrupted,
  };

  static FstError api_version(std::uint64_t expected, std::uint64_t got);
  static FstError not_an_fst();
  static FstError repeated_key(std::span<const std::uint8_t> got);
  static FstError out_of_order_key(std::span<const std::uint8_t> previous,
                                   std::span<const std::uint8_t> got);
  static FstError unexpected_type(std::uint64_t expected, std::uint64_t got);
  static FstError invalid_utf8(std::string decoding_error);
  // The node whose state byte should be at `address` breaks the format.
  static FstError corrupted(std::uint64_t address);

  Kind kind() const noexcept { return kind_; }
  // ApiVersion / UnexpectedType: the expected and the found value.
  std::uint64_t expected() const noexcept { return expected_; }
  std::uint64_t got() const noexcept { return got_; }
  // RepeatedKey / OutOfOrderKey: the key refused; OutOfOrderKey also the one before it.
  const std::vector<std::uint8_t>& key() const noexcept { return key_; }
  const std::vector<std::uint8_t>& previous_key() const noexcept { return previous_key_; }
  // Corrupted: the address of the damaged node.
  std::uint64_t address() const noexcept { return got_; }

  std::string message() const;
  // Same as message(), plus the node address for Corrupted.
  std::string debug() const;

  friend bool operator==(const FstError&, const FstError&) = default;

 private:
  explicit FstError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> previous_key_;
  std::string text_;
};

template <class T>
using FstResult = std::expected<T, FstError>;

// The error of operations that write: an FST error or the writer's I/O error.
class FstIoError {
 public:
  FstIoError(FstError error) : inner_(std::move(error)) {}         // NOLINT: implicit on purpose
  FstIoError(io::IoError error) : inner_(std::move(error)) {}      // NOLINT: implicit on purpose

  bool is_fst() const noexcept { return inner_.index() == 0; }
  const FstError* fst() const noexcept { return std::get_if<FstError>(&inner_); }
  const io::IoError* io() const noexcept { return std::get_if<io::IoError>(&inner_); }

  std::string message() const;
  // "Fst(<debug of the FstError>)" or "Io(<debug of the IoError>)".
  std::string debug() const;

 private:
  std::variant<FstError, io::IoError> inner_;
};

template <class T>
using FstIoResult = std::expected<T, FstIoError>;
using FstIoStatus = FstIoResult<void>;

// An I/O error of `kind` whose text is the error's message.
io::IoError fst_error_into_io_error(io::ErrorKind kind, const FstError& error);
// The same for FstIoError: an I/O error passes through unchanged.
io::IoError fst_error_into_io_error(io::ErrorKind kind, const FstIoError& error);

// A key as shown in messages: its text when it is valid UTF-8, else its bytes
// in decimal, e.g. "[255, 0]".
std::string format_key(std::span<const std::uint8_t> key);

}  // namespace sorbix::fst
