// Fuzz target for the broker's request loop: arbitrary bytes from the host
// over a socketpair, served with the in-memory keychain. The replies and the
// bytes the loop consumed must be exactly what a model of the frames and of
// the keychain predicts: every reply a whole frame (8-byte header, then as
// many data bytes as it says), status 4 only as the last one, and no byte read
// beyond the request that ended the exchange.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/security/in_memory_keychain.h"
#include "quor_keychain/broker_status.h"
#include "quor_keychain/request_loop.h"
#include "quor_keychain/utf8_text.h"

namespace {

namespace security = platform::security;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view caller = "com.example.notes";
constexpr uint32_t maxFieldLength = 1'048'576;

void require(bool holds) {
  if (!holds) std::abort();
}

struct Reply {
  int32_t status;
  Bytes data;
  bool operator==(const Reply&) const = default;
};

struct Prediction {
  std::vector<Reply> replies;
  size_t consumed = 0;  // bytes of input the loop reads
};

// The request loop and the keychain as plain code over the whole input: the
// frame rules, the namespace rule, and items in a map with the in-memory
// keychain's statuses (a service or account holding NUL is a parameter error).
Prediction predict(std::string_view input) {
  Prediction out;
  std::map<std::pair<std::string, std::string>, Bytes> items;
  size_t at = 0;
  auto malformed = [&](size_t consumed) {
    out.replies.push_back({quor_keychain::brokerStatusMalformedRequest, {}});
    out.consumed = consumed;
    return out;
  };
  for (;;) {
    if (at == input.size()) {
      out.consumed = at;
      return out;
    }
    const uint8_t opcode = static_cast<uint8_t>(input[at++]);
    std::string fields[3];
    for (std::string& field : fields) {
      if (input.size() - at < 4) return malformed(input.size());
      uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(input[at++]);
      if (length > maxFieldLength) return malformed(at);
      if (input.size() - at < length) return malformed(input.size());
      field = std::string(input.substr(at, length));
      at += length;
    }
    const auto& [service, account, value] = fields;
    auto utf8 = [](const std::string& text) {
      return quor_keychain::isValidUTF8({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    };
    if (!utf8(service) || !utf8(account)) return malformed(at);
    if (!(service.size() > caller.size() && service.starts_with(caller) && service[caller.size()] == '.')) {
      out.replies.push_back({quor_keychain::brokerStatusOutsideNamespace, {}});
      continue;
    }
    if (opcode < 1 || opcode > 4) return malformed(at);
    const bool carriesNul = service.find('\0') != std::string::npos || account.find('\0') != std::string::npos;
    if (carriesNul) {
      out.replies.push_back({security::errSecParam, {}});
      continue;
    }
    const auto key = std::make_pair(service, account);
    const auto found = items.find(key);
    const Bytes valueBytes(value.begin(), value.end());
    switch (opcode) {
      case 1:
        out.replies.push_back(found == items.end() ? Reply{security::errSecItemNotFound, {}}
                                                   : Reply{security::errSecSuccess, found->second});
        break;
      case 2:
        items[key] = valueBytes;
        out.replies.push_back({security::errSecSuccess, {}});
        break;
      case 3:
        if (found != items.end()) {
          out.replies.push_back({security::errSecDuplicateItem, {}});
        } else {
          items.emplace(key, valueBytes);
          out.replies.push_back({security::errSecSuccess, {}});
        }
        break;
      case 4:
        if (found == items.end()) {
          out.replies.push_back({security::errSecItemNotFound, {}});
        } else {
          items.erase(found);
          out.replies.push_back({security::errSecSuccess, {}});
        }
        break;
    }
  }
}

// Reply frames read back from the bytes the loop wrote; every frame whole.
std::vector<Reply> framesOf(const Bytes& written) {
  std::vector<Reply> replies;
  size_t at = 0;
  auto word = [&](size_t from) {
    return uint32_t{written[from]} << 24 | uint32_t{written[from + 1]} << 16 | uint32_t{written[from + 2]} << 8 |
           uint32_t{written[from + 3]};
  };
  while (at < written.size()) {
    require(written.size() - at >= 8);
    const auto status = static_cast<int32_t>(word(at));
    const uint32_t length = word(at + 4);
    at += 8;
    require(written.size() - at >= length);
    replies.push_back({status, Bytes(written.begin() + static_cast<ptrdiff_t>(at),
                                     written.begin() + static_cast<ptrdiff_t>(at + length))});
    at += length;
  }
  return replies;
}

// The broker's side: one thread for the whole run that serves each input's
// descriptor in turn, then ends its output so the host sees the last reply.
class Broker {
 public:
  Broker() : thread_([this] { loop(); }) { thread_.detach(); }

  void start(int fd) {
    std::lock_guard hold(mutex_);
    fd_ = fd;
    finished_ = false;
    changed_.notify_all();
  }

  void waitUntilFinished() {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [this] { return finished_; });
  }

 private:
  void loop() {
    for (;;) {
      int fd;
      {
        std::unique_lock hold(mutex_);
        changed_.wait(hold, [this] { return fd_ >= 0; });
        fd = fd_;
      }
      security::InMemoryKeychain keychain;
      (void)quor_keychain::serveRequests(fd, keychain, caller);
      shutdown(fd, SHUT_WR);
      std::lock_guard hold(mutex_);
      fd_ = -1;
      finished_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  bool finished_ = true;
  std::thread thread_;
};

struct Exchanged {
  Bytes replies;
  size_t unread = 0;  // input bytes the loop never took
};

Exchanged exchange(Broker& broker, std::string_view input) {
  int fds[2];
  require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
  const int host = fds[0], served = fds[1];
  broker.start(served);

  Exchanged out;
  size_t sent = 0;
  bool inputClosed = false, repliesEnded = false;
  if (input.empty()) {
    shutdown(host, SHUT_WR);
    inputClosed = true;
  }
  while (!repliesEnded) {
    pollfd watch{.fd = host, .events = static_cast<short>(POLLIN | (inputClosed ? 0 : POLLOUT)), .revents = 0};
    // libFuzzer's timeout alarm interrupts calls now and then: EINTR is retried.
    const int ready = poll(&watch, 1, -1);
    require(ready == 1 || (ready < 0 && errno == EINTR));
    if (ready < 0) continue;
    if (!inputClosed && (watch.revents & POLLOUT)) {
      const ssize_t put = send(host, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      require(put > 0 || errno == EAGAIN || errno == EINTR);
      if (put > 0) sent += static_cast<size_t>(put);
      if (sent == input.size()) {
        shutdown(host, SHUT_WR);
        inputClosed = true;
      }
    }
    if (watch.revents & (POLLIN | POLLHUP)) {
      uint8_t buffer[65536];
      const ssize_t got = recv(host, buffer, sizeof buffer, 0);
      if (got == 0) repliesEnded = true;
      if (got > 0) out.replies.insert(out.replies.end(), buffer, buffer + got);
      require(got >= 0 || errno == EAGAIN || errno == EINTR);
    }
  }
  broker.waitUntilFinished();
  // What the loop left in its socket, plus what was never sent once it had
  // stopped answering.
  out.unread = input.size() - sent;
  uint8_t buffer[65536];
  for (ssize_t got; (got = recv(served, buffer, sizeof buffer, 0)) > 0;) out.unread += static_cast<size_t>(got);
  close(host);
  close(served);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its thread waits on its condition variable until exit.
  static Broker& broker = *new Broker;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Exchanged exchanged = exchange(broker, input);
  const std::vector<Reply> replies = framesOf(exchanged.replies);
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    require(replies[i].status != quor_keychain::brokerStatusMalformedRequest);
  }
  const Prediction predicted = predict(input);
  require(replies == predicted.replies);
  require(input.size() - exchanged.unread == predicted.consumed);
  return 0;
}
