// The program's operator new: glibc's malloc, with the main heap on huge pages.
//
// A compile fills its heap densely and keeps most of it to the end; faulting it in 4 KiB pages
// costs a fault per page where a huge page costs one per 2 MiB. glibc puts its heap on huge pages
// only when its environment says so at start, so the heap is advised here as it grows: whenever
// the break has moved, the heap up to the break is marked for huge pages. The break is kept well
// ahead of what is in use, so that most of each stretch the heap grows by is whole 2 MiB pages
// inside the stretch (the one page malloc touches before the stretch can be advised is faulted in
// as usual). Blocks too large for the heap are mapped apart and advised on their own.

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// How far the heap grows at a time, beyond what the request needs.
constexpr std::size_t kHeapStretchBytes = std::size_t{32} << 20;
// Blocks below this size come from the heap; glibc's largest threshold for mapping apart.
constexpr std::size_t kMappedBlockBytes = std::size_t{32} << 20;

std::atomic<std::uintptr_t> heap_start{0};
std::atomic<std::uintptr_t> advised_break{0};

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void advise(std::uintptr_t start, std::uintptr_t end) {
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Advises the heap up to the break when the break has moved; on the first call, sets the heap's
// growth and thresholds.
void follow_heap() {
  const auto current = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (current == advised_break.load(std::memory_order_relaxed)) return;
  std::uintptr_t start = heap_start.load(std::memory_order_relaxed);
  if (start == 0) {
    start = current & ~(page_size() - 1);
    heap_start.store(start, std::memory_order_relaxed);
    mallopt(M_TOP_PAD, static_cast<int>(kHeapStretchBytes));
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHeapStretchBytes));
  }
  advise(start, current);
  advised_break.store(current, std::memory_order_relaxed);
}

// A block mapped apart: the whole 2 MiB pages inside it.
void advise_mapped_block(void* block, std::size_t bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  advise((address + kHugePage - 1) & ~(kHugePage - 1), (address + bytes) & ~(kHugePage - 1));
}

}  // namespace

void* operator new(std::size_t bytes) {
  void* const block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  follow_heap();
  if (bytes >= kMappedBlockBytes) advise_mapped_block(block, bytes);
  return block;
}
