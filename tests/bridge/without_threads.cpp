// without_threads PROGRAM [ARGUMENT...]: runs PROGRAM in a process that can
// create no threads, as under a process limit of 1, so a test can see what a
// program does when its next thread cannot start.
//
// A limit on processes (RLIMIT_NPROC) would be the plain way, but the kernel
// does not enforce it for root, and tests run as root in CI. Instead a seccomp
// filter, which binds root as well and is inherited across exec, answers
// every request for a new thread the way the kernel answers at a process
// limit: clone with CLONE_THREAD fails with EAGAIN. clone3, whose flags a
// filter cannot read, fails with ENOSYS, so the C library falls back to
// clone. Nothing is timed or guessed: every thread creation fails, always.
// Before it runs PROGRAM the launcher checks on itself that a thread cannot
// start; if one can, it says so on standard error and exits with status 126.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "without_threads knows the system call numbers of x86-64 and AArch64 only"
#endif

constexpr int kCannotLaunch = 126;

[[noreturn]] void fail(const std::string& what) {
  const std::string line = "without_threads: " + what + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(kCannotLaunch);
}

bool refuseThreads() {
  // Both architectures are little-endian: the first word of args[0] holds the
  // low half of clone's flags, where CLONE_THREAD lies.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

void* nothing(void*) { return nullptr; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: without_threads PROGRAM [ARGUMENT...]");
  if (!refuseThreads()) fail(std::string("cannot install the filter: ") + std::strerror(errno));
  pthread_t thread;
  const int started = ::pthread_create(&thread, nullptr, nothing, nullptr);
  if (started != EAGAIN) fail("a thread could still start (pthread_create gave " + std::to_string(started) + ")");
  ::execv(argv[1], argv + 1);
  fail(std::string("cannot run ") + argv[1] + ": " + std::strerror(errno));
}
