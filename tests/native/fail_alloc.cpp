// Preloaded into a program: once its main() runs, the C++ allocation PELVANOX_FAIL_ALLOC names (1
// the first) fails as a full address space fails it. With PELVANOX_ALLOC_REPORT, the file of that
// name says at exit how many allocations main() made, and whether the one named failed. The C
// library's own allocations are left alone: glibc's user and group lookups end the process when
// one of theirs fails.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

bool gCounting = false;
unsigned long gCount = 0;
unsigned long gFailAt = 0;
int gReport = -1;

void* Allocate(std::size_t size) {
  if (gCounting && ++gCount == gFailAt) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (gCounting && ++gCount == gFailAt) return nullptr;
  void* p = nullptr;
  const std::size_t a = static_cast<std::size_t>(alignment);
  return ::posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void Report() {
  gCounting = false;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%lu %d\n", gCount, gFailAt != 0 && gCount >= gFailAt);
  if (n > 0) (void)!::write(gReport, line, static_cast<std::size_t>(n));
}

using Main = int (*)(int, char**, char**);
Main gMain = nullptr;

int CountingMain(int argc, char** argv, char** env) {
  if (const char* at = std::getenv("PELVANOX_FAIL_ALLOC")) gFailAt = std::strtoul(at, nullptr, 10);
  if (const char* report = std::getenv("PELVANOX_ALLOC_REPORT")) {
    // Held above the standard descriptors, which the program may find closed and fill.
    const int fd = ::open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      gReport = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      ::close(fd);
    }
    if (gReport >= 0) std::atexit(Report);
  }
  gCounting = true;
  return gMain(argc, argv, env);
}

}  // namespace

// As the library's own: the new handler is called until it gives memory or throws.
void* operator new(std::size_t size) {
  for (;;) {
    if (void* p = Allocate(size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& n) noexcept { return operator new(size, n); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  for (;;) {
    if (void* p = AllocateAligned(size, alignment)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// glibc's start of every dynamically linked program, which calls main().
extern "C" __attribute__((visibility("default"))) int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtldFini)(), void* stackEnd) {
  using Start = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
  const auto start = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  gMain = main;
  return start(CountingMain, argc, argv, init, fini, rtldFini, stackEnd);
}
