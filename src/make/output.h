// The maker's outputs: new files that take their names only once written
// and flushed, and the patch files that create writes. Internal to the make
// room.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "make/diff.h"
#include "make/inputs.h"
#include "make/payloads.h"
#include "patchfile/delta_section.h"
#include "patchfile/patch_file.h"
#include "platform/file_system.h"

namespace tessiver {

// A new file beside `path` that takes its name once it is written and
// flushed: a failure leaves no file and what `path` held as it was.
struct NewOutput {
  std::unique_ptr<Folder> folder;
  std::string leaf;
  std::unique_ptr<File> file;
};

enum class OutputMode {
  like_existing,  // the permission bits and owner of the file there, or a new file's
  new_file,       // the permission bits a new file of this user gets
  owner_only,     // readable and writable by its owner alone
};

Status open_output(const std::string& path, OutputMode mode, NewOutput* output);

// Flushes the new file, gives it its name and flushes its folder.
Status install_output(NewOutput& output);

// One pair of files that differ, with the runs that differ, and the two
// files as they were before they were compared.
struct FileChange {
  const FilePair* pair = nullptr;
  std::vector<ByteRange> runs;
  std::string old_sha1;
  std::string new_sha1;
  FileIdentity old_identity;
  FileIdentity new_identity;
};

// Whether two paths name one file: the same file where both exist (links
// and second names included), the same place where either does not.
bool same_file(const std::string& a, const std::string& b);

// What tells the file at `path` from another and whether it changed
// (Folder::identity_of). The message of a failure begins with `path`.
Status identify_input(const std::string& path, FileIdentity* identity);

// `runs` with every run longer than the longest chunk split, bounding the
// memory of one chunk.
std::vector<ByteRange> split_long_runs(const std::vector<ByteRange>& runs);

// What write_changes wrote: the whole file's length and SHA-256, the
// signature trailer included.
struct WrittenPatch {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  // Asked for before writing: the written file is kept open in `file`, for a
  // self-applying program to copy; with `unnamed`, it is never given its
  // name and goes when `file` does.
  bool keep_file = false;
  bool unnamed = false;
  std::unique_ptr<File> file;
};

// Writes a patch whose chunks carry the bytes of each change's `from_new`
// side (NEW for the forward patch, OLD for the reverse one) into a new file
// beside `out_path`, flushed and then given that name: a failure leaves no
// file and an existing output as it was. A file of a change that is no
// longer as its identity describes (it was replaced or written since it was
// compared) fails the whole patch: "NAME: changed while it was being read".
// With `signing_key`, a PEM private
// key, the patch ends with its signature trailer. An `out_path` of "-" is
// `standard_output`. What was written goes to `written`. The message of a
// failure begins with `out_path`.
Status write_changes(const std::string& out_path, const PatchHeader& header,
                     const std::vector<FileChange>& changes, bool from_new, const std::string& key,
                     const std::string* signing_key, std::ostream& standard_output, WrittenPatch* written);

// Writes a delta patch, the header, the guard entry and the delta section of
// `operations`, as write_changes writes file entries: in format 3 (whose
// operations with content are framed, the signature after the head, the
// payloads copied from `payloads`) when `delta_format` is 3, else in the
// seekable layout.
Status write_operations(const std::string& out_path, const PatchHeader& header,
                        const std::vector<OperationToWrite>& operations, std::uint32_t delta_format,
                        const std::string& key, const std::string* signing_key, std::ostream& standard_output,
                        WrittenPatch* written, PayloadStore* payloads = nullptr);
// The same in the seekable layout.
inline Status write_operations(const std::string& out_path, const PatchHeader& header,
                               const std::vector<OperationToWrite>& operations, const std::string& key,
                               const std::string* signing_key, std::ostream& standard_output,
                               WrittenPatch* written) {
  return write_operations(out_path, header, operations, 2, key, signing_key, standard_output, written);
}

// Bytes the patch of file entries for `changes` takes, unsigned.
std::uint64_t entries_size(const PatchHeader& header, const std::vector<FileChange>& changes);

}  // namespace tessiver
