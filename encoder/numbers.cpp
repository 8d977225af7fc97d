/*
 * Reads a whole text as a decimal integer, accumulating in 64 bits and narrowing only at the end.
 */
#include "encoder/numbers.h"

namespace nuvex {

bool parse_int32(const char* text, size_t len, bool signed_ok, int32_t* out)
{
    size_t i = 0;
    bool negative = signed_ok && len > 0 && text[0] == '-';
    if (negative)
        i = 1;
    if (i == len)
        return false;
    // INT32_MIN's magnitude is one above INT32_MAX.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t value = 0;
    for (; i < len; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
        // Testing after each digit stops a long text before value can overflow int64_t.
        if (value > limit)
            return false;
    }
    *out = (int32_t)(negative ? -value : value);
    return true;
}

}  // namespace nuvex
