/*
 * Converts a pre-tokenized string to JSON and back. Both directions use one object with the text
 * and an array of token objects, so the member names in the writer and the two Record readers must
 * stay in step. Reading goes from parsed text to the outer record, whose tokens callback runs
 * decode on each array item.
 */
#include "sorbix/tokenizer/pre_tokenized.h"

#include "sorbix/json/decode.h"
#include "sorbix/json/document.h"
#include "sorbix/json/writer.h"

namespace sorbix::tokenizer {

namespace {

// Fills a local token first, so out is left untouched when a member is missing or has the wrong
// type.
json::Status decode(const json::Value& value, Token& out) {
  Token t;
  auto ok = json::Record("Token")
                .required("offset_from", t.offset_from)
                .required("offset_to", t.offset_to)
                .required("position", t.position)
                .required("text", t.text)
                .required("position_length", t.position_length)
                .read(value);
  if (!ok) return ok;
  out = std::move(t);
  return {};
}

}  // namespace

std::string pre_tokenized_to_json(const PreTokenizedString& value) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object().member("text", value.text).key("tokens").begin_array();
  for (const Token& t : value.tokens) {
    w.begin_object()
        .member("offset_from", t.offset_from)
        .member("offset_to", t.offset_to)
        .member("position", t.position)
        .member("text", t.text)
        .member("position_length", t.position_length)
        .end_object();
  }
  w.end_array().end_object();
  return out;
}

// Malformed JSON and JSON of the wrong shape both give nullopt, so callers cannot tell them apart.
// One bad token fails the whole read, and tokens already collected are dropped with result.
std::optional<PreTokenizedString> pre_tokenized_from_json(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return std::nullopt;
  PreTokenizedString result;
  const auto ok = json::Record("PreTokenizedString")
                      .required("text", result.text)
                      .required("tokens", [&result](const json::Value& v) -> json::Status {
                        const json::Array* items = v.as_array();
                        if (items == nullptr) return std::unexpected(json::invalid_type(v, "a sequence"));
                        result.tokens.reserve(items->size());
                        for (const auto& item : *items) {
                          Token t;
                          if (auto r = decode(item, t); !r) return r;
                          result.tokens.push_back(std::move(t));
                        }
                        return {};
                      })
                      .read(*value);
  if (!ok) return std::nullopt;
  return result;
}

}  // namespace sorbix::tokenizer
