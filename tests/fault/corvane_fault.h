/* libcorvane_fault.so: fails or interrupts the Nth file call of a test process.
 *
 * For tests only. Preloaded (LD_PRELOAD) or linked ahead of the C library, it wraps the C
 * library's file calls that the platform layer makes and counts those that concern the scope;
 * the Nth counted call fails with a chosen errno, once or from then on, or the process is killed
 * with SIGKILL right after the Nth call has been made.
 *
 * Configuration, read when the library loads and again by corvane_fault_reload():
 *   CORVANE_FAULT_AT=N          the call to act on (1 is the first counted call); 0 or unset:
 *                               count only
 *   CORVANE_FAULT_ERRNO=EIO     errno of the failure: a name (EIO, ENOSPC, EACCES, EROFS, EPERM,
 *                               EDQUOT, ENOENT, EEXIST, EXDEV, EBUSY, EMFILE, EINVAL) or a
 *                               number; EIO when unset
 *   CORVANE_FAULT_MODE=once     once: only call N fails; always: N and every later call fail;
 *                               kill: call N is made, then the process gets SIGKILL;
 *                               signal: call N is made, then the process gets the signal
 *                               CORVANE_FAULT_SIGNAL=n (a number: SIGINT 2, SIGSTOP 19, ...)
 *   CORVANE_FAULT_SCOPE=/a:/b   only calls on paths at or below one of these directories count
 *                               (a call with two paths counts if either is in scope); calls on
 *                               a descriptor count if it was opened on such a path. Unset:
 *                               every path counts, and descriptors the wrapped calls opened.
 *   CORVANE_FAULT_CALLS=a,b     only these families count (default: all): open mkstemp unlink
 *                               rename link mkdir rmdir copy write read sync close attr truncate
 *   CORVANE_FAULT_COUNT_FILE=f  holds the number of calls counted so far, updated at each call
 *                               (so that it is right even after _exit or SIGKILL)
 *   CORVANE_FAULT_TRACE=f       one line appended per counted call:
 *                               "N function path [path2] = result [ERRNO] [injected]"
 *   CORVANE_FAULT_RECORD=f      the record of a run, for rebuilding the file system after any
 *   CORVANE_FAULT_RECORD_ROOT=d prefix of its calls (tests/crash): one line appended to f (never
 *                               truncated, so that it spans an exec) per call that changes, or
 *                               flushes, something at or below the directory d, whether counted
 *                               or not. Fields "key=value", separated by one space: op, pid,
 *                               rc, err, the paths p1 and p2 (absolute, as the kernel resolves
 *                               them: through the directory descriptor or /proc/self/fd), fd,
 *                               and what the call touched, stat'ed right after it (before it
 *                               for what it removes or moves): dev, ino, mode (octal), size,
 *                               nlink; off and data of a write (the bytes written), flags, len.
 *                               Paths, link targets and data are hexadecimal. remove, sync,
 *                               sync_file_range and fallocate are wrapped for the record only
 *                               (never counted, never failed), and file calls made through
 *                               syscall() are recorded as "op=syscall nr=N".
 *
 * A process that links the library can also drive it directly through the functions below
 * (resolve them with dlsym(RTLD_DEFAULT, ...) when the library is preloaded).
 */
#ifndef CORVANE_FAULT_H
#define CORVANE_FAULT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the environment again and restarts the count from zero (the count and trace files are
   truncated). Descriptors already tracked stay tracked. */
void corvane_fault_reload(void);
/* While paused, nothing is counted and nothing fails. */
void corvane_fault_pause(int paused);
/* Calls counted since the last reload. */
unsigned long corvane_fault_count(void);
/* Number of calls that were made to fail since the last reload. */
unsigned long corvane_fault_injected(void);

#ifdef __cplusplus
}
#endif

#endif
