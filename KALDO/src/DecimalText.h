// Decimal numbers in text from peers and files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace KALDO {

// A decimal number as reply values and tag texts carry it: leading white
// space, an optional sign, digits up to the first other byte; no digits read
// as 0. Out-of-range values stop at the int64 limits. When end is given it
// gets the offset behind the last digit, or 0 when there were no digits.
int64_t readSignedDecimal(std::string_view text, size_t* end = nullptr);

} // namespace KALDO
