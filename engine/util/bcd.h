// BCD values: the stored form of BCD fields and its conversion to and from the currency integer
// (the value x 10,000).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varsek {

// 34 bytes: precision (digit count), sign and scale (bit 7 negative, low six bits the decimal
// places), then up to 64 packed decimal digits, high nibble first.

namespace bcd {
inline constexpr size_t kSize = 34;
inline constexpr int kCurrencyScale = 4;  // decimal places of a currency integer
inline constexpr size_t kPrecision = 0;
inline constexpr size_t kSignScale = 1;
inline constexpr size_t kDigits = 2;
inline constexpr int kMaxDigits = 64;
}  // namespace bcd

// The value x 10,000 (a currency integer), rounded half away from zero at the fourth decimal
// place and held at the 64-bit limits when larger. A precision byte of 0 gives 0.
int64_t BcdToCurrency(const uint8_t* bcd);
// A currency integer (value x 10,000) as a BCD of the given scale (rounded half away from
// zero when the scale is below 4).
void CurrencyToBcd(int64_t currency, uint8_t scale, uint8_t* bcd);

}  // namespace varsek
