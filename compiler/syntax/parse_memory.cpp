// The parse memory: the tree-sitter runtime's blocks in size-class slabs on huge-page chunks.

#include "syntax/parse_memory.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define KAVOR_PARSE_MEMORY_MAPPED 1
#endif

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_set>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KAVOR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVOR_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef KAVOR_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace kavor::syntax {

namespace {

// Under AddressSanitizer the pool's memory that is not handed out is poisoned: free blocks,
// the unused rest of a block and slabs not yet carved, so that a use of a freed block (a node of
// a deleted tree) is reported, as it would be in the main heap.
void poison([[maybe_unused]] const void* start, [[maybe_unused]] std::size_t bytes) {
#ifdef KAVOR_ADDRESS_SANITIZER
  __asan_poison_memory_region(start, bytes);
#endif
}

void unpoison([[maybe_unused]] const void* start, [[maybe_unused]] std::size_t bytes) {
#ifdef KAVOR_ADDRESS_SANITIZER
  __asan_unpoison_memory_region(start, bytes);
#endif
}

// A block of the given capacity, handed out for the given bytes.
void* hand_out(void* block, std::size_t capacity, std::size_t bytes) {
  poison(block, capacity);
  unpoison(block, bytes);
  return block;
}

// Blocks of up to 1 KiB, the nodes of the tree and most else, come in classes of 16-byte steps;
// larger ones, few and mostly growing arrays, come from the main heap. Each class takes its
// blocks from slabs of its own, so a block's class follows from its address: no header.
constexpr std::size_t kStep = 16;
constexpr std::size_t kLargestClassBytes = 1024;
constexpr std::size_t kClasses = kLargestClassBytes / kStep;
constexpr std::size_t kSlabBytes = std::size_t{64} << 10;
constexpr std::size_t kFirstChunkBytes = std::size_t{2} << 20;
constexpr std::size_t kLargestChunkBytes = std::size_t{32} << 20;
// The first chunk and the next one, kept from one parse to the next.
constexpr std::size_t kKeptChunkBytes = std::size_t{6} << 20;
// Chunks are mapped on their own, aligned to 2 MiB and asked to be backed by huge pages: a parse
// touches their memory densely, and each chunk is given back whole, so one fault per 2 MiB
// instead of one per 4 KiB page. Even a small parse touches enough pages of the first chunk
// (a slab per size class) that one huge page costs less than faulting them in one by one.
constexpr std::size_t kChunkAlignment = std::size_t{2} << 20;

// A fresh chunk of the given size, a multiple of kChunkAlignment; null when there is no room.
#ifdef KAVOR_PARSE_MEMORY_MAPPED
std::byte* map_chunk(std::size_t bytes) {
  const std::size_t reserved = bytes + kChunkAlignment;
  void* const mapped =
      mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  // Trimmed to an aligned start, so that every 2 MiB of the chunk can be one huge page.
  const auto address = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = (address + kChunkAlignment - 1) & ~(kChunkAlignment - 1);
  if (start != address) munmap(mapped, start - address);
  const std::size_t tail = reserved - (start - address) - bytes;
  if (tail != 0) munmap(reinterpret_cast<void*>(start + bytes), tail);
  auto* const chunk = reinterpret_cast<std::byte*>(start);
#ifdef MADV_HUGEPAGE
  madvise(chunk, bytes, MADV_HUGEPAGE);
#endif
  poison(chunk, bytes);
  return chunk;
}

void unmap_chunk(std::byte* chunk, std::size_t bytes) {
  unpoison(chunk, bytes);
  munmap(chunk, bytes);
}
#else
// Without mmap: an aligned block of the heap.
std::byte* map_chunk(std::size_t bytes) {
  return static_cast<std::byte*>(
      ::operator new (bytes, std::align_val_t{kChunkAlignment}, std::nothrow));
}

void unmap_chunk(std::byte* chunk, std::size_t) {
  ::operator delete (chunk, std::align_val_t{kChunkAlignment});
}
#endif

std::size_t class_of(std::size_t bytes) {
  return bytes == 0 ? 0 : (bytes - 1) / kStep;
}

std::size_t capacity_of(std::size_t size_class) {
  return (size_class + 1) * kStep;
}

struct FreeBlock {
  FreeBlock* next;
};

struct Chunk {
  std::byte* start;
  std::size_t bytes;
  std::vector<std::uint8_t> slab_class;  // the class of each slab carved from the chunk
};

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { release(false); }

  void* allocate(std::size_t bytes) {
    const std::size_t size_class = class_of(bytes);
    const std::size_t capacity = capacity_of(size_class);
    Class& blocks = classes_[size_class];
    if (FreeBlock* block = blocks.free) {
      unpoison(block, sizeof(FreeBlock));
      blocks.free = block->next;
      ++live_;
      return hand_out(block, capacity, bytes);
    }
    if (static_cast<std::size_t>(blocks.limit - blocks.next) < capacity) {
      std::byte* const slab = carve_slab(size_class);
      if (slab == nullptr) return nullptr;
      blocks.next = slab;
      blocks.limit = slab + kSlabBytes;
    }
    void* const block = blocks.next;
    blocks.next += capacity;
    ++live_;
    return hand_out(block, capacity, bytes);
  }

  // The block's class, when the block is the pool's.
  std::optional<std::size_t> class_of_block(const void* block) const {
    const auto* byte = static_cast<const std::byte*>(block);
    for (const Chunk& chunk : chunks_) {
      if (byte >= chunk.start && byte < chunk.start + chunk.bytes) {
        return chunk.slab_class[static_cast<std::size_t>(byte - chunk.start) / kSlabBytes];
      }
    }
    return std::nullopt;
  }

  void free(void* block, std::size_t size_class) {
    Class& blocks = classes_[size_class];
    unpoison(block, sizeof(FreeBlock));
    blocks.free = new (block) FreeBlock{blocks.free};
    poison(block, capacity_of(size_class));
    --live_;
  }

  void reuse() noexcept {
    if (live_ != 0 || chunks_.empty()) return;
    start_over();
  }

  bool in_use() const noexcept { return live_ != 0 || !large_.empty(); }

  // Large blocks come from the main heap; they are noted so that a discard frees them too. The
  // runtime cannot take an exception, and with no memory left for the note there is none for
  // the parse either.
  void note_large(void* block) noexcept {
    try {
      large_.insert(block);
    } catch (...) {
      std::fputs("tree-sitter failed to allocate memory\n", stderr);
      std::abort();
    }
  }
  bool forget_large(void* block) { return large_.erase(block) != 0; }

  void discard() noexcept {
    for (void* block : large_) std::free(block);
    large_.clear();
    live_ = 0;
    start_over();
  }

  // Keeps the first chunks, up to kKeptChunkBytes, unless told otherwise: a parse of a small
  // source then touches no fresh page.
  void release(bool keep_first_chunks = true) noexcept {
    if (live_ != 0) return;
    std::size_t kept = 0;
    for (std::size_t bytes = 0; keep_first_chunks && kept < chunks_.size(); ++kept) {
      bytes += chunks_[kept].bytes;
      if (bytes > kKeptChunkBytes) break;
    }
    for (std::size_t at = kept; at < chunks_.size(); ++at) {
      unmap_chunk(chunks_[at].start, chunks_[at].bytes);
    }
    chunks_.resize(kept);
    start_over();
  }

 private:
  struct Class {
    FreeBlock* free = nullptr;
    std::byte* next = nullptr;  // the class's current slab, from next to limit
    std::byte* limit = nullptr;
  };

  void start_over() noexcept {
    for (const Chunk& chunk : chunks_) poison(chunk.start, chunk.bytes);
    classes_.fill(Class{});
    current_ = 0;
    next_slab_ = 0;
  }

  // A fresh slab for the class, from the current chunk or the next one, made when there is
  // none; null when the heap has no room.
  std::byte* carve_slab(std::size_t size_class) {
    while (chunks_.empty() || next_slab_ == chunks_[current_].slab_class.size()) {
      if (!chunks_.empty() && current_ + 1 < chunks_.size()) {
        ++current_;
      } else {
        std::size_t bytes = chunks_.empty() ? kFirstChunkBytes : chunks_.back().bytes * 2;
        if (bytes > kLargestChunkBytes) bytes = kLargestChunkBytes;
        std::byte* const start = map_chunk(bytes);
        if (start == nullptr) return nullptr;
        chunks_.push_back(Chunk{start, bytes, std::vector<std::uint8_t>(bytes / kSlabBytes)});
        current_ = chunks_.size() - 1;
      }
      next_slab_ = 0;
    }
    Chunk& chunk = chunks_[current_];
    chunk.slab_class[next_slab_] = static_cast<std::uint8_t>(size_class);
    return chunk.start + kSlabBytes * next_slab_++;
  }

  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;
  std::size_t next_slab_ = 0;  // in chunks_[current_]
  std::array<Class, kClasses> classes_{};
  std::size_t live_ = 0;
  std::unordered_set<void*> large_;
};

thread_local Pool pool;

}  // namespace

