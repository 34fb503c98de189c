/* Program start for the shipped tools on glibc 2.31 (cmake/Portable.cmake): the start code of glibc
 * 2.34 and later calls __libc_start_main@GLIBC_2.34 and leaves the program's constructors to it;
 * the version glibc 2.31 has runs only what it is given as init. So the start goes to the old
 * version with an init that runs the constructors, which newer glibc then leaves alone. */
#include <stddef.h>

typedef void (*InitFn)(int, char**, char**);
extern InitFn __init_array_start[] __attribute__((visibility("hidden")));
extern InitFn __init_array_end[] __attribute__((visibility("hidden")));
extern void _init(void);

static void runConstructors(int argc, char** argv, char** env) {
  _init();
  const size_t n = (size_t)(__init_array_end - __init_array_start);
  for (size_t i = 0; i < n; ++i) __init_array_start[i](argc, argv, env);
}

__asm__(".symver old___libc_start_main,__libc_start_main@GLIBC_2.2.5");
int old___libc_start_main(int (*)(int, char**, char**), int, char**, InitFn, void (*)(void), void (*)(void),
                          void*);

int __wrap___libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, InitFn init,
                             void (*fini)(void), void (*rtldFini)(void), void* stackEnd) {
  (void)init;
  return old___libc_start_main(main, argc, argv, runConstructors, fini, rtldFini, stackEnd);
}
