#pragma once
// Integers from JSON numbers.  A JSON number is a double; fields typed as
// integers take it truncated toward zero.  A double outside the integer's
// range cannot be converted by a plain cast (that is undefined behaviour), so
// it is clamped to the nearest bound, and a NaN gives 0.  Never throws.

#include <cmath>
#include <limits>
#include <type_traits>

namespace json {

template <typename IntegerT>
IntegerT NumberToInteger(double value) noexcept {
    static_assert(std::is_integral_v<IntegerT> && !std::is_same_v<IntegerT, bool>, "an integer type");
    using Limits = std::numeric_limits<IntegerT>;
    if (std::isnan(value)) {
        return 0;
    }
    // 2^digits is one past the largest value and exact as a double; the
    // smallest value (0 or -2^digits) is exact as well.
    if (value >= std::ldexp(1.0, Limits::digits)) {
        return Limits::max();
    }
    if (value <= static_cast<double>(Limits::min())) {
        return Limits::min();
    }
    return static_cast<IntegerT>(value);  // in range: truncates toward zero
}

}  // namespace json
