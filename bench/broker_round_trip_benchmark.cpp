// One request and its reply through the broker's real request loop, in
// process over a socketpair: with the in-memory keychain beside a socketpair
// echo of the same frame sizes, and with the Secret Service beside
// libsecret's own lookup and store of the same item. A read of a 32-byte
// value (40-byte request, 40-byte reply) and a store of one (72 bytes, 8).
// The Secret Service pairs need a keyring: run them inside
// tests/support/with_private_keyring.sh (they are skipped without one).
//
//   build/bench/bin/broker_round_trip_benchmark --benchmark_filter=InMemory\|Echo
#include <benchmark/benchmark.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/security/in_memory_keychain.h"
#include "quor_keychain/request_loop.h"
#include "tests/broker/keyring_item_schema.h"

namespace {

using Bytes = std::vector<uint8_t>;
using broker_test::keyringItemSchema;

const std::string kCaller = "com.example.notes";
const std::string kService = "com.example.notes.sync";
const std::string kAccount = "alice";
const std::string kValue = "0123456789abcdef0123456789ABCDEF";  // 32 bytes

enum Operation : int64_t { readOperation = 0, storeOperation = 1 };

void appendLength(Bytes& out, size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
}

Bytes requestFrame(uint8_t opcode, const std::string& value) {
  Bytes frame{opcode};
  for (const std::string* field : {&kService, &kAccount, &value}) {
    appendLength(frame, field->size());
    frame.insert(frame.end(), field->begin(), field->end());
  }
  return frame;
}

size_t replySize(Operation operation) { return operation == readOperation ? 8 + kValue.size() : 8; }
Bytes requestFor(Operation operation) {
  return operation == readOperation ? requestFrame(1, "") : requestFrame(2, kValue);
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool readAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// A socketpair whose far end a thread serves until the near end is shut.
class Served {
 public:
  template <typename Serve>
  explicit Served(Serve serve) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    host_ = fds[0];
    far_ = fds[1];
    thread_ = std::thread([this, serve] { serve(far_); });
  }
  ~Served() {
    shutdown(host_, SHUT_WR);
    thread_.join();
    close(host_);
    close(far_);
  }
  int host() const { return host_; }

 private:
  int host_ = -1, far_ = -1;
  std::thread thread_;
};

// Sends the request and takes the whole reply, once per iteration.
void roundTrips(benchmark::State& state, int fd, Operation operation, int32_t expectedStatus) {
  const Bytes request = requestFor(operation);
  Bytes reply(replySize(operation));
  for (auto _ : state) {
    if (!writeAll(fd, request.data(), request.size()) || !readAll(fd, reply.data(), reply.size())) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  const int32_t status = static_cast<int32_t>(uint32_t{reply[0]} << 24 | uint32_t{reply[1]} << 16 |
                                              uint32_t{reply[2]} << 8 | reply[3]);
  if (status != expectedStatus) state.SkipWithError(("reply status " + std::to_string(status)).c_str());
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

void BM_InMemoryBroker(benchmark::State& state) {
  const auto operation = static_cast<Operation>(state.range(0));
  platform::security::InMemoryKeychain keychain;
  (void)keychain.add({kService, kAccount}, {reinterpret_cast<const uint8_t*>(kValue.data()), kValue.size()});
  Served broker([&keychain](int fd) { quor_keychain::serveRequests(fd, keychain, kCaller); });
  roundTrips(state, broker.host(), operation, 0);
}

// The floor: the far end reads the request's bytes and writes a reply of the
// broker's size, nothing else.
void BM_SocketpairEcho(benchmark::State& state) {
  const auto operation = static_cast<Operation>(state.range(0));
  const size_t requestSize = requestFor(operation).size();
  const size_t reply = replySize(operation);
  Served echo([requestSize, reply](int fd) {
    Bytes request(requestSize), answer(reply, 0);
    while (readAll(fd, request.data(), request.size()) && writeAll(fd, answer.data(), answer.size())) {
    }
  });
  roundTrips(state, echo.host(), operation, 0);
}

// ---- Secret Service ----------------------------------------------------------

bool libsecretStore() {
  SecretValue* value = secret_value_new(kValue.data(), static_cast<gssize>(kValue.size()), "application/octet-stream");
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(&keyringItemSchema(), SECRET_COLLECTION_DEFAULT, kService.c_str(), value,
                                        nullptr, &error, "service", kService.c_str(), "account", kAccount.c_str(),
                                        nullptr);
  secret_value_unref(value);
  if (error) g_error_free(error);
  return stored;
}

bool libsecretLookup() {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&keyringItemSchema(), nullptr, &error, "service",
                                                          kService.c_str(), "account", kAccount.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!value) return false;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  const bool same = std::string(bytes, length) == kValue;
  secret_value_unref(value);
  return same;
}

void BM_SecretServiceBroker(benchmark::State& state) {
  const auto operation = static_cast<Operation>(state.range(0));
  if (!libsecretStore()) {
    state.SkipWithError("no Secret Service (run inside with_private_keyring.sh)");
    return;
  }
  std::unique_ptr<platform::security::Keychain> keychain = platform::security::userKeychain();
  (void)keychain->setUserInteractionAllowed(false);  // as the broker's start-up does
  Served broker([&keychain](int fd) { quor_keychain::serveRequests(fd, *keychain, kCaller); });
  roundTrips(state, broker.host(), operation, 0);
}

void BM_SecretServiceLibsecret(benchmark::State& state) {
  const auto operation = static_cast<Operation>(state.range(0));
  if (!libsecretStore()) {
    state.SkipWithError("no Secret Service (run inside with_private_keyring.sh)");
    return;
  }
  for (auto _ : state) {
    if (!(operation == readOperation ? libsecretLookup() : libsecretStore())) {
      state.SkipWithError("libsecret call failed");
      break;
    }
  }
}

// 0: read of a 32-byte value; 1: store (update-or-add) of one.
BENCHMARK(BM_SocketpairEcho)->Arg(readOperation)->Arg(storeOperation);
BENCHMARK(BM_InMemoryBroker)->Arg(readOperation)->Arg(storeOperation);
BENCHMARK(BM_SecretServiceLibsecret)->Arg(readOperation)->Arg(storeOperation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecretServiceBroker)->Arg(readOperation)->Arg(storeOperation)->Unit(benchmark::kMicrosecond);

}  // namespace
