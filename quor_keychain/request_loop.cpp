#include "quor_keychain/request_loop.h"

#include <optional>
#include <string>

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

}  // namespace

bool inNamespace(std::string_view service, std::string_view callerIdentifier) {
  return service.size() > callerIdentifier.size() && service.starts_with(callerIdentifier) &&
         service[callerIdentifier.size()] == '.';
}

ServeEnd serveRequests(int fd, platform::security::Keychain& keychain, std::string_view callerIdentifier) {
  for (;;) {
    std::optional<Bytes> opcode = readExactly(fd, 1);
    if (!opcode) return ServeEnd::inputEnded;

    std::optional<Bytes> service = readField(fd);
    if (!service) return failMalformed(fd);
    std::optional<Bytes> account = readField(fd);
    if (!account) return failMalformed(fd);
    std::optional<Bytes> value = readField(fd);
    if (!value) return failMalformed(fd);

    if (!isValidUTF8(*service) || !isValidUTF8(*account)) return failMalformed(fd);
    const std::string_view serviceText = asText(*service);
    const std::string_view accountText = asText(*account);

    if (!inNamespace(serviceText, callerIdentifier)) {
      if (!reply(fd, brokerStatusOutsideNamespace)) return ServeEnd::peerGone;
      continue;
    }

    bool delivered = false;
    switch (opcode->front()) {
      case opcodeRead:
        delivered = replyToRead(fd, read(keychain, serviceText, accountText));
        break;
      case opcodeUpdateOrAdd:
        delivered = reply(fd, updateOrAdd(keychain, serviceText, accountText, *value));
        break;
      case opcodeAdd:
        delivered = reply(fd, add(keychain, serviceText, accountText, *value));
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
