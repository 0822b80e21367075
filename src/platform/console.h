// Process set-up that differs between platforms.
#pragma once

#include <string>
#include <vector>

namespace tessiver {

// The program's arguments as byte strings: unchanged where they are bytes,
// as UTF-8 where the system holds them in wide characters.
std::vector<std::string> command_line(int argc, char** argv);

// Prepares the process before any file is touched. On POSIX systems a write
// past the file-size limit then fails with an error instead of killing the
// process, so that the failure can be reported and cleaned up. On Windows a
// console on standard output is put in the UTF-8 code page for the run.
void init_console();

// Makes standard input or output carry bytes unchanged: a patch read from
// or written to it. Windows otherwise turns "\n" into "\r\n" and back.
enum class ByteStream { in, out };
void use_bytes(ByteStream stream);

// Whether the console window goes when the program ends: on Windows, a
// console that the program has to itself (started by a double click, not
// from a prompt) with standard input on it. Never on POSIX, where a
// terminal belongs to the shell that started the program.
bool console_closes_at_exit();

// Waits until a key is pressed on that console.
void wait_for_key();

}  // namespace tessiver
