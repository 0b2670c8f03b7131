/* Preloaded into the launcher by the crash tests. Counts the file-system operations that change
 * something below WRENHOLLOW_SHIM_ROOT and:
 *   WRENHOLLOW_SHIM_KILL_AFTER=N   sends SIGKILL to the process right after the N-th one;
 *   WRENHOLLOW_SHIM_TRACE=FILE     appends one line per operation: "name<TAB>path[<TAB>path]";
 *   WRENHOLLOW_SHIM_FAIL=NAME      makes every "fsync" or "fdatasync" call fail with EIO;
 *   WRENHOLLOW_SHIM_FAIL_FLUSH=N   makes the N-th flush (fsync or fdatasync) fail;
 *   WRENHOLLOW_SHIM_FAIL_WRITE=S   makes every write to the file named S (or its ".tmp<pid>")
 *                                  fail;
 *   WRENHOLLOW_SHIM_ERRNO=NAME     the error of those two: EIO (default), ENOSPC or EDQUOT. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* While this is null no path counts as below the root, so nothing is traced, counted or made to
   fail. */
static const char* root;
/* The count starts at 1 with the first operation, so -1 is never reached and the process is not
   killed. */
static long kill_after = -1;
static int trace_fd = -1;
static const char* fail_name = "";
/* Atomic because threads of the launcher may change files at the same time, and each operation
   needs a number of its own. */
static atomic_long count;
static long fail_flush = -1;
static atomic_long flushes;
static const char* fail_write = NULL;
static int fail_errno = EIO;

/* Runs when the library is loaded, before main. The root and the kill limit are set before the
   trace file is opened, and that open passes through the wrapper below, so a trace file under the
   root would itself count as an operation. */
__attribute__((constructor)) static void shim_init(void) {
  root = getenv("WRENHOLLOW_SHIM_ROOT");
  const char* n = getenv("WRENHOLLOW_SHIM_KILL_AFTER");
  if (n != NULL) kill_after = atol(n);
  const char* trace = getenv("WRENHOLLOW_SHIM_TRACE");
  if (trace != NULL) trace_fd = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char* fail = getenv("WRENHOLLOW_SHIM_FAIL");
  if (fail != NULL) fail_name = fail;
  const char* nth = getenv("WRENHOLLOW_SHIM_FAIL_FLUSH");
  if (nth != NULL) fail_flush = atol(nth);
  const char* w = getenv("WRENHOLLOW_SHIM_FAIL_WRITE");
  if (w != NULL && w[0] != '\0') fail_write = w;
  const char* e = getenv("WRENHOLLOW_SHIM_ERRNO");
  if (e != NULL && strcmp(e, "ENOSPC") == 0) fail_errno = ENOSPC;
  if (e != NULL && strcmp(e, "EDQUOT") == 0) fail_errno = EDQUOT;
}

/* A plain text comparison without any normalising: a path counts only if it is spelled with the
   root's own prefix. Null is allowed, so callers can pass it for a second path they do not have. */
static int below_root(const char* path) {
  return root != NULL && path != NULL && strncmp(path, root, strlen(root)) == 0;
}

/* Asks /proc which file the descriptor refers to. readlink adds no terminator, hence the byte held
   back, and a failure leaves an empty string. */
static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

/* An absolute name ignores dirfd, and AT_FDCWD leaves a relative name as it is; otherwise the
   directory's path is put in front so that the root can be matched. */
static void at_path(int dirfd, const char* name, char* out, size_t size) {
  if (name[0] == '/' || dirfd == AT_FDCWD) {
    snprintf(out, size, "%s", name);
    return;
  }
  char dir[PATH_MAX];
  fd_path(dirfd, dir, sizeof dir);
  if (snprintf(out, size, "%s/%s", dir, name) < 0) out[0] = '\0';
}

/* Called after the real operation, whether it worked or not, so failed calls count as well. The
   trace line goes out before the kill and therefore includes the last operation. */
static void done(const char* name, const char* a, const char* b) {
  if (!below_root(a) && !below_root(b)) return;
  if (trace_fd >= 0) {
    char line[2 * PATH_MAX + 64];
    int n = snprintf(line, sizeof line, "%s\t%s%s%s\n", name, a, b ? "\t" : "", b ? b : "");
    if (n > 0) (void)!write(trace_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line);
  }
  /* atomic_fetch_add returns the old value, hence the + 1. With a limit of 3 the third operation
     has reached the kernel, but the caller never sees it return. */
  if (atomic_fetch_add(&count, 1) + 1 == kill_after) kill(getpid(), SIGKILL);
}

/* RTLD_NEXT finds the next definition after this library, normally the one in libc; a direct call
   by name would come back to the wrapper and recurse. */
#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* O_RDONLY has no bit of its own, so a plain read-only open gives 0 here and is not counted. */
static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

/* The errno of the real call is put back at the end, because the path lookup and the trace write
   may change it and the caller must see the original. */
