// The fuzz targets as ordinary tests: every file of the given corpus
// directories is run once, then a fixed number of mutations of them from a
// fixed seed, so a regression shows on every build, the same way each time.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// xorshift64*: the same mutations on every run.
struct Mutator {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  void mutate(std::vector<uint8_t>& v) {
    int edits = 1 + (int)(next() % 4);
    for (int i = 0; i < edits; i++) {
      size_t at = v.empty() ? 0 : (size_t)(next() % v.size());
      switch (next() % 4) {
      case 0:
        if (!v.empty()) v[at] ^= (uint8_t)(1u << (next() % 8));
        break;
      case 1:
        if (!v.empty()) v[at] = (uint8_t)next();
        break;
      case 2:
        v.insert(v.begin() + (long)at, (uint8_t)next());
        break;
      default:
        if (!v.empty()) v.erase(v.begin() + (long)at);
        break;
      }
    }
  }
};

// The input being run, shown in hex when it brings the process down.
const std::vector<uint8_t>* s_current = nullptr;

void showCurrent(int sig) {
  static const char digits[] = "0123456789abcdef";
  const char head[] = "\nreplay: failing input (hex): ";
  ssize_t r = write(2, head, sizeof(head) - 1);
  if (s_current) {
    for (uint8_t b : *s_current) {
      char two[2] = {digits[b >> 4], digits[b & 15]};
      r = write(2, two, 2);
    }
  }
  r = write(2, "\n", 1);
  (void)r;
  signal(sig, SIG_DFL);
  raise(sig);
}

void run(const std::vector<uint8_t>& v) {
  s_current = &v;
  LLVMFuzzerTestOneInput(v.data(), v.size());
  s_current = nullptr;
}

} // namespace

// replay <corpus dir>... [--mutations N]
int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  signal(SIGABRT, showCurrent);
  signal(SIGSEGV, showCurrent);
  long mutations = 0;
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--mutations" && i + 1 < argc) {
      mutations = strtol(argv[++i], nullptr, 10);
      continue;
    }
    std::vector<std::string> files = listDir(a);
    if (files.empty()) {
      fprintf(stderr, "replay: no corpus files in %s\n", a.c_str());
      return 1;
    }
    for (const std::string& f : files) {
      seeds.push_back(readFile(f));
      run(seeds.back());
    }
  }
  if (seeds.empty()) {
    fprintf(stderr, "usage: %s <corpus dir>... [--mutations N]\n", argv[0]);
    return 2;
  }
  Mutator m{0x7e55a11ce5eedull};
  for (long i = 0; i < mutations; i++) {
    std::vector<uint8_t> v = seeds[(size_t)(m.next() % seeds.size())];
    m.mutate(v);
    run(v);
  }
  printf("replay: %zu corpus files, %ld mutations\n", seeds.size(), mutations);
  return 0;
}
