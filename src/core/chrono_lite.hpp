// Text-only arithmetic on the service's UTC timestamps ("YYYY-MM-DDTHH:MM:SSZ"), used to ask
// for overlapping time windows. No date library, no local clock or time zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillomar::chrono_lite {

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before 1970).
// Inputs whose arithmetic would overflow give 0; `minus` checks them itself.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// The timestamp moved back by `seconds` (negative moves forward), always written with
// seconds and "Z". Anything not of the accepted form, or whose arithmetic would overflow,
// comes back unchanged.
std::string minus(std::string_view timestamp, std::int64_t seconds);

}  // namespace quillomar::chrono_lite
