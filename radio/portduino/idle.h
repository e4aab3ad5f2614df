#pragma once
// The main thread's idle wait and the process-wide wake-up that ends it.
// Any thread may wake; only the main thread waits.
#include <cstdint>

// Waits at most max_ms for a wake or a watched descriptor to become ready.
void tvask_idle(uint32_t max_ms);
// The same wait, ended early only by a wake; leaves the ready flag alone.
void tvask_idle_radio(uint32_t max_ms);
// Ends a wait in progress, or makes the next non-zero wait return at once.
void tvask_wake();
// Adds fd (negative ignored) to the watched set of at most 16 descriptors.
void tvask_watch_fd(int fd);
void tvask_unwatch_fd(int fd);
// Whether a watched descriptor was ready when the last watching wait ended;
// reading clears it.
bool tvask_idle_fd_ready();
// Virtual time: the wait is handed to `hook(max_ms, wake_fd)`, which must
// return when wake_fd turns readable or the clock lets the node go on. Null
// restores the real-time wait.
typedef void (*tvask_idle_hook_fn)(uint32_t max_ms, int wake_fd);
void tvask_set_idle_hook(tvask_idle_hook_fn hook);
