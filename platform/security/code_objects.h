// What the opaque objects of security.h hold on Linux. Internal to the
// security platform: the broker sees only the Ref handles.
// Thread-safety: immutable after creation, except that a guest's liveness is
// asked of the kernel on each check.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include "platform/security/code_requirement.h"
#include "platform/security/openssl_handles.h"
#include "platform/security/process_identity.h"
#include "platform/security/signed_program.h"
#include "platform/security/unique_fd.h"

namespace platform::security {

class Code {
 public:
  // The program as read once from the process's executable.
  std::shared_ptr<const SignedProgram> program;
  // The process this code runs in, when it is another process (a guest);
  // its liveness is confirmed again by every validity check.
  std::optional<ProcessIdentity> guest;
  UniqueFd guestPidfd;
  // The guest's executable as opened: the one mapping it needs no other
  // reason to trust.
  dev_t executableDevice = 0;
  ino_t executableInode = 0;
};

class StaticCode {
 public:
  std::shared_ptr<const SignedProgram> program;
};

class Certificate {
 public:
  openssl::X509Ptr x509;
};

class Requirement {
 public:
  LeafHash leafHash{};
};

// True while the guest process still exists as the one its code was read from.
bool guestStillRunning(const ProcessIdentity& guest, const UniqueFd& pidfd);

}  // namespace platform::security
