// Running code: this process's own, or a guest's found by its audit token. The
// executable is opened once; everything later reads what was read from it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/security/code_objects.h"

namespace platform::security {

namespace {

std::shared_ptr<const SignedProgram> readProgram(const UniqueFd& executable) {
  auto program = readSignedProgram(executable.get());
  if (!program) return nullptr;
  return std::make_shared<const SignedProgram>(std::move(*program));
}

}  // namespace

bool guestStillRunning(const ProcessIdentity& guest, const UniqueFd& pidfd) {
  if (pidfd && !pidfdAlive(pidfd.get())) return false;
  return liveProcessStartTime(guest.pid) == guest.startTime;
}

OSStatus codeCopySelf(CodeRef* self) {
  if (self == nullptr) return errSecParam;
  UniqueFd executable(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!executable) return errSecCSNoSuchCode;
  auto program = readProgram(executable);
  if (!program) return errSecInternalComponent;
  auto code = std::make_unique<Code>();
  code->program = std::move(program);
  self->reset(code.release());
  return errSecSuccess;
}

OSStatus codeCopyGuestWithAuditToken(const AuditToken& token, uint32_t, CodeRef* guest) {
  if (guest == nullptr) return errSecParam;
  auto identity = decodeAuditToken(token);
  if (!identity) return errSecCSNoSuchCode;
  // Held from before the executable is opened until the code is released: if
  // the pid is reused meanwhile, the pidfd tells us the guest has gone.
  UniqueFd pidfd = openPidfd(identity->pid);
  if (!pidfd && errno == ESRCH) return errSecCSNoSuchCode;
  if (!guestStillRunning(*identity, pidfd)) return errSecCSNoSuchCode;

  UniqueFd executable(open(("/proc/" + std::to_string(identity->pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (!executable) return errSecCSNoSuchCode;
  // The opened file could belong to a newcomer with the recycled pid; only a
  // second look at the same start time (and a live pidfd) rules that out.
  if (!guestStillRunning(*identity, pidfd)) return errSecCSNoSuchCode;

  struct stat opened {};
  if (fstat(executable.get(), &opened) != 0) return errSecInternalComponent;
  auto program = readProgram(executable);
  if (!program) return errSecInternalComponent;
  auto code = std::make_unique<Code>();
  code->program = std::move(program);
  code->guest = *identity;
  code->guestPidfd = std::move(pidfd);
  code->executableDevice = opened.st_dev;
  code->executableInode = opened.st_ino;
  guest->reset(code.release());
  return errSecSuccess;
}

}  // namespace platform::security
