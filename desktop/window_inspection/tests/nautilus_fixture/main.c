/* An executable named like the file manager, carrying its style sheet as a compiled resource; it
 * waits until it is killed so that its /proc/<pid>/exe can be read. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
