// The request loop driven over a socketpair with the in-memory keychain: the
// namespace rule, the terminal and non-terminal statuses, and the keychain
// statuses the real keyring cannot produce on demand.
#include "quor_keychain/request_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/security/in_memory_keychain.h"
#include "tests/broker/fd_exchange.h"
#include "tests/broker/frames.h"

namespace {

using namespace broker_test;
using platform::security::InMemoryKeychain;
using quor_keychain::inNamespace;
using quor_keychain::serveRequests;
using quor_keychain::ServeEnd;
using Operation = InMemoryKeychain::Operation;

// The identifier carries no trailing dot; serveRequests and inNamespace take it like this, and a
// service belongs to the caller when it starts with these bytes followed by a dot.
constexpr std::string_view caller = "com.example.notes";
constexpr int32_t errSecItemNotFound = -25300;
constexpr int32_t errSecDuplicateItem = -25299;
constexpr int32_t errSecInteractionNotAllowed = -25308;

// Statuses 3 and 4 are the loop's own answers and differ in what follows: after 3 it goes on to
// the next request, after 4 it stops. notFound carries the keychain's number instead.
const Bytes malformed = replyFrame(4);
const Bytes outside = replyFrame(3);
const Bytes ok = replyFrame(0);
const Bytes notFound = replyFrame(errSecItemNotFound);

// What one run of the loop left behind: the bytes it wrote, why it returned, and the input still
// queued on its side.
struct Served {
  Bytes replies;
  ServeEnd end;
  Bytes unread;  // request bytes the loop never asked for
};

class RequestLoop : public testing::Test {
 protected:
  // Runs the loop on its own thread with `input` and the input then ended.
  Served serve(const Bytes& input) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The test speaks on host and the loop on broker. Both stay open until the thread is joined
    // and the leftover input is counted.
    const int host = fds[0], broker = fds[1];
    std::optional<ServeEnd> end;
    // The loop needs its own thread because requests and replies may exceed what the socket
    // buffers hold; the test at the field limit sends over 3 MiB. Run one after the other, the two
    // sides would block. The captured locals outlive the thread because it is joined below.
    std::thread loop([&] {
      end = serveRequests(broker, *keychain, caller);
      shutdown(broker, SHUT_WR);  // the host sees the end; unread input stays countable
    });
    // The callback closes only the host's sending direction, so the loop can meet the end of input
    // while its replies still come back.
    Exchange exchanged = exchange(host, host, input, [&] { shutdown(host, SHUT_WR); });
    // After a timeout the loop may still be blocked reading or writing. Shutting down both
    // directions wakes it, so this must come before the join, which would otherwise hang.
    if (exchanged.timedOut) shutdown(broker, SHUT_RDWR);
    loop.join();
    EXPECT_FALSE(exchanged.timedOut);
    Served served{.replies = exchanged.received, .end = end.value_or(ServeEnd::peerGone), .unread = {}};
    uint8_t buffer[65536];
    ssize_t got;
    // The loop has returned, so whatever is still queued here is input it did not consume.
    // MSG_DONTWAIT ends the drain on an empty queue instead of blocking.
    while ((got = recv(broker, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      served.unread.insert(served.unread.end(), buffer, buffer + got);
    }
    close(host);
    close(broker);
    return served;
  }

  // Names an item for direct calls on the keychain, past the loop, to prepare or inspect what it
  // holds.
  platform::security::GenericPasswordQuery item(std::string_view service, std::string_view account) {
    return {.service = std::string(service), .account = std::string(account)};
  }

  // Held by pointer so that a table test can put in a fresh keychain for a row. Without that,
  // items persist from one serve call to the next within a test.
  std::unique_ptr<InMemoryKeychain> keychain = std::make_unique<InMemoryKeychain>();
};

TEST(Namespace, ComparesTheBytesOfTheIdentifierAndTheDot) {
  struct Case {
    const char* service;
    bool inside;
  };
  // The dot is part of the prefix: "com.example.notes." is inside with nothing after the dot,
  // while the bare identifier and "com.example.notesX" are outside.
  const std::vector<Case> cases = {
      {"", false},
      {"com.example.notes", false},
      {"com.example.notes.", true},
      {"com.example.notes.sync", true},
      {"com.example.notesX", false},
      {"com.example.notes-sync", false},
      {"Com.example.notes.sync", false},
      {"com.example.note.sync", false},
      {"com.example.notes..", true},
      {"xcom.example.notes.sync", false},
      // The same text in decomposed form is not the same bytes.
      {"com.example.notes\xCC\x81.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(inNamespace(c.service, caller), c.inside);
  }
  // C3 A9 is é as one code point; 65 CC 81 is e with a combining accent. They display alike, but
  // no normalization is applied, so only the first matches.
  EXPECT_TRUE(inNamespace("caf\xC3\xA9.x", "caf\xC3\xA9"));
  EXPECT_FALSE(inNamespace("cafe\xCC\x81.x", "caf\xC3\xA9"));
}

TEST_F(RequestLoop, EndOfInputBeforeAnOpcodeWritesNothing) {
  // No bytes at all is an orderly end. A single opcode byte followed by the end is already a
  // malformed request, as the status 4 table shows.
  Served served = serve({});
  EXPECT_EQ(served.replies, Bytes{});
  EXPECT_EQ(served.end, ServeEnd::inputEnded);
}

TEST_F(RequestLoop, EachOpcodeAgainstTheKeychain) {
  const std::string s = "com.example.notes.sync";
  // Opcode 1 reads, 2 updates or adds, 3 adds and 4 deletes. The requests share one keychain, so
  // their order matters: alice still reads as "one" after the refused second add, and as "two"
  // after opcode 2.
  Served served = serve(concat({
      request(1, s, "alice"),                 // missing
      request(3, s, "alice", "one"),          // add
      request(3, s, "alice", "again"),        // add of an existing item is not an update
      request(1, s, "alice", "ignored"),      // read ignores the value
      request(2, s, "alice", "two"),          // update of an existing item
      request(1, s, "alice"),
      request(2, s, "bob", "fresh"),          // update-or-add of a missing item adds it
      request(1, s, "bob"),
      request(4, s, "alice", "ignored"),      // delete ignores the value
      request(4, s, "alice"),                 // delete of a missing item
      request(1, s, "alice"),
  }));
  EXPECT_EQ(served.replies, concat({notFound, ok, replyFrame(errSecDuplicateItem), replyFrame(0, "one"), ok,
                                    replyFrame(0, "two"), ok, replyFrame(0, "fresh"), ok, notFound, notFound}))
      << hex(served.replies, 400);
  EXPECT_EQ(served.end, ServeEnd::inputEnded);
  // Only bob's item is left, since alice's was deleted.
  EXPECT_EQ(keychain->itemCount(), 1u);
}

TEST_F(RequestLoop, NamespaceRefusalsLeaveTheExchangeOpen) {
  struct Case {
    const char* name;
    Bytes request;
  };
  // The last three rows pair an unknown opcode with a foreign service and expect 3, not 4: the
  // namespace is judged before the opcode. The same opcodes inside the namespace end the exchange.
  const std::vector<Case> cases = {
      {"empty service", request(3, "", "a", "v")},
      {"identifier without the dot", request(3, "com.example.notes", "a", "v")},
      {"another identifier", request(1, "com.example.other.sync", "a")},
      {"prefix of the identifier", request(1, "com.example.note.x", "a")},
      {"opcode 0 outside", request(0, "org.elsewhere", "a")},
      {"opcode 5 outside", request(5, "org.elsewhere", "a")},
      {"opcode 255 outside", request(255, "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second request shows that the loop reads on after a refusal, and at the right byte. Its
    // service is inside the namespace but holds no item, hence notFound.
    Served served = serve(concat({c.request, request(1, "com.example.notes.", "a")}));
    EXPECT_EQ(served.replies, concat({outside, notFound})) << hex(served.replies);
    EXPECT_EQ(served.end, ServeEnd::inputEnded);
  }
  // The first two rows were adds, so a count of zero shows that the refusals kept them from the
  // keychain.
  EXPECT_EQ(keychain->itemCount(), 0u);
}

TEST_F(RequestLoop, MalformedRequestsEndTheExchangeWithStatus4) {
  const std::string s = "com.example.notes.x";
  // A well-formed request placed after a bad one. It must be neither answered nor consumed.
  const Bytes next = request(1, s, "a");
  struct Case {
    const char* name;
    Bytes input;
    Bytes unread;  // what the loop must not have consumed
  };
  // The rows fix the order of the checks. A length of 1'048'577, one above the limit, is refused
  // before any of its body is read. A request with bad text is consumed whole, value included, so
  // exactly `next` remains. Text is judged before the namespace: a foreign service with a bad
  // account gets 4, not 3.
  const std::vector<Case> cases = {
      {"input ends after the opcode", Bytes{1}, {}},
      {"input ends inside the service length", Bytes{1, 0, 0}, {}},
      {"input ends inside the service", concat({Bytes{1}, lengthPrefix(5), bytesOf("com")}), {}},
      {"input ends before the account", concat({Bytes{1}, lengthPrefix(2), bytesOf("ab")}), {}},
      {"input ends inside the account",
       concat({Bytes{1}, lengthPrefix(2), bytesOf("ab"), lengthPrefix(4), bytesOf("a")}), {}},
      {"input ends before the value", concat({Bytes{1}, lengthPrefix(0), lengthPrefix(0)}), {}},
      {"input ends inside the value", concat({Bytes{1}, lengthPrefix(0), lengthPrefix(0), lengthPrefix(9), Bytes{7}}),
       {}},
      {"service length above the limit", concat({Bytes{1}, lengthPrefix(1'048'577), bytesOf("unread"), next}),
       concat({bytesOf("unread"), next})},
      {"account length above the limit",
       concat({Bytes{1}, lengthPrefix(0), lengthPrefix(1'048'577), bytesOf("unread")}), bytesOf("unread")},
      {"value length above the limit",
       concat({Bytes{1}, lengthPrefix(0), lengthPrefix(0), lengthPrefix(0xFFFFFFFF), bytesOf("unread")}),
       bytesOf("unread")},
      {"service not UTF-8", concat({request(1, "com.example.notes.\xC0\x80", "a"), next}), next},
      {"account not UTF-8", concat({request(1, s, "\xED\xA0\x80"), next}), next},
      {"service not UTF-8 and a bad opcode", concat({request(9, "\xFF", "a"), next}), next},
      {"account not UTF-8 outside the namespace", concat({request(1, "org.elsewhere", "\x80"), next}), next},
      {"opcode 0 inside", concat({request(0, s, "a"), next}), next},
      {"opcode 5 inside", concat({request(5, s, "a"), next}), next},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served = serve(c.input);
    // Equality with one frame also shows that nothing is written after the status 4 reply.
    EXPECT_EQ(served.replies, malformed) << hex(served.replies);
    EXPECT_EQ(served.end, ServeEnd::malformedRequest);
    EXPECT_EQ(served.unread, c.unread) << hex(served.unread);
  }
}

TEST_F(RequestLoop, ValuesAreBytesAndFieldsUpToTheLimitAreServed) {
  const std::string s = "com.example.notes.";
  // The explicit length keeps both NUL bytes; without it the string would end before its first
  // byte.
  const std::string binary("\0\x01\xFF\0", 4);
  const std::string largest(1'048'576, 'v');
  // The prefix counts toward the limit: 18 bytes of s and 1'048'558 of filler make exactly
  // 1'048'576, the largest length accepted.
  const std::string longService = s + std::string(1'048'576 - s.size(), 's');
  const std::string longAccount(1'048'576, 'a');
  Served served = serve(concat({
      request(3, s, "empty", ""),
      request(1, s, "empty"),
      request(3, s, "binary", binary),
      request(1, s, "binary"),
      request(3, longService, longAccount, largest),
      request(1, longService, longAccount),
  }));
  EXPECT_EQ(served.replies, concat({ok, ok, ok, replyFrame(0, binary), ok, replyFrame(0, largest)}))
      << hex(served.replies);
  // Reading an empty value gives the same frame as a plain ok, so the keychain itself is asked
  // what it stored.
  EXPECT_EQ(keychain->storedValue(item(s, "empty")), Bytes{});
}

TEST_F(RequestLoop, AccountsUnderOneServiceAreDistinctItems) {
  const std::string s = "com.example.notes.sync";
  // An item is found by service and account together: deleting alice leaves bob's "b" readable
  // under the same service.
  Served served = serve(concat({request(3, s, "alice", "a"), request(3, s, "bob", "b"), request(4, s, "alice"),
                                request(1, s, "bob"), request(1, s, "alice")}));
  EXPECT_EQ(served.replies, concat({ok, ok, ok, replyFrame(0, "b"), notFound}));
}

// Keychain statuses pass through unchanged, and a failed existence check in
// update-or-add writes nothing at all.
TEST_F(RequestLoop, KeychainStatusesPassThroughAndAFailedExistenceCheckWritesNothing) {
  const std::string s = "com.example.notes.sync";
  struct Case {
    const char* name;
    Operation operation;
    int32_t status;
    Bytes request;
    Bytes stored;  // alice's value afterwards; she starts with "old"
  };
  // Opcode 2 looks the item up with copyMatching before it writes. Any status there other than
  // success or not found, even the unknown 12345, must stop it, so "old" survives in those rows.
  const std::vector<Case> cases = {
      {"update-or-add: check locked", Operation::copyMatching, errSecInteractionNotAllowed,
       request(2, s, "alice", "new"), bytesOf("old")},
      {"update-or-add: check unavailable", Operation::copyMatching, -25291, request(2, s, "alice", "new"),
       bytesOf("old")},
      {"update-or-add: check with an unknown status", Operation::copyMatching, 12345, request(2, s, "alice", "new"),
       bytesOf("old")},
      {"update-or-add: update fails", Operation::update, -2070, request(2, s, "alice", "new"), bytesOf("old")},
      {"read fails: no data", Operation::copyMatching, -25291, request(1, s, "alice"), bytesOf("old")},
      {"add fails", Operation::add, -50, request(3, s, "carol", "v"), bytesOf("old")},
      {"delete fails", Operation::remove, -25308, request(4, s, "alice"), bytesOf("old")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain = std::make_unique<InMemoryKeychain>();
    ASSERT_EQ(keychain->add(item(s, "alice"), bytesOf("old")), 0);
    // Armed after the setup add, which would otherwise use up the failure meant for the "add
    // fails" row.
    keychain->failNext(c.operation, c.status);
    // The injected status hits one call only, so the read that follows succeeds and shows that a
    // keychain failure does not end the exchange.
    Served served = serve(concat({c.request, request(1, s, "alice")}));
    EXPECT_EQ(served.replies, concat({replyFrame(c.status), replyFrame(0, "old")})) << hex(served.replies);
    EXPECT_EQ(keychain->storedValue(item(s, "alice")), c.stored);
    EXPECT_EQ(keychain->itemCount(), 1u);
  }
}

TEST_F(RequestLoop, UpdateOrAddOfAMissingItemReturnsTheStatusOfTheAdd) {
  const std::string s = "com.example.notes.sync";
  // The lookup finds no item and the add then fails. The reply must carry the add's -25308, not
  // the not-found status of the lookup.
  keychain->failNext(Operation::add, -25308);
  Served served = serve(request(2, s, "dave", "v"));
  EXPECT_EQ(served.replies, replyFrame(-25308));
  EXPECT_EQ(keychain->itemCount(), 0u);
}

// Another writer adding or deleting the item between update-or-add's check
// and its write, played by an injected status: the store still ends with
// the caller's value in the keychain, once, and answers success.
TEST_F(RequestLoop, UpdateOrAddOutlastsAWriterThatAddsOrDeletesMeanwhile) {
  const std::string s = "com.example.notes.sync";
  struct Case {
    const char* name;
    bool exists;  // whether alice's item is there at the start
    Operation operation;
    int32_t status;
  };
  // The injected status changes nothing in the keychain. In the first row there is still no item
  // after the duplicate answer, and in the second alice's old item is still there, so a bare add
  // would meet a duplicate. One switch to the other write is therefore not enough to succeed.
  const std::vector<Case> cases = {
      {"added meanwhile: the add meets a duplicate", false, Operation::add, errSecDuplicateItem},
      {"deleted meanwhile: the update finds nothing", true, Operation::update, errSecItemNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain = std::make_unique<InMemoryKeychain>();
    if (c.exists) {
      ASSERT_EQ(keychain->add(item(s, "alice"), bytesOf("old")), 0);
    }
    keychain->failNext(c.operation, c.status);
    Served served = serve(concat({request(2, s, "alice", "new"), request(1, s, "alice")}));
    EXPECT_EQ(served.replies, concat({ok, replyFrame(0, "new")})) << hex(served.replies);
    EXPECT_EQ(keychain->itemCount(), 1u);
  }
}

TEST_F(RequestLoop, APeerThatStopsReadingEndsTheLoopQuietly) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Both requests are due a status 3 reply, so the loop has to write before it can reach the end
  // of input.
  const Bytes input = concat({request(1, "org.elsewhere", "a"), request(1, "org.elsewhere", "b")});
  ASSERT_EQ(send(fds[0], input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
  // Closing the host first leaves the sent bytes readable at the other end while writes there
  // fail. The loop can thus run on this thread without blocking.
  close(fds[0]);
  // Writing to a closed peer can raise SIGPIPE, whose default action would end the test process.
  // The previous action is put back afterwards for the other tests.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  EXPECT_EQ(serveRequests(fds[1], *keychain, caller), ServeEnd::peerGone);
  sigaction(SIGPIPE, &previous, nullptr);
  close(fds[1]);
}

}  // namespace
