// A library that announces itself on standard error as soon as it is loaded,
// copied under the sonames of the keyring stack into a folder that
// LD_LIBRARY_PATH names: the broker must never load it.
#include <unistd.h>

__attribute__((constructor)) static void announce() {
  const char line[] = "decoy library loaded\n";
  (void)!write(2, line, sizeof line - 1);
}
