// keychain_host: a small host application of quor-keychain, as an example of
// what a real host does. It creates a socketpair (so that the kernel names it
// as the broker's peer), starts the broker with one end as its descriptor 0,
// waits for the ready frame, runs the operations given on its command line in
// one session, prints every frame in both directions, and ends the session by
// closing its end. It must be signed with the broker's certificate.
//
// Usage: keychain_host BROKER OPERATION...
//   read SERVICE ACCOUNT          opcode 1
//   store SERVICE ACCOUNT VALUE   opcode 2, update-or-add
//   add SERVICE ACCOUNT VALUE     opcode 3
//   delete SERVICE ACCOUNT        opcode 4
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

struct Operation {
  std::string name;
  uint8_t opcode;
  int arguments;  // after the operation's name
};

const Operation operations[] = {
    {"read", 1, 2},
    {"store", 2, 3},
    {"add", 3, 3},
    {"delete", 4, 2},
};

void appendLength(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

Bytes requestFrame(uint8_t opcode, std::string_view service, std::string_view account, std::string_view value) {
  Bytes frame{opcode};
  for (std::string_view field : {service, account, value}) {
    appendLength(frame, static_cast<uint32_t>(field.size()));
    frame.insert(frame.end(), field.begin(), field.end());
  }
  return frame;
}

std::string hex(const Bytes& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 24) return out + "... (" + std::to_string(bytes.size()) + " bytes)";
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02x", i == 0 ? "" : " ", bytes[i]);
    out += pair;
  }
  return out;
}

std::string meaning(int32_t status) {
  switch (status) {
    case 0: return "success";
    case 1: return "the broker cannot read its own signature";
    case 2: return "this host is not signed with the broker's certificate";
    case 3: return "service outside this host's namespace";
    case 4: return "malformed request";
    case 5: return "the broker's signature carries a team identifier";
    case -25300: return "errSecItemNotFound: no such item";
    case -25299: return "errSecDuplicateItem: the item exists already";
    case -25308: return "errSecInteractionNotAllowed: the keyring is locked";
    case -25291: return "errSecNotAvailable: no keyring on the session bus";
    case -50: return "errSecParam: the keyring cannot hold this service or account";
    default: return "keychain status";
  }
}

// Exactly `count` bytes, or nothing if the broker closes or takes over 10 s.
std::optional<Bytes> readExactly(int fd, size_t count) {
  Bytes bytes(count);
  size_t filled = 0;
  while (filled < count) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 10'000) <= 0) return std::nullopt;
    ssize_t got = read(fd, bytes.data() + filled, count - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<size_t>(got);
  }
  return bytes;
}

struct Reply {
  int32_t status;
  Bytes data;
  Bytes wire;
};

std::optional<Reply> readReply(int fd) {
  std::optional<Bytes> header = readExactly(fd, 8);
  if (!header) return std::nullopt;
  const Bytes& h = *header;
  const uint32_t status = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  const uint32_t length = (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7];
  std::optional<Bytes> data = readExactly(fd, length);
  if (!data) return std::nullopt;
  Reply reply{.status = static_cast<int32_t>(status), .data = *data, .wire = h};
  reply.wire.insert(reply.wire.end(), data->begin(), data->end());
  return reply;
}

bool writeAll(int fd, const Bytes& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += static_cast<size_t>(put);
  }
  return true;
}

void printReply(const Reply& reply) {
  std::printf("    broker < %s\n", hex(reply.wire).c_str());
  std::printf("             status %d (%s)", reply.status, meaning(reply.status).c_str());
  if (!reply.data.empty()) {
    std::printf(", value \"%.*s\"", static_cast<int>(reply.data.size()), reinterpret_cast<const char*>(reply.data.data()));
  }
  std::printf("\n");
}

int usage() {
  std::fprintf(stderr,
               "usage: keychain_host BROKER OPERATION...\n"
               "  read SERVICE ACCOUNT | store SERVICE ACCOUNT VALUE | add SERVICE ACCOUNT VALUE | delete SERVICE ACCOUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::vector<std::pair<const Operation*, std::vector<std::string>>> plan;
  for (int i = 2; i < argc;) {
    const Operation* found = nullptr;
    for (const Operation& operation : operations) {
      if (operation.name == argv[i]) found = &operation;
    }
    if (!found || i + found->arguments >= argc) return usage();
    plan.push_back({found, std::vector<std::string>(argv + i + 1, argv + i + 1 + found->arguments)});
    i += 1 + found->arguments;
  }

  signal(SIGPIPE, SIG_IGN);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  char* brokerArguments[] = {argv[1], nullptr};
  pid_t broker = -1;
  if (posix_spawn(&broker, argv[1], &actions, nullptr, brokerArguments, environ) != 0) {
    std::fprintf(stderr, "keychain_host: cannot start %s\n", argv[1]);
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  const int socket = pair[0];

  int result = 0;
  std::optional<Reply> ready = readReply(socket);
  if (!ready) {
    std::printf("  the broker closed without a frame\n");
    result = 1;
  } else if (ready->status != 0) {
    std::printf("  start-up refused\n");
    printReply(*ready);
    result = 1;
  } else {
    std::printf("  ready\n");
    printReply(*ready);
    for (const auto& [operation, arguments] : plan) {
      const std::string value = arguments.size() > 2 ? arguments[2] : "";
      std::printf("\n  %s service \"%s\" account \"%s\"%s\n", operation->name.c_str(), arguments[0].c_str(),
                  arguments[1].c_str(), arguments.size() > 2 ? (" value \"" + value + "\"").c_str() : "");
      const Bytes request = requestFrame(operation->opcode, arguments[0], arguments[1], value);
      std::printf("    host   > %s\n", hex(request).c_str());
      std::optional<Reply> reply;
      if (writeAll(socket, request)) reply = readReply(socket);
      if (!reply) {
        std::printf("    the broker closed the session\n");
        result = 1;
        break;
      }
      printReply(*reply);
    }
  }
  // Closing our end is the end of the broker's input: it exits, status 0.
  close(socket);
  int status = 0;
  waitpid(broker, &status, 0);
  std::printf("\n  broker exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return result;
}
