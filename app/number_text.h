// Whole numbers in the input's own text (a Y4M header's fields).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>

// [text, text + len) as digits only, of int32 range: false, *out untouched,
// for anything else (an empty text, a sign, a space, a value too large).
inline bool read_count(const char* text, size_t len, int32_t* out)
{
    int32_t value;
    if (len == 0 || text[0] < '0' || text[0] > '9')
        return false;
    const std::from_chars_result r = std::from_chars(text, text + len, value);
    if (r.ec != std::errc() || r.ptr != text + len)
        return false;
    *out = value;
    return true;
}
