// The engine's FileSystem over a table the host brings (tsv_file_system in
// include/tessiver.h): each call becomes one call of the table, its
// TSV_FS_* code a Status.
#pragma once

#include <memory>

#include "platform/file_system.h"
#include "tessiver.h"

namespace tessiver {

// Whether the library can use `table`: a version it knows, and every
// function that is not optional given.
bool usable_table(const tsv_file_system& table);

// A FileSystem whose every folder and file is a handle of `table`, which
// must outlive it and what it opens.
std::unique_ptr<FileSystem> make_host_file_system(const tsv_file_system& table);

}  // namespace tessiver
