// The program's operator new and delete: glibc's malloc and free, with the heap on huge pages.
//
// A compile fills its heap densely and keeps most of it to the end; faulting it in 4 KiB pages
// costs a fault per page where a huge page costs one per 2 MiB. glibc puts its heap on huge pages
// only when its environment says so at start, so the heap is advised here as it grows: whenever
// the break has moved, the heap from the break first seen up to the current one is marked for
// huge pages. The heap grows by long stretches (M_TOP_PAD), so that most of each is whole 2 MiB
// pages advised before anything touches them (the page malloc touches as it grows the heap,
// before the stretch can be advised, is faulted in as usual, and so is the rest of its 2 MiB).
// Blocks too large for the heap are mapped apart and advised on their own. KAVOR_HEAP_PAGES=0 in
// the environment leaves malloc as it is, for profiling.
//
// The program is single-threaded: the state below is plain, read and set without locks.

#include <cstddef>  // and with it, __GLIBC__ where the C library is glibc

#if defined(__linux__) && defined(__GLIBC__)

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// How far the heap grows at a time, beyond what the request needs.
constexpr std::size_t kHeapStretchBytes = std::size_t{32} << 20;
// Blocks of this size and larger are mapped apart; glibc's largest threshold for that.
constexpr std::size_t kMappedBlockBytes = std::size_t{32} << 20;

enum class Mode { unset, off, on };
Mode mode = Mode::unset;
std::uintptr_t heap_start = 0;
std::uintptr_t advised_break = 0;

void advise(std::uintptr_t start, std::uintptr_t end) {
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// On the first call, reads the switch and, when on, sets the heap's growth and thresholds.
bool heap_pages_on() {
  if (mode == Mode::unset) {
    const char* const setting = std::getenv("KAVOR_HEAP_PAGES");
    mode = setting != nullptr && std::strcmp(setting, "0") == 0 ? Mode::off : Mode::on;
    if (mode == Mode::on) {
      const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
      heap_start = reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(page - 1);
      advised_break = heap_start;
      mallopt(M_TOP_PAD, static_cast<int>(kHeapStretchBytes));
      mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHeapStretchBytes));
    }
  }
  return mode == Mode::on;
}

// Advises the heap up to the break when the break has moved, and a block mapped apart: the
// whole 2 MiB pages inside it.
void follow(void* block, std::size_t bytes) {
  const auto current = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (current != advised_break) {
    advise(heap_start, current);
    advised_break = current;
  }
  if (bytes >= kMappedBlockBytes) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    advise((address + kHugePage - 1) & ~(kHugePage - 1), (address + bytes) & ~(kHugePage - 1));
  }
}

void* allocate(std::size_t bytes) {
  const bool on = heap_pages_on();
  void* const block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  if (on) follow(block, bytes);
  return block;
}

void* allocate(std::size_t bytes, std::align_val_t alignment) {
  const bool on = heap_pages_on();
  void* const block =
      std::aligned_alloc(static_cast<std::size_t>(alignment), bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  if (on) follow(block, bytes);
  return block;
}

}  // namespace

// The array and nothrow forms of the library call these.
void* operator new(std::size_t bytes) {
  return allocate(bytes);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return allocate(bytes, alignment);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}

#endif
