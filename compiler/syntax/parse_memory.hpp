#pragma once

// The memory of the tree-sitter runtime while it parses: blocks come from large chunks of the
// thread, mapped apart from the main heap on huge pages where the system allows, and a parse
// that starts with no block in use reuses the chunks from their start. The concrete tree of a
// source is freed as soon as it is converted, while the syntax trees made from it live on; in one
// heap its millions of freed blocks would lie scattered between theirs and slow every allocation
// after it. A block is freed on the thread that made it, as the runtime does with the trees of its
// parsers. Under AddressSanitizer the memory that is not handed out is poisoned, so a use of a
// freed block, or of any block after a discard, is reported.

#include <cstddef>

namespace kavor::syntax {

// Allocation functions in the form ts_set_allocator takes. Blocks that did not come from
// parse_allocate (made before the switch) go back to std::free and std::realloc.
void* parse_allocate(std::size_t bytes);
void* parse_allocate_zeroed(std::size_t count, std::size_t bytes);
void* parse_reallocate(void* block, std::size_t bytes);
void parse_release(void* block);

// Called as a parse starts: with no block of the thread in use, the next blocks come from the
// start of the chunks again.
void reuse_parse_memory() noexcept;

// Gives the thread's chunks but the first two (6 MiB) back to the system when no block is in use;
// for between parses, when the memory is wanted for other work.
void release_parse_memory() noexcept;

// Whether any block of the thread's parse memory is in use.
bool parse_memory_in_use() noexcept;

// Frees every block of the thread's parse memory at once, in use or not: for dropping a tree
// that holds all of it without walking it node by node. Nothing allocated since the memory was
// last free may be used after.
void discard_parse_memory() noexcept;

}  // namespace kavor::syntax
