// Pages of their own on Linux: anonymous private mappings.
#include <sys/mman.h>

#include "platform/pages.h"

namespace tessiver {

void* allocate_pages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void free_pages(void* pages, std::size_t bytes) { munmap(pages, bytes); }

}  // namespace tessiver
