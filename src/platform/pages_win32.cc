// Pages of their own on Windows: committed virtual memory.
#include <windows.h>

#include "platform/pages.h"

namespace tessiver {

void* allocate_pages(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void free_pages(void* pages, std::size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

}  // namespace tessiver
