#pragma once
// Small helpers shared by the host tests: private temporary directories,
// running a piece of code in a child process, and reading with a bound.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace hosttest {

// Serial ports hand themselves to detached reader threads and so must live
// until the process ends; this keeps them reachable for the leak checker.
template <class T> T* keepForever(T* p) {
  static std::vector<void*>* kept = new std::vector<void*>; // never destroyed
  kept->push_back(p);
  return p;
}

// A directory of the test's own, removed with everything in it afterwards.
class TempDir {
public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tessra-host-XXXXXX";
    char* p = mkdtemp(&tmpl[0]);
    _path = p ? p : "";
  }
  ~TempDir() {
    if (!_path.empty())
      nftw(_path.c_str(), [](const char* f, const struct stat*, int, struct FTW*) { return ::remove(f); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return _path; }

private:
  std::string _path;
};

struct ChildResult {
  bool exited = false;
  int status = -1; // exit status when exited
  std::string out; // everything written to standard output
};

// Runs `body` in a forked child with standard output captured; the child
// ends with status 99 if `body` returns.
inline ChildResult runInChild(const std::function<void()>& body) {
  ChildResult r;
  int p[2];
  if (pipe(p) != 0) return r;
  fflush(stdout); // the child must not repeat what the parent buffered
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], 1);
    close(p[1]);
    body();
    fflush(stdout);
    _exit(99);
  }
  close(p[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) r.out.append(buf, (size_t)n);
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.exited = WIFEXITED(st);
  r.status = r.exited ? WEXITSTATUS(st) : -1;
  return r;
}

// Reads what arrives on fd within `ms` until `want` bytes came (or the peer
// closed, or the time ran out).
inline std::string readFor(int fd, size_t want, int ms = 5000) {
  std::string s;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (s.size() < want) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    struct pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), want - s.size()));
    if (n <= 0) break;
    s.append(buf, (size_t)n);
  }
  return s;
}

} // namespace hosttest
