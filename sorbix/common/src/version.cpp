#include "sorbix/common/version.h"

#include <fmt/core.h>

#include "sorbix/json/decode.h"
#include "sorbix/json/document.h"
#include "sorbix/json/writer.h"

namespace sorbix {

const Version& engine_version() noexcept {
  static const Version version{0, 22, 1, kIndexFormatVersion};
  return version;
}

std::string Version::debug() const {
  return fmt::format("Version {{ major: {}, minor: {}, patch: {}, index_format_version: {} }}", major, minor, patch,
                     index_format_version);
}

std::string Version::display() const { return fmt::format("{}.{}.{}", major, minor, patch); }

void Version::write_json(json::Writer& writer) const {
  writer.begin_object()
      .member("major", major)
      .member("minor", minor)
      .member("patch", patch)
      .member("index_format_version", index_format_version)
      .end_object();
}

std::string Version::to_json() const {
  std::string out;
  json::Writer writer(out);
  write_json(writer);
  return out;
}

namespace {

template <class V, class Ref>
std::expected<void, json::Error> decode_version(Ref value, Version& out) {
  Version v;
  auto status = json::BasicRecord<V>("Version")
                    .required("major", v.major)
                    .required("minor", v.minor)
                    .required("patch", v.patch)
                    .required("index_format_version", v.index_format_version)
                    .read(value);
  if (!status) return status;
  out = v;
  return {};
}

}  // namespace

std::expected<void, json::Error> decode(const json::Value& value, Version& out) {
  return decode_version<json::Value, const json::Value&>(value, out);
}

std::expected<void, json::Error> decode(json::Node value, Version& out) {
  return decode_version<json::Node, json::Node>(value, out);
}

std::expected<Version, json::Error> Version::from_json(std::string_view text) {
  json::Document document;
  auto root = document.parse(text);
  if (!root) return std::unexpected(std::move(root).error());
  Version version;
  if (auto status = decode(*root, version); !status) return std::unexpected(std::move(status).error());
  return version;
}

}  // namespace sorbix