static int open_common(const char* fn, int dirfd, const char* path, int flags, mode_t mode) {
  int (*real)(int, const char*, int, ...) = dlsym(RTLD_NEXT, fn);
  int saved, fd = real(dirfd, path, flags, mode);
  saved = errno;
  if (writes(flags)) {
    char full[PATH_MAX];
    at_path(dirfd, path, full, sizeof full);
    done("open", full, NULL);
  }
  errno = saved;
  return fd;
}

/* The mode argument is passed only with these flags, and reading it otherwise would be undefined.
   __O_TMPFILE is the bare bit; O_TMPFILE also contains O_DIRECTORY and would match ordinary
   directory opens. */
#define MODE_ARG(flags, mode)              \
  mode_t mode = 0;                         \
  if ((flags) & (O_CREAT | __O_TMPFILE)) { \
    va_list ap;                            \
    va_start(ap, flags);                   \
    mode = (mode_t)va_arg(ap, int);        \
    va_end(ap);                            \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return open_common("openat", AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return open_common("openat64", AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return open_common("openat", dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return open_common("openat64", dirfd, path, flags, mode);
}

/* Needs its own wrapper because libc opens the file internally without going through open above. A
   mode of "r" is not counted, while "r+", "w" and "a" are. */
static FILE* fopen_common(const char* fn, const char* path, const char* mode) {
  FILE* (*real)(const char*, const char*) = dlsym(RTLD_NEXT, fn);
  FILE* f = real(path, mode);
  int saved = errno;
  if (strpbrk(mode, "wa+") != NULL) done("open", path, NULL);
  errno = saved;
  return f;
}
FILE* fopen(const char* path, const char* mode) { return fopen_common("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return fopen_common("fopen64", path, mode); }

/* Builds a wrapper that makes the real call, records it under the function's name and restores
   errno. For a single path, b is NULL. */
#define PATH_OP(ret, name, params, args, a, b) \
  ret name params {                            \
    ret r = REAL(name) args;                   \
    int saved = errno;                         \
    done(#name, a, b);                         \
    errno = saved;                             \
    return r;                                  \
  }

PATH_OP(int, rename, (const char* from, const char* to), (from, to), from, to)
PATH_OP(int, unlink, (const char* path), (path), path, NULL)
PATH_OP(int, remove, (const char* path), (path), path, NULL)
PATH_OP(int, rmdir, (const char* path), (path), path, NULL)
PATH_OP(int, mkdir, (const char* path, mode_t mode), (path, mode), path, NULL)

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  int r = REAL(renameat)(fromfd, from, tofd, to);
  int saved = errno;
  char a[PATH_MAX], b[PATH_MAX];
  at_path(fromfd, from, a, sizeof a);
  at_path(tofd, to, b, sizeof b);
  /* Recorded as "rename", so a trace reads the same whichever of the two calls was used. */
  done("rename", a, b);
  errno = saved;
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  char full[PATH_MAX];
  at_path(dirfd, path, full, sizeof full);
  int r = REAL(unlinkat)(dirfd, path, flags);
  int saved = errno;
  /* Directories removed with AT_REMOVEDIR are recorded under this name too. */
  done("unlink", full, NULL);
  errno = saved;
  return r;
}

static int flush_common(const char* name, int fd, int (*real)(int)) {
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  int r;
  /* fsync and fdatasync share one counter, which moves only for files below the root. With a limit
     of 2, an fsync followed by an fdatasync makes the latter fail; the comparison is for equality,
     so a retry goes through. */
  const int nth_fails =
      below_root(path) && fail_flush > 0 && atomic_fetch_add(&flushes, 1) + 1 == fail_flush;
  if (strcmp(fail_name, name) == 0 && below_root(path)) {
    r = -1;
    errno = EIO;
  } else if (nth_fails) {
    r = -1;
    errno = fail_errno;
  } else {
    r = real(fd);
  }
  int saved = errno;
  /* A flush that was made to fail is still recorded and can still trigger the kill. */
  done(name, path, NULL);
  errno = saved;
  return r;
}
int fsync(int fd) { return flush_common("fsync", fd, REAL(fsync)); }
int fdatasync(int fd) { return flush_common("fdatasync", fd, REAL(fdatasync)); }

static int write_fails(int fd) {
  if (fail_write == NULL) return 0;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  if (!below_root(path)) return 0;
  char* name = strrchr(path, '/');
  name = name != NULL ? name + 1 : path;
  char* tmp = strstr(name, ".tmp");
  /* Cuts the suffix only if nothing but digits follow it: "settings.tmp4711" is compared as
     "settings", while "settings.tmp" and "settings.tmpx" keep their full names. */
  if (tmp != NULL && tmp[4] != '\0' && strspn(tmp + 4, "0123456789") == strlen(tmp + 4))
    *tmp = '\0';
  return strcmp(name, fail_write) == 0;
}

/* Writes are neither traced nor counted, so a kill lands between the other operations. Output that
   stdio flushes inside libc does not pass through here. */
ssize_t write(int fd, const void* data, size_t size) {
  if (write_fails(fd)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(write)(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (write_fails(fd)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(pwrite)(fd, data, size, offset);
}
