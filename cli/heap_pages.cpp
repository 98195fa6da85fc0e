// The program's operator new: glibc's malloc, with the main heap on huge pages.
//
// A compile fills its heap densely and keeps most of it to the end; faulting it in 4 KiB pages
// costs a fault per page where a huge page costs one per 2 MiB. glibc puts its heap on huge pages
// only when its environment says so at start, so the heap is advised here as it grows: whenever
// the break has moved, the heap up to the break is marked for huge pages. The heap grows by long
// stretches, so that most of each is whole 2 MiB pages (the page malloc touches as it grows the
// heap, before the stretch can be advised, is faulted in as usual, and so is the rest of its
// 2 MiB); the first stretch is made to start on a boundary, so that even a small compile's heap
// lies on one huge page. Blocks too large for the heap are mapped apart and advised on their own.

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
// The header malloc keeps before each block.
constexpr std::uintptr_t kBlockHeaderBytes = 2 * sizeof(std::size_t);

std::atomic<std::uintptr_t> heap_start{0};
std::atomic<std::uintptr_t> advised_break{0};
// Kept for good; atomic so that the allocation is not optimized away.
std::atomic<void*> gap_block{nullptr};

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void advise(std::uintptr_t start, std::uintptr_t end) {
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Grows the heap by its first stretch at once, such that what follows the old top of the heap
// starts on a 2 MiB boundary: the space up to the boundary is taken by a block that is kept and
// never touched (address space only), so the blocks handed out after it lie on huge pages that
// are advised before anything touches them. The heap's top (keepcost) ends at the break; malloc
// writes the header of what remains of the top just ahead of it, here just below the boundary.
void grow_to_huge_page(std::uintptr_t current_break) {
  const std::uintptr_t top_start = current_break - mallinfo2().keepcost;
  std::uintptr_t boundary = (current_break + kHugePage - 1) & ~(kHugePage - 1);
  if (boundary < current_break + kBlockHeaderBytes) boundary += kHugePage;
  const std::size_t kept = boundary - kBlockHeaderBytes - top_start;
  gap_block.store(std::malloc(kept - kBlockHeaderBytes / 2), std::memory_order_relaxed);
}

// Advises the heap up to the break when the break has moved; on the first call, sets the heap's
// growth and thresholds and grows it by its first stretch.
void follow_heap() {
  auto current = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (current == advised_break.load(std::memory_order_relaxed)) return;
  std::uintptr_t start = heap_start.load(std::memory_order_relaxed);
  if (start == 0) {
    start = current & ~(page_size() - 1);
    heap_start.store(start, std::memory_order_relaxed);
    mallopt(M_TOP_PAD, static_cast<int>(kHeapStretchBytes));
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHeapStretchBytes));
    grow_to_huge_page(current);
    current = reinterpret_cast<std::uintptr_t>(sbrk(0));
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
