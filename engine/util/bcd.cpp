#include "engine/util/bcd.h"

#include <cstring>

namespace varsek {

namespace {

int BcdDigit(const uint8_t* bcd, int i) {
  uint8_t byte = bcd[bcd::kDigits + i / 2];
  int digit = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
  return digit > 9 ? 9 : digit;  // a damaged nibble reads as its nearest digit
}

}  // namespace

int64_t BcdToCurrency(const uint8_t* bcd) {
  int precision = bcd[bcd::kPrecision];
  if (precision == 0) return 0;
  if (precision > bcd::kMaxDigits) precision = bcd::kMaxDigits;
  bool negative = (bcd[bcd::kSignScale] & 0x80) != 0;
  int scale = bcd[bcd::kSignScale] & 0x3F;
  // The digits that stand left of the fourth decimal place form the currency integer.
  int integer_digits = precision - scale + bcd::kCurrencyScale;
  const unsigned __int128 limit =
      negative ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
  unsigned __int128 magnitude = 0;
  bool saturated = false;
  for (int i = 0; i < precision && i < integer_digits; ++i) {
    magnitude = magnitude * 10 + unsigned(BcdDigit(bcd, i));
    if (magnitude > limit) {
      saturated = true;
      break;
    }
  }
  for (int i = precision; !saturated && i < integer_digits; ++i) {
    magnitude *= 10;
    if (magnitude > limit) saturated = true;
  }
  if (!saturated && integer_digits >= 0 && integer_digits < precision &&
      BcdDigit(bcd, integer_digits) >= 5) {
    ++magnitude;
  }
  if (saturated || magnitude > limit) magnitude = limit;
  if (negative) return magnitude == limit ? INT64_MIN : -int64_t(magnitude);
  return int64_t(magnitude);
}

void CurrencyToBcd(int64_t currency, uint8_t scale, uint8_t* bcd) {
  std::memset(bcd, 0, bcd::kSize);
  scale &= 0x3F;
  bool negative = currency < 0;
  uint64_t magnitude = negative ? uint64_t(0) - uint64_t(currency) : uint64_t(currency);
  // Bring the value to `scale` decimal places, rounding once.
  if (scale < bcd::kCurrencyScale) {
    uint64_t divisor = 1;
    for (int s = scale; s < bcd::kCurrencyScale; ++s) divisor *= 10;
    uint64_t rest = magnitude % divisor;
    magnitude = magnitude / divisor + (rest >= divisor / 2 ? 1 : 0);
  }
  uint8_t digits[20];  // least significant first
  int count = 0;
  for (uint64_t m = magnitude; m != 0; m /= 10) digits[count++] = uint8_t(m % 10);
  // Decimal places beyond the currency's four are zeros, as many as 64 digits leave room for.
  int places = scale;
  int extra_zeros = scale > bcd::kCurrencyScale ? scale - bcd::kCurrencyScale : 0;
  if (count + extra_zeros > bcd::kMaxDigits) {
    int over = count + extra_zeros - bcd::kMaxDigits;
    extra_zeros -= over;
    places -= over;
  }
  // At least one digit left of the decimal point.
  int total = count + extra_zeros;
  if (total < places + 1) total = places + 1;
  for (int i = 0; i < total; ++i) {
    int from_low = total - 1 - i;  // position counted from the least significant digit
    int digit = 0;
    if (from_low >= extra_zeros && from_low - extra_zeros < count)
      digit = digits[from_low - extra_zeros];
    bcd[bcd::kDigits + i / 2] |= uint8_t(i % 2 == 0 ? digit << 4 : digit);
  }
  bcd[bcd::kPrecision] = uint8_t(total);
  bcd[bcd::kSignScale] = uint8_t(places | (negative && magnitude != 0 ? 0x80 : 0));
}

}  // namespace varsek
