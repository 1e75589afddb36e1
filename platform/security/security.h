// Code-signing, peer-identity and keychain services as the credential broker
// sees them: the same operations and statuses as the vendor's services, over
// Linux mechanisms (appended CMS code signatures, SO_PEERPIDFD/SO_PEERCRED,
// the Secret Service). The broker's core calls only what this header declares.
//
// Ownership: every object comes back as a Ref, a unique_ptr whose deleter
// releases it, so nothing leaks on an early return.
// Thread-safety: the functions keep no shared state and may be called from any
// thread; one object is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::security {

using OSStatus = int32_t;
using Bytes = std::vector<uint8_t>;

// ---- Statuses --------------------------------------------------------------
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;                  // a value the service cannot carry
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDuplicateItem = -25299;       // add of an item that exists
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;  // locked while interaction is off
inline constexpr OSStatus errSecNotAvailable = -25291;        // no keychain service reachable
inline constexpr OSStatus errSecInternalComponent = -2070;    // any other failure
inline constexpr OSStatus errSecUserCanceled = -128;          // the user dismissed an unlock prompt
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSGuestInvalid = -67063;      // a guest outside the hardened runtime

// ---- Opaque objects --------------------------------------------------------
class Code;         // a running program
class StaticCode;   // a signed program on disk
class Certificate;  // an X.509 certificate
class Requirement;  // a compiled code requirement

struct CodeDeleter { void operator()(Code*) const noexcept; };
struct StaticCodeDeleter { void operator()(StaticCode*) const noexcept; };
struct CertificateDeleter { void operator()(Certificate*) const noexcept; };
struct RequirementDeleter { void operator()(Requirement*) const noexcept; };
using CodeRef = std::unique_ptr<Code, CodeDeleter>;
using StaticCodeRef = std::unique_ptr<StaticCode, StaticCodeDeleter>;
using CertificateRef = std::unique_ptr<Certificate, CertificateDeleter>;
using RequirementRef = std::unique_ptr<Requirement, RequirementDeleter>;

// The kernel's word on a socket peer: 32 bytes whose layout this layer defines
// (pid, uid, gid, process start time). Callers pass it on unchanged.
using AuditToken = std::array<uint8_t, 32>;

// ---- Code signing ----------------------------------------------------------
inline constexpr uint32_t kSecCSSigningInformation = 2;

// The signing-information dictionary, with the entries the broker reads.
struct SigningInformation {
  std::vector<CertificateRef> certificates;  // kSecCodeInfoCertificates, leaf first; empty when ad hoc
  std::optional<std::string> identifier;      // kSecCodeInfoIdentifier
  std::optional<std::string> teamIdentifier;  // kSecCodeInfoTeamIdentifier
};

// SecCodeCopySelf: this process's running code.
OSStatus codeCopySelf(CodeRef* self);
// SecCodeCopyStaticCode: the program on disk behind a running code.
OSStatus codeCopyStaticCode(const Code& code, uint32_t flags, StaticCodeRef* staticCode);
// SecCodeCopySigningInformation.
OSStatus codeCopySigningInformation(const StaticCode& code, uint32_t flags, SigningInformation* information);
// SecCertificateCopyData: the certificate's DER bytes.
Bytes certificateCopyData(const Certificate& certificate);
// SecCodeCopyGuestWithAttributes with kSecGuestAttributeAudit: the running
// code of the process the token names, only while that very process lives.
OSStatus codeCopyGuestWithAuditToken(const AuditToken& token, uint32_t flags, CodeRef* guest);
// SecRequirementCreateWithString.
OSStatus requirementCreateWithString(std::string_view text, uint32_t flags, RequirementRef* requirement);
// SecCodeCheckValidity: 0 only when the signature is intact and meets `requirement`.
OSStatus codeCheckValidity(const Code& code, uint32_t flags, const Requirement& requirement);

// ---- Peer identity -----------------------------------------------------------
// getsockopt(fd, SOL_LOCAL, LOCAL_PEERTOKEN): 0 and the token of the peer of
// the local stream socket at `fd`; non-zero when `fd` is not one.
int peerAuditToken(int fd, AuditToken* token);

// ---- Digest ------------------------------------------------------------------
std::array<uint8_t, 20> sha1(std::span<const uint8_t> bytes);

// ---- Keychain ----------------------------------------------------------------
// A generic password addressed by service and account (kSecClass is always
// kSecClassGenericPassword): the lookup dictionary of the keychain calls.
struct GenericPasswordQuery {
  std::string service;  // kSecAttrService
  std::string account;  // kSecAttrAccount
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // SecKeychainSetUserInteractionAllowed.
  virtual OSStatus setUserInteractionAllowed(bool allowed) = 0;
  // SecItemCopyMatching; with `returnData` the first match's bytes go to `data`.
  virtual OSStatus copyMatching(const GenericPasswordQuery& query, bool returnData, std::optional<Bytes>* data) = 0;
  // SecItemAdd with kSecValueData.
  virtual OSStatus add(const GenericPasswordQuery& query, std::span<const uint8_t> value) = 0;
  // SecItemUpdate of every match to {kSecValueData: value}.
  virtual OSStatus update(const GenericPasswordQuery& query, std::span<const uint8_t> value) = 0;
  // SecItemDelete of every match.
  virtual OSStatus remove(const GenericPasswordQuery& query) = 0;
};

// The user's keychain: the Secret Service on the session bus.
std::unique_ptr<Keychain> userKeychain();

}  // namespace platform::security
