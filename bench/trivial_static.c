/* The floor of every start-up figure: a statically linked program that does
   nothing but write one line and exit. */
#include <unistd.h>

int main(void) {
  return write(1, "x\n", 2) == 2 ? 0 : 1;
}
