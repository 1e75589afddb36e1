// A plain model of the broker and its keychain for the stress tests: random
// requests (every opcode, in and out of the namespace, small services,
// accounts and values with empty fields and NUL bytes) and, for each, the
// status and data the broker must answer, predicted from a std::map.
// Used by the broker stress tests. Thread-safety: one thread per model.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace stress {

struct Request {
  uint8_t opcode;
  std::string service;
  std::string account;
  std::string value;
};

struct Prediction {
  int32_t status;
  std::string data;  // the reply's data; empty unless a read found the item
  bool endsSession;  // a status 4: the broker reads nothing more
};

// Draws requests for the peer `callerIdentifier`, whose services are built on
// `servicePrefix` (the identifier, a dot and a run-specific tag).
class RequestGenerator {
 public:
  RequestGenerator(uint64_t seed, const std::string& callerIdentifier, const std::string& servicePrefix);
  // With `allowSessionEnd` false, never a request that ends the session.
  Request next(bool allowSessionEnd = true);

 private:
  std::string pick(const std::vector<std::string>& pool);
  std::string randomValue();

  std::mt19937_64 random_;
  std::vector<std::string> services_;
  std::vector<std::string> accounts_;
};

// The broker's answers as the documentation states them, over a std::map of
// (service, account) to value.
class BrokerModel {
 public:
  explicit BrokerModel(std::string callerIdentifier) : caller_(std::move(callerIdentifier)) {}
  Prediction apply(const Request& request);
  size_t itemCount() const { return items_.size(); }
  const std::map<std::pair<std::string, std::string>, std::string>& items() const { return items_; }

 private:
  std::string caller_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The reply frame's bytes for a prediction.
std::vector<uint8_t> replyBytes(const Prediction& prediction);
// A short printable form of a request, for failure messages.
std::string describe(const Request& request);

}  // namespace stress
