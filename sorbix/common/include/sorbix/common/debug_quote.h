#pragma once
// The debug form of a text, the one form in which the engine's and the JSON
// reader's error texts quote a value.

#include <string>
#include <string_view>

namespace sorbix {

// `text` between double quotes with `"`, `\`, \t, \r, \n, \0 escaped and other
// control characters (U+0000-U+001F, U+007F-U+009F) as \u{hex}; everything
// else as it is. Bytes that are not UTF-8 are shown as \x{hex}.
std::string debug_quote(std::string_view text);

}  // namespace sorbix
