#include "platform/language_model/llama/string_formats.h"

namespace platform::lm::llama {
namespace {

constexpr size_t maximumSecondFractionDigits = 9;
constexpr CheckedFormat checkedFormats[] = {
    {"date", 10, 10},
    {"time", 9, 8 + 1 + maximumSecondFractionDigits + 6},
    {"date-time", 20, 10 + 1 + 8 + 1 + maximumSecondFractionDigits + 6},
    {"uuid", 36, 36},
    {"ipv4", 7, 15},
    // A dot-atom local part of up to 4 atoms of 32, a host name of 2 to 5 labels.
    {"email", 5, (32 * 4 + 3) + 1 + (63 * 5 + 4)},
};

}  // namespace

const CheckedFormat* checkedFormat(const std::string& name) {
  for (const CheckedFormat& format : checkedFormats) {
    if (name == format.name) return &format;
  }
  return nullptr;
}

std::string formatRule(GbnfRules& rules, const std::string& name) {
  if (name == "date") {
    // Years 0001 to 9999 (year 0 is no date); February 29 only in leap years.
    // Alternatives that begin alike share that beginning, so the matcher
    // keeps one stack for it (a year's first zero, a month's first digit).
    const std::string byFour = R"(("0" [48] | [2468] [048] | [13579] [26]))";
    rules.named("date-year", R"("0" ("0" ("0" [1-9] | [1-9] [0-9]) | [1-9] [0-9] [0-9]) | [1-9] [0-9] [0-9] [0-9])");
    rules.named("date-leap-year", concat({"[0-9] [0-9] ", byFour, " | ", byFour, " \"00\""}));
    rules.named("date-day-31", R"("0" [1-9] | [12] [0-9] | "3" [01])");
    rules.named("date-day-30", R"("0" [1-9] | [12] [0-9] | "30")");
    return rules.named(
        "date",
        R"(date-year "-" ("0" ([13578] "-" date-day-31 | [469] "-" date-day-30 | "2-" ("0" [1-9] | "1" [0-9] | "2" [0-8])) | "1" ([02] "-" date-day-31 | "1-" date-day-30)) | date-leap-year "-02-29")");
  }
  if (name == "time") {
    rules.named("time-hour", R"([01] [0-9] | "2" [0-3])");
    return rules.named("time", concat({R"(time-hour ":" [0-5] [0-9] ":" [0-5] [0-9] ("." [0-9]{1,)",
                                       std::to_string(maximumSecondFractionDigits),
                                       R"(})? ([Zz] | [+-] time-hour ":" [0-5] [0-9]))"}));
  }
  if (name == "date-time") {
    formatRule(rules, "date");
    formatRule(rules, "time");
    return rules.named("date-time", "date [Tt] time");
  }
  if (name == "uuid") {
    rules.named("hex", "[0-9a-fA-F]");
    return rules.named("uuid", R"(hex{8} "-" hex{4} "-" hex{4} "-" hex{4} "-" hex{12})");
  }
  if (name == "ipv4") {
    // 0 to 255 without leading zeros, by first digit.
    rules.named("ipv4-octet", R"("0" | "1" ([0-9] [0-9]?)? | "2" ([0-4] [0-9]? | "5" [0-5]? | [6-9])? | [3-9] [0-9]?)");
    return rules.named("ipv4", R"(ipv4-octet "." ipv4-octet "." ipv4-octet "." ipv4-octet)");
  }
  rules.named("email-atom", R"([a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]{1,32})");
  rules.named("email-label", R"([a-zA-Z0-9] ([a-zA-Z0-9-]{0,61} [a-zA-Z0-9])?)");
  return rules.named("email", R"(email-atom ("." email-atom){0,3} "@" email-label ("." email-label){1,4})");
}

}  // namespace platform::lm::llama
