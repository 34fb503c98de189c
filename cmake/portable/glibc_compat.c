/* Binds the shipped Linux modules and tools to the glibc 2.31 symbol set (Debian 11, Ubuntu 20.04).
 *
 * Linked only into the shipping build (cmake/Portable.cmake). The linker's --wrap=NAME sends every
 * reference to NAME to __wrap_NAME below, which calls the version of NAME that glibc 2.31 already
 * had. Newer glibc keeps those old versions, so the same files run on both. What 2.31 lacks is
 * written out here: shm_open and shm_unlink lived in librt, which is not ours to need, and are a
 * path under /dev/shm there as here; the stat family was reached through __xstat and friends. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define OLD(sym, ver) __asm__(".symver old_" #sym "," #sym "@" ver)

/* The static C++ runtime asks whether the process has one thread, to skip atomic operations; glibc
 * 2.31 has no such word. 0 says "maybe more than one", always correct. */
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

/* --- threads: in libpthread before 2.34 ------------------------------------------------------ */
OLD(pthread_once, "GLIBC_2.2.5");
int old_pthread_once(pthread_once_t*, void (*)(void));
int __wrap_pthread_once(pthread_once_t* o, void (*f)(void)) {
  return old_pthread_once(o, f);
}

OLD(pthread_mutex_trylock, "GLIBC_2.2.5");
int old_pthread_mutex_trylock(pthread_mutex_t*);
int __wrap_pthread_mutex_trylock(pthread_mutex_t* m) {
  return old_pthread_mutex_trylock(m);
}

OLD(pthread_rwlock_rdlock, "GLIBC_2.2.5");
int old_pthread_rwlock_rdlock(pthread_rwlock_t*);
int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  return old_pthread_rwlock_rdlock(l);
}

OLD(pthread_rwlock_wrlock, "GLIBC_2.2.5");
int old_pthread_rwlock_wrlock(pthread_rwlock_t*);
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  return old_pthread_rwlock_wrlock(l);
}

OLD(pthread_rwlock_unlock, "GLIBC_2.2.5");
int old_pthread_rwlock_unlock(pthread_rwlock_t*);
int __wrap_pthread_rwlock_unlock(pthread_rwlock_t* l) {
  return old_pthread_rwlock_unlock(l);
}

OLD(pthread_cond_clockwait, "GLIBC_2.30");
int old_pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int __wrap_pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t k,
                                  const struct timespec* t) {
  return old_pthread_cond_clockwait(c, m, k, t);
}

OLD(pthread_create, "GLIBC_2.2.5");
int old_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  return old_pthread_create(t, a, f, arg);
}

OLD(pthread_join, "GLIBC_2.2.5");
int old_pthread_join(pthread_t, void**);
int __wrap_pthread_join(pthread_t t, void** r) {
  return old_pthread_join(t, r);
}

OLD(pthread_detach, "GLIBC_2.2.5");
int old_pthread_detach(pthread_t);
int __wrap_pthread_detach(pthread_t t) {
  return old_pthread_detach(t);
}

OLD(pthread_key_create, "GLIBC_2.2.5");
int old_pthread_key_create(pthread_key_t*, void (*)(void*));
int __wrap_pthread_key_create(pthread_key_t* k, void (*d)(void*)) {
  return old_pthread_key_create(k, d);
}

OLD(pthread_key_delete, "GLIBC_2.2.5");
int old_pthread_key_delete(pthread_key_t);
int __wrap_pthread_key_delete(pthread_key_t k) {
  return old_pthread_key_delete(k);
}

OLD(pthread_getspecific, "GLIBC_2.2.5");
void* old_pthread_getspecific(pthread_key_t);
void* __wrap_pthread_getspecific(pthread_key_t k) {
  return old_pthread_getspecific(k);
}

OLD(pthread_setspecific, "GLIBC_2.2.5");
int old_pthread_setspecific(pthread_key_t, const void*);
int __wrap_pthread_setspecific(pthread_key_t k, const void* v) {
  return old_pthread_setspecific(k, v);
}

/* --- dynamic loading: in libdl before 2.34 -------------------------------------------------- */
OLD(dlopen, "GLIBC_2.2.5");
void* old_dlopen(const char*, int);
void* __wrap_dlopen(const char* f, int m) {
  return old_dlopen(f, m);
}

OLD(dlsym, "GLIBC_2.2.5");
void* old_dlsym(void*, const char*);
void* __wrap_dlsym(void* h, const char* s) {
  return old_dlsym(h, s);
}

OLD(dlclose, "GLIBC_2.2.5");
int old_dlclose(void*);
int __wrap_dlclose(void* h) {
  return old_dlclose(h);
}

