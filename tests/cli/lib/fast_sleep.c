/* Preloaded into the deployer by the command-level tests: every pause returns
 * at once and is logged ("pause SECONDS" per line) to the file named by
 * ORVANE_PAUSE_LOG, so the tests run fast and can still check which fixed
 * pauses the deployer takes. With ORVANE_REALTIME_SHIFT set, the wall clock
 * the deployer reads runs that many seconds ahead of the system's, as after
 * NTP stepped a clock (the other clocks are left alone). The preload is
 * removed from the environment at start, so host programs the deployer runs
 * are not affected. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static const char* pause_log;
static long realtime_shift;

__attribute__((constructor)) static void fast_sleep_init(void) {
  pause_log = getenv("ORVANE_PAUSE_LOG");
  const char* shift = getenv("ORVANE_REALTIME_SHIFT");
  realtime_shift = shift != NULL ? strtol(shift, NULL, 10) : 0;
  unsetenv("LD_PRELOAD");
}

int clock_gettime(clockid_t clock, struct timespec* now) {
  static int (*real)(clockid_t, struct timespec*);
  if (real == NULL) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int result = real(clock, now);
  if (result == 0 && clock == CLOCK_REALTIME) now->tv_sec += realtime_shift;
  return result;
}

static void record(const struct timespec* duration) {
  if (pause_log == NULL || duration == NULL) return;
  FILE* log = fopen(pause_log, "a");
  if (log == NULL) return;
  fprintf(log, "pause %g\n", (double)duration->tv_sec + (double)duration->tv_nsec / 1e9);
  fclose(log);
}

int nanosleep(const struct timespec* duration, struct timespec* remaining) {
  record(duration);
  if (remaining != NULL) remaining->tv_sec = 0, remaining->tv_nsec = 0;
  return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* duration, struct timespec* remaining) {
  (void)clock;
  (void)flags;
  return nanosleep(duration, remaining);
}
