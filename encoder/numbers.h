// Reading numbers from text strictly: the whole text is the number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nuvex {

// Reads [text, text + len) as a decimal integer of int32_t range: digits
// only, with one leading '-' when signed_ok. Returns false, leaving *out
// untouched, for an empty text, any other character, or a value out of range.
bool parse_int32(const char* text, size_t len, bool signed_ok, int32_t* out);

}  // namespace nuvex
