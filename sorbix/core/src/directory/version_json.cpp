/*
 * Converts a `Version` to a JSON object and back. Writing goes through `write_version_json`, which
 * `version_to_json` points at a fresh string; reading parses the text and passes the root to
 * `decode`, whose two overloads share one template.
 */
#include "version_json.h"

#include "sorbix/common/try.h"

namespace sorbix {

// Emits one complete object into the caller's writer, so it can also serve as a value within a
// larger document.
void write_version_json(const Version& version, json::Writer& writer) {
  writer.begin_object()
      .member("major", version.major)
      .member("minor", version.minor)
      .member("patch", version.patch)
      .member("index_format_version", version.index_format_version)
      .end_object();
}

std::string version_to_json(const Version& version) {
  std::string out;
  json::Writer writer(out);
  write_version_json(version, writer);
  return out;
}

namespace {

template <class V, class Ref>
std::expected<void, json::Error> decode_version(Ref value, Version& out) {
  // Filled first and copied to `out` only on success, so a failed decode leaves the caller's value
  // as it was. The member names must match those written above.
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

std::expected<Version, json::Error> version_from_json(std::string_view text) {
  json::Document document;
  SORBIX_ASSIGN_OR_RETURN(auto&& root, document.parse(text));
  Version version;
  SORBIX_TRY(decode(root, version));
  return version;
}

}  // namespace sorbix