void* parse_allocate(std::size_t bytes) {
  if (bytes <= kLargestClassBytes) return pool.allocate(bytes);
  void* const block = std::malloc(bytes);
  if (block != nullptr) pool.note_large(block);
  return block;
}

void* parse_allocate_zeroed(std::size_t count, std::size_t bytes) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, bytes, &total)) return nullptr;
  void* block = parse_allocate(total);
  if (block != nullptr) std::memset(block, 0, total);
  return block;
}

void* parse_reallocate(void* block, std::size_t bytes) {
  if (block == nullptr) return parse_allocate(bytes);
  const std::optional<std::size_t> size_class = pool.class_of_block(block);
  if (!size_class) {
    const bool large = pool.forget_large(block);
    void* const moved = std::realloc(block, bytes);
    // A large block stays noted, at its new place; on failure the old one is still there.
    if (large && (moved != nullptr || bytes != 0))
      pool.note_large(moved != nullptr ? moved : block);
    return moved;
  }
  if (bytes == 0) {
    pool.free(block, *size_class);
    return nullptr;
  }
  const std::size_t capacity = capacity_of(*size_class);
  if (bytes <= capacity) return hand_out(block, capacity, bytes);
  void* moved = parse_allocate(bytes);
  if (moved == nullptr) return nullptr;
  // The whole block is copied, though only the bytes last asked for are its content.
  unpoison(block, capacity);
  std::memcpy(moved, block, capacity);
  pool.free(block, *size_class);
  return moved;
}

void parse_release(void* block) {
  if (block == nullptr) return;
  if (const std::optional<std::size_t> size_class = pool.class_of_block(block)) {
    pool.free(block, *size_class);
  } else {
    pool.forget_large(block);
    std::free(block);
  }
}

void reuse_parse_memory() noexcept {
  pool.reuse();
}

void release_parse_memory() noexcept {
  pool.release();
}

bool parse_memory_in_use() noexcept {
  return pool.in_use();
}

void discard_parse_memory() noexcept {
  pool.discard();
}

}  // namespace kavor::syntax
