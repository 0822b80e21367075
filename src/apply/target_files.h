// File-system work on targets that differs between platforms: which names are
// safe, the backup and the write-back. Each goes through a temporary name
// beside its destination that is renamed over it (a file flushed to disk
// first, where bytes are written), so that the destination is only ever the
// old or the new file.
#pragma once

#include <string>
#include <string_view>

#include "patchfile/patch_file.h"

namespace tessiver {

// Why `name` may not be used as a target name (empty, absolute, holding a
// ".." component or a zero byte), or an empty text when it may.
std::string unsafe_target_reason(std::string_view name);

// Keeps the file `target` as it is now under the name `backup`, replacing
// whatever `backup` is (a symbolic link included, which is not followed).
// Where the platform allows, `backup` becomes a second name of the same file,
// which replace_file_contents() then leaves alone; elsewhere it is a copy.
// Returns the reason it failed, or an empty text; on failure `backup` is as
// it was.
std::string back_up_file(const std::string& target, const std::string& backup);

// The copy that back_up_file() falls back to: through a temporary file that is
// flushed and renamed over `backup`, so that no half copy is ever left.
std::string copy_to_backup(const std::string& target, const std::string& backup);

// After a failed replace_file_contents(): where `backup` is still a second
// name of `target`, makes it a copy of its own, or removes it when that fails
// (the target itself still holds the same bytes).
void detach_backup(const std::string& target, const std::string& backup);

// Replaces the content of the existing file `target` with `content`, keeping
// its permission bits and, where allowed, its owner and group. A symbolic link
// is followed, so the file it points to is replaced. Returns the reason it
// failed, or an empty text; on failure `target` is as it was.
std::string replace_file_contents(const std::string& target, const Bytes& content);

}  // namespace tessiver
