// Prints the output code page of the console it runs in, for
// wine_console_e2e.sh.
#include <windows.h>

#include <cstdio>

int main() {
  std::printf("output code page %u\n", GetConsoleOutputCP());
  return 0;
}
