// The broker model of the stress tests: request generation and the predicted
// answer of each request.
#include "tests/stress/broker_model.h"

#include <cstdio>
#include <string_view>

namespace stress {
namespace {

constexpr int32_t kOutsideNamespace = 3;
constexpr int32_t kMalformed = 4;
constexpr int32_t errSecParam = -50;
constexpr int32_t errSecItemNotFound = -25300;
constexpr int32_t errSecDuplicateItem = -25299;

// Strict UTF-8, written apart from the broker's own check so that the model
// is a second opinion.
bool wellFormed(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t codePoint = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if ((byte & 0xC0) != 0x80) return false;
      codePoint = codePoint << 6 | (byte & 0x3F);
    }
    const uint32_t smallest = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool carriesNul(const Request& request) {
  return request.service.find('\0') != std::string::npos || request.account.find('\0') != std::string::npos;
}

}  // namespace

RequestGenerator::RequestGenerator(uint64_t seed, const std::string& callerIdentifier,
                                   const std::string& servicePrefix)
    : random_(seed) {
  using namespace std::string_literals;
  // Inside the namespace: a handful of names so that items are met again.
  for (const std::string& tail : {"a"s, "b"s, "sync"s, "\xC3\xA9t\xC3\xA9"s, ""s, "x\0y"s}) {
    services_.push_back(servicePrefix + tail);
  }
  // Outside it: the identifier alone, without its dot, in another case, a
  // longer name sharing its start, another program's, empty, decomposed.
  std::string upper = callerIdentifier;
  upper[0] = static_cast<char>(upper[0] ^ 0x20);
  services_.insert(services_.end(), {callerIdentifier, callerIdentifier + "x." + "a", upper + ".a",
                                     "com.example.other.a", ""s, callerIdentifier + "\0."s});
  accounts_ = {""s, "alice"s, "bob"s, "a\0b"s, "\0"s, "\xC3\xBC"s, "carol"s};
}

std::string RequestGenerator::pick(const std::vector<std::string>& pool) {
  return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random_)];
}

std::string RequestGenerator::randomValue() {
  const size_t length = std::uniform_int_distribution<size_t>(0, 3)(random_) == 0
                            ? 0
                            : std::uniform_int_distribution<size_t>(1, 24)(random_);
  std::string value(length, '\0');
  for (char& byte : value) {
    // A quarter of the bytes are NUL, the rest any byte at all.
    byte = std::uniform_int_distribution<int>(0, 3)(random_) == 0
               ? '\0'
               : static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random_));
  }
  return value;
}

Request RequestGenerator::next(bool allowSessionEnd) {
  Request request{static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 4)(random_)), pick(services_),
                  pick(accounts_), randomValue()};
  if (!allowSessionEnd) return request;
  // Rarely, what ends a session: an opcode outside 1 to 4 (which ends it only
  // inside the namespace) or a field that is not UTF-8.
  switch (std::uniform_int_distribution<int>(0, 199)(random_)) {
    case 0: request.opcode = 0; break;
    case 1: request.opcode = static_cast<uint8_t>(std::uniform_int_distribution<int>(5, 255)(random_)); break;
    case 2: request.service += "\xC3"; break;
    case 3: request.account = "\xFF" + request.account; break;
    case 4: request.account += "\xED\xA0\x80"; break;  // a surrogate
    default: break;
  }
  return request;
}

Prediction BrokerModel::apply(const Request& request) {
  // Malformed before the namespace, the namespace before the opcode.
  if (!wellFormed(request.service) || !wellFormed(request.account)) return {kMalformed, "", true};
  const bool inside = request.service.size() > caller_.size() && request.service.starts_with(caller_) &&
                      request.service[caller_.size()] == '.';
  if (!inside) return {kOutsideNamespace, "", false};
  if (request.opcode < 1 || request.opcode > 4) return {kMalformed, "", true};
  if (carriesNul(request)) return {errSecParam, "", false};
  const auto key = std::make_pair(request.service, request.account);
  auto found = items_.find(key);
  switch (request.opcode) {
    case 1:
      if (found == items_.end()) return {errSecItemNotFound, "", false};
      return {0, found->second, false};
    case 2:
      items_[key] = request.value;
      return {0, "", false};
    case 3:
      if (found != items_.end()) return {errSecDuplicateItem, "", false};
      items_.emplace(key, request.value);
      return {0, "", false};
    default:
      if (found == items_.end()) return {errSecItemNotFound, "", false};
      items_.erase(found);
      return {0, "", false};
  }
}

std::vector<uint8_t> replyBytes(const Prediction& prediction) {
  std::vector<uint8_t> frame;
  for (uint32_t word : {static_cast<uint32_t>(prediction.status), static_cast<uint32_t>(prediction.data.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(word >> shift));
  }
  frame.insert(frame.end(), prediction.data.begin(), prediction.data.end());
  return frame;
}

std::string describe(const Request& request) {
  std::string out = "opcode " + std::to_string(request.opcode) + " service \"";
  auto printable = [&out](const std::string& text) {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F) {
        out += c;
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        out += escaped;
      }
    }
  };
  printable(request.service);
  out += "\" account \"";
  printable(request.account);
  out += "\" value of " + std::to_string(request.value.size()) + " bytes";
  return out;
}

}  // namespace stress
