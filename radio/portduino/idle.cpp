/*
 * Blocks the calling thread in poll on an eventfd and, for a watching wait, on the registered
 * descriptors too. A wake adds to the eventfd's counter, so one that comes before the wait still
 * ends it. s_mu guards the descriptor list and the ready flag but is free while poll blocks. An
 * installed hook takes the place of the blocking poll.
 */
#include "idle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

namespace {

const int MAX_WATCHED = 16;

std::mutex s_mu;
std::once_flag s_once;
int s_efd = -1;
int s_watched[MAX_WATCHED];
int s_nwatched = 0;
bool s_fdReady = false;
std::atomic<tvask_idle_hook_fn> s_hook{nullptr};

void makeEfd() { s_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

int efd() {
  std::call_once(s_once, makeEfd);
  return s_efd;
}

// Called with s_mu held.
void unwatchLocked(int fd) {
  for (int i = 0; i < s_nwatched; i++) {
    if (s_watched[i] == fd) {
      // The last entry fills the gap, so order is not kept: removing 5 from {5, 7, 9} leaves {9,
      // 7}.
      s_watched[i] = s_watched[--s_nwatched];
      return;
    }
  }
}

void drain(int fd) {
  uint64_t v;
  // The first read resets the eventfd's counter; the next fails because the descriptor is
  // non-blocking, which ends the loop.
  while (read(fd, &v, sizeof(v)) == (ssize_t)sizeof(v)) {
  }
}

// Virtual time: a pending wake ends the wait before the clock is asked.
void idleVirtual(tvask_idle_hook_fn hook, uint32_t max_ms, bool watched) {
  struct pollfd p = {efd(), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) hook(max_ms, efd());
  drain(efd());
  if (watched) {
    std::lock_guard<std::mutex> lock(s_mu);
    s_fdReady = false;
  }
}

void idle(uint32_t max_ms, bool watched) {
  if (max_ms == 0) return;
  tvask_idle_hook_fn hook = s_hook.load(std::memory_order_acquire);
  if (hook) {
    idleVirtual(hook, max_ms, watched);
    return;
  }

  struct pollfd fds[1 + MAX_WATCHED];
  int n = 0;
  // A failed eventfd leaves -1 here, which poll ignores: the wait then runs
  // to its timeout.
  fds[n].fd = efd();
  fds[n].events = POLLIN;
  fds[n].revents = 0;
  n++;
  if (watched) {
    std::lock_guard<std::mutex> lock(s_mu);
    for (int i = 0; i < s_nwatched; i++) {
      fds[n].fd = s_watched[i];
      fds[n].events = POLLIN | POLLRDHUP;
      fds[n].revents = 0;
      n++;
    }
  }

  // poll takes a negative timeout as endless, which a plain cast of 3000000000 would give.
  int timeout = max_ms > (uint32_t)INT_MAX ? INT_MAX : (int)max_ms;
  int rc = poll(fds, (nfds_t)n, timeout);

  bool ready = false;
  if (rc > 0) {
    if (fds[0].revents != 0) drain(fds[0].fd);
    std::lock_guard<std::mutex> lock(s_mu);
    for (int i = 1; i < n; i++) {
      if (fds[i].revents == 0) continue;
      ready = true;
      // A closed or failed descriptor would end every later wait at once, so it is dropped after
      // counting as ready this time.
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) unwatchLocked(fds[i].fd);
    }
  }
  if (watched) {
    std::lock_guard<std::mutex> lock(s_mu);
    s_fdReady = ready;
  }
}

} // namespace

void tvask_idle(uint32_t max_ms) { idle(max_ms, true); }

void tvask_idle_radio(uint32_t max_ms) { idle(max_ms, false); }

void tvask_wake() {
  uint64_t one = 1;
  ssize_t rc = write(efd(), &one, sizeof(one));
  (void)rc;
}

void tvask_watch_fd(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(s_mu);
  // Removing first prevents duplicates and frees a slot for re-adding when the set is full.
  unwatchLocked(fd);
  if (s_nwatched < MAX_WATCHED) s_watched[s_nwatched++] = fd;
}

void tvask_unwatch_fd(int fd) {
  std::lock_guard<std::mutex> lock(s_mu);
  unwatchLocked(fd);
}

bool tvask_idle_fd_ready() {
  std::lock_guard<std::mutex> lock(s_mu);
  bool r = s_fdReady;
  s_fdReady = false;
  return r;
}

void tvask_set_idle_hook(tvask_idle_hook_fn hook) { s_hook.store(hook, std::memory_order_release); }
