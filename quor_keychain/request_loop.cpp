#include "quor_keychain/request_loop.h"

#include <sys/socket.h>

#include <optional>
#include <string>
#include <utility>

#include "quor_keychain/broker_status.h"
#include "quor_keychain/credential_store.h"
#include "quor_keychain/utf8_text.h"
#include "quor_keychain/wire_format.h"

namespace quor_keychain {
namespace {

std::string_view asText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

ServeEnd failMalformed(int fd) {
  (void)reply(fd, brokerStatusMalformedRequest);
  return ServeEnd::malformedRequest;
}

// The reply to a read. A value too long for the data length field is never
// sent with a truncated length, which would leave the host reading the rest
// of the value as later frames.
bool replyToRead(int fd, const ReadResult& result) {
  if (result.status == platform::security::errSecSuccess && result.data.size() > maxReplyDataLength) {
    return reply(fd, errSecDataTooLarge);
  }
  return reply(fd, result.status, result.data);
}

struct Request {
  uint8_t opcode = 0;
  Bytes service, account, value;
};

enum class Taken { whole, notWaiting, failed };

// Takes a request that has wholly arrived on a socket with one read, where
// reading it field by field costs seven: a small request's round trip is
// mostly system calls. The bytes are looked at first without being consumed,
// and only a complete, well-framed request is then read, so exactly the same
// bytes are consumed as field by field. Anything else (not a socket, a
// request still arriving or too long to look at, a length above the limit)
// is left unread for the field-by-field path, which judges it as before.
Taken takeWholeRequest(int fd, Request& request) {
  uint8_t waiting[4096];
  // Waits for the first bytes like a read would (the host writes a request
  // at once, so it has then usually arrived whole).
  const ssize_t peeked = ::recv(fd, waiting, sizeof waiting, MSG_PEEK);
  if (peeked <= 0) return Taken::notWaiting;
  const auto available = static_cast<size_t>(peeked);
  size_t lengths[3];
  size_t at = 1;
  for (size_t& length : lengths) {
    if (at + 4 > available) return Taken::notWaiting;
    length = size_t{waiting[at]} << 24 | size_t{waiting[at + 1]} << 16 | size_t{waiting[at + 2]} << 8 |
             size_t{waiting[at + 3]};
    if (length > maxFieldLength) return Taken::notWaiting;
    at += 4 + length;
    if (at > available) return Taken::notWaiting;
  }
  std::optional<Bytes> frame = readExactly(fd, static_cast<int64_t>(at));
  if (!frame) return Taken::failed;
  const uint8_t* field = frame->data() + 1;
  request.opcode = frame->front();
  for (auto [length, out] : {std::pair{lengths[0], &request.service}, std::pair{lengths[1], &request.account},
                             std::pair{lengths[2], &request.value}}) {
    out->assign(field + 4, field + 4 + length);
    field += 4 + length;
  }
  return Taken::whole;
}

// The next request, read field by field; nothing when it is malformed
// (status 4 must follow) and `inputEnded` set when no byte of it arrived.
std::optional<Request> readRequest(int fd, bool& inputEnded) {
  Request request;
  switch (takeWholeRequest(fd, request)) {
    case Taken::whole: return request;
    case Taken::failed: return std::nullopt;
    case Taken::notWaiting: break;
  }
  std::optional<Bytes> opcode = readExactly(fd, 1);
  if (!opcode) {
    inputEnded = true;
    return std::nullopt;
  }
  request.opcode = opcode->front();
  for (Bytes* out : {&request.service, &request.account, &request.value}) {
    std::optional<Bytes> field = readField(fd);
    if (!field) return std::nullopt;
    *out = std::move(*field);
  }
  return request;
}

}  // namespace

bool inNamespace(std::string_view service, std::string_view callerIdentifier) {
  return service.size() > callerIdentifier.size() && service.starts_with(callerIdentifier) &&
         service[callerIdentifier.size()] == '.';
}

ServeEnd serveRequests(int fd, platform::security::Keychain& keychain, std::string_view callerIdentifier) {
  for (;;) {
    bool inputEnded = false;
    std::optional<Request> request = readRequest(fd, inputEnded);
    if (inputEnded) return ServeEnd::inputEnded;
    if (!request) return failMalformed(fd);
    const Bytes& value = request->value;

    if (!isValidUTF8(request->service) || !isValidUTF8(request->account)) return failMalformed(fd);
    const std::string_view serviceText = asText(request->service);
    const std::string_view accountText = asText(request->account);

    if (!inNamespace(serviceText, callerIdentifier)) {
      if (!reply(fd, brokerStatusOutsideNamespace)) return ServeEnd::peerGone;
      continue;
    }

    bool delivered = false;
    switch (request->opcode) {
      case opcodeRead:
        delivered = replyToRead(fd, read(keychain, serviceText, accountText));
        break;
      case opcodeUpdateOrAdd:
        delivered = reply(fd, updateOrAdd(keychain, serviceText, accountText, value));
        break;
      case opcodeAdd:
        delivered = reply(fd, add(keychain, serviceText, accountText, value));
        break;
      case opcodeDelete:
        delivered = reply(fd, deleteItem(keychain, serviceText, accountText));
        break;
      default:
        return failMalformed(fd);
    }
    if (!delivered) return ServeEnd::peerGone;
  }
}

}  // namespace quor_keychain
