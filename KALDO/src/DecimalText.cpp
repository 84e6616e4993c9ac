// Decimal numbers in text from peers and files, read the way atol reads them
// but without its overflow.
#include "DecimalText.h"

#include <limits>

namespace KALDO {

int64_t readSignedDecimal(std::string_view text, size_t* end)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude negatively: the int64 minimum has no
    // positive counterpart.
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool saturated = false;
    const size_t digitsStart = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (saturated)
            continue;
        if (value < (lowest + digit) / 10)
            saturated = true;
        else
            value = value * 10 - digit;
    }
    const bool digits = i > digitsStart;
    if (end)
        *end = digits ? i : 0;
    if (!digits)
        return 0;
    if (negative)
        return saturated ? lowest : value;
    if (saturated || value == lowest)
        return std::numeric_limits<int64_t>::max();
    return -value;
}

} // namespace KALDO