OLD(dlerror, "GLIBC_2.2.5");
char* old_dlerror(void);
char* __wrap_dlerror(void) {
  return old_dlerror();
}

OLD(__pthread_key_create, "GLIBC_2.2.5");
int old___pthread_key_create(pthread_key_t*, void (*)(void*));
int __wrap___pthread_key_create(pthread_key_t* k, void (*d)(void*)) {
  return old___pthread_key_create(k, d);
}

/* --- exception unwinding: the unwinder asks for the object holding an address and its
 * .eh_frame_hdr (glibc 2.35); the program headers of every loaded object answer the same. ------- */
struct FindObject {
  uintptr_t address;
  struct dl_find_object* result;
  int found;
};

static int findObject(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct FindObject* f = data;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  int inside = 0;
  const void* ehFrame = NULL;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_LOAD) {
      if (start < lo) lo = start;
      if (start + ph->p_memsz > hi) hi = start + ph->p_memsz;
      if (f->address >= start && f->address < start + ph->p_memsz) inside = 1;
    } else if (ph->p_type == PT_GNU_EH_FRAME) {
      ehFrame = (const void*)start;
    }
  }
  if (!inside) return 0;
  memset(f->result, 0, sizeof *f->result);
  f->result->dlfo_map_start = (void*)lo;
  f->result->dlfo_map_end = (void*)hi;
  f->result->dlfo_eh_frame = (void*)ehFrame;
  f->found = 1;
  return 1;
}

int __wrap__dl_find_object(void* address, struct dl_find_object* result) {
  struct FindObject f = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(findObject, &f);
  return f.found ? 0 : -1;
}

/* --- random numbers for std::random_device (arc4random came with glibc 2.36) ------------------ */
uint32_t __wrap_arc4random(void) {
  uint32_t v = 0;
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = getrandom((char*)&v + got, sizeof v - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno != EINTR) {
      const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        if (read(fd, &v, sizeof v) != (ssize_t)sizeof v) v ^= (uint32_t)(uintptr_t)&v;
        close(fd);
      }
      break;
    }
  }
  return v;
}

/* --- stat: through the versioned __xstat entry points before 2.33 ---------------------------- */
enum { kStatVersion = 1 }; /* _STAT_VER_LINUX on x86-64 */

OLD(__xstat, "GLIBC_2.2.5");
int old___xstat(int, const char*, struct stat*);
int __wrap_stat(const char* p, struct stat* s) {
  return old___xstat(kStatVersion, p, s);
}
int __wrap_stat64(const char* p, struct stat* s) {
  return old___xstat(kStatVersion, p, s);
}

OLD(__fxstat, "GLIBC_2.2.5");
int old___fxstat(int, int, struct stat*);
int __wrap_fstat(int fd, struct stat* s) {
  return old___fxstat(kStatVersion, fd, s);
}
int __wrap_fstat64(int fd, struct stat* s) {
  return old___fxstat(kStatVersion, fd, s);
}

OLD(__lxstat, "GLIBC_2.2.5");
int old___lxstat(int, const char*, struct stat*);
int __wrap_lstat(const char* p, struct stat* s) {
  return old___lxstat(kStatVersion, p, s);
}
int __wrap_lstat64(const char* p, struct stat* s) {
  return old___lxstat(kStatVersion, p, s);
}

OLD(__fxstatat, "GLIBC_2.4");
int old___fxstatat(int, int, const char*, struct stat*, int);
int __wrap_fstatat(int d, const char* p, struct stat* s, int f) {
  return old___fxstatat(kStatVersion, d, p, s, f);
}
int __wrap_fstatat64(int d, const char* p, struct stat* s, int f) {
  return old___fxstatat(kStatVersion, d, p, s, f);
}

/* --- POSIX shared memory: a file under /dev/shm, as glibc makes it --------------------------- */
static int shmPath(const char* name, char* path, size_t size) {
  while (*name == '/') ++name;
  const size_t n = strlen(name);
  if (n == 0 || n > 255 || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    errno = EINVAL;
    return -1;
  }
  if (n + sizeof "/dev/shm/" > size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(path, "/dev/shm/", sizeof "/dev/shm/" - 1);
  memcpy(path + sizeof "/dev/shm/" - 1, name, n + 1);
  return 0;
}

int __wrap_shm_open(const char* name, int flags, mode_t mode) {
  char path[sizeof "/dev/shm/" + 256];
  if (shmPath(name, path, sizeof path) != 0) return -1;
  return open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int __wrap_shm_unlink(const char* name) {
  char path[sizeof "/dev/shm/" + 256];
  if (shmPath(name, path, sizeof path) != 0) return -1;
  return unlink(path);
}
