#include "quor_keychain/request_loop.h"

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

uint32_t bigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

// The next request, read with exactly the reads its framing needs: opcode and
// service length together, then each field together with the length of the
// one after it, then the value. Each read asks only for bytes of this request,
// so nothing of the next one is consumed and no socket option of the host
// (a peek offset, say) changes what is read. Every field is read straight into
// its place. Nothing when the request is malformed (status 4 must follow);
// `inputEnded` is set when no byte of it arrived.
std::optional<Request> readRequest(int fd, bool& inputEnded) {
  Request request;
  uint8_t head[5];
  size_t arrived = 0;
  if (!readInto(fd, head, &arrived)) {
    inputEnded = arrived == 0;
    return std::nullopt;
  }
  request.opcode = head[0];
  uint32_t length = bigEndian32(head + 1);
  for (Bytes* field : {&request.service, &request.account}) {
    if (length > maxFieldLength) return std::nullopt;
    field->resize(size_t{length} + 4);
    if (!readInto(fd, *field)) return std::nullopt;
    const uint32_t nextLength = bigEndian32(field->data() + length);
    field->resize(length);
    length = nextLength;
  }
  if (length > maxFieldLength) return std::nullopt;
  request.value.resize(length);
  if (!readInto(fd, request.value)) return std::nullopt;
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
