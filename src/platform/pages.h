// Memory in pages of its own (pages_posix.cc, pages_win32.cc), for large
// arrays that come and go: given back to the system when freed, where the
// heap would keep them and grow the process's peak.
#pragma once

#include <cstddef>

namespace tessiver {

// Zeroed pages for `bytes`, or nullptr when the system has none to give.
void* allocate_pages(std::size_t bytes);

// Gives back what allocate_pages(bytes) returned.
void free_pages(void* pages, std::size_t bytes);

}  // namespace tessiver
