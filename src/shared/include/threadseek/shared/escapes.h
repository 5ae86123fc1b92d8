#pragma once
// Removal of terminal escape sequences from message text (tool output in the
// logs often carries colours and cursor movement).
//
// The rule, over UTF-8 text (C1 controls appear as their two-byte UTF-8 forms
// U+0080..U+009F):
//   - CSI: ESC "[" or U+009B, then parameter bytes 0x30-0x3F, intermediate
//     bytes 0x20-0x2F, and one final byte 0x40-0x7E. The whole sequence goes.
//   - OSC: ESC "]" or U+009D, up to and including BEL or ST.
//   - DCS, SOS, PM, APC: ESC "P", "X", "^", "_" (or U+0090, U+0098, U+009E,
//     U+009F), up to and including ST.
//     ST is ESC "\" or U+009C. A string also ends at CAN or SUB (removed with
//     it) and at an ESC that does not begin ST (that ESC starts the next
//     sequence); an unterminated string runs to the end of the text.
//   - Other ESC sequences: ESC, any intermediate bytes 0x20-0x2F, then one
//     final byte 0x30-0x7E, all removed (charset selection, keypad modes...).
//   - A sequence broken by an unexpected byte ends before that byte, which is
//     then read as ordinary text; a lone ESC is removed.
//   - Remaining C0 controls except line feed and tab, DEL, and C1 controls
//     are removed. Everything else is kept unchanged.

#include <string>
#include <string_view>

namespace threadseek {

std::string strip_terminal_escapes(std::string_view text);

// Same, in place; returns false (and leaves `text` alone) when there was
// nothing to remove, which is the common case and costs one fast scan.
bool strip_terminal_escapes_in_place(std::string& text);

}  // namespace threadseek
