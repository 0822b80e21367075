// bundle, and create's --self-applying: the tessiver program with a patch
// appended, one file that a user runs.
#include "make/bundle.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "make/commands.h"
#include "patchfile/bundle.h"
#include "platform/bytes.h"
#include "platform/program_file.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace fs = std::filesystem;

namespace {

// Builds one executable by laying three runs of bytes end to end: a plain program, a patch, and a
// trailer with the patch's offset, size and SHA-256. bundle_patch() opens and checks a patch file
// and hands its stream to write_bundle(), which create also calls with the patch it has just
// written. write_bundle() settles and checks the program before it opens an output, then carries
// one offset and one running hash through the three writes. The output is installed only once its
// bytes and permission bits are in place.
std::string bytes_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

const char* system_name(const BundleOptions& options) { return options.windows ? "Windows" : "Linux"; }

// The program to append: the one given, or the tessiver program in this
// maker's own folder.
Status program_path(const BundleOptions& options, std::string* path) {
  if (!options.program_path.empty()) {
    *path = options.program_path;
    return {};
  }
  std::error_code ec;
  // canonical() resolves symbolic links, so the folder searched is the one holding the real file,
  // not that of a link to it.
  const fs::path self = fs::canonical(path_from_bytes(program_file_path()), ec);
  if (ec) return Status::failed("this program's folder cannot be found: give the program with --program");
  *path = bytes_of(self.parent_path() / (options.windows ? "tessiver.exe" : "tessiver"));
  return {};
}

// Copies the `size` bytes of `in` from its start to `file` at `*at`, hashing
// them into `whole` and, when it is given, `sha`.
Status copy_into(std::istream& in, std::uint64_t size, File& file, std::uint64_t* at, Sha256& whole,
                 Sha256* sha) {
  // The stream may come here at its end or with a fail bit set by earlier reads; seekg() does
  // nothing on a failed stream, so the state is cleared first.
  in.clear();
  in.seekg(0, std::ios::beg);
  Bytes piece(std::size_t{1} << 20);
  for (std::uint64_t left = size; left > 0;) {
    // A size of 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB; a size of 0 copies nothing and
    // succeeds.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(n));
    // A short read means the source ended before `size` bytes. The message names no file, because
    // the caller knows which one it was and puts the name in front.
    if (static_cast<std::size_t>(in.gcount()) != n) return Status::failed("could not be read");
    whole.update(piece.data(), n);
    if (sha != nullptr) sha->update(piece.data(), n);
    if (Status wrote = file.write_at(*at, piece.data(), n); !wrote.ok()) return wrote;
    *at += n;
    left -= n;
  }
  return {};
}

}  // namespace

std::string bundle_output_path(const BundleOptions& options) {
  // An empty path must stay empty: create takes it to mean that no bundle was asked for.
  if (!options.windows || options.out_path.empty()) return options.out_path;
  // The minimum keeps the start from wrapping below zero for names under four bytes. "Setup.EXE"
  // has the tail ".EXE", lowered to ".exe", and keeps its name; "ab" becomes "ab.exe".
  std::string tail =
      options.out_path.substr(options.out_path.size() - std::min<std::size_t>(4, options.out_path.size()));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return tail == ".exe" ? options.out_path : options.out_path + ".exe";
}

Status write_bundle(const BundleOptions& options, std::istream& patch, std::uint64_t size,
                    WrittenPatch* written) {
  std::string program;
  if (Status found = program_path(options, &program); !found.ok()) return found;
  std::ifstream in(path_from_bytes(program), std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff program_size = in.tellg();
  // tellg() gives -1 on a failed stream, which must be caught before the size is cast to an
  // unsigned type.
  if (!in.is_open() || program_size < 0) {
    return Status::failed(program + ": cannot be opened" +
                          (options.program_path.empty() ? "; give the tessiver program with --program" : ""));
  }
  ProgramImage image;
  if (Status read = read_program_image(in, static_cast<std::uint64_t>(program_size), &image); !read.ok()) {
    return Status::failed(program + ": " + read.message());
  }
  const ProgramKind wanted = options.windows ? ProgramKind::pe : ProgramKind::elf;
  if (image.kind != wanted) {
    return Status::failed(program + ": not a program for " + system_name(options) +
                          (options.windows ? " (a PE file)" : " (an ELF file)"));
  }
  // Of a 5000-byte file only an image end of 5000 passes: 5200 means that bytes are missing, 4800
  // that 200 bytes follow the image.
  if (image.end > static_cast<std::uint64_t>(program_size))
    return Status::failed(program + ": the program is cut short");
  if (image.end < static_cast<std::uint64_t>(program_size)) {
    return Status::failed(
        program + ": holds more than the program (a self-applying one?); give the tessiver program itself");
  }

  const std::string out_path = bundle_output_path(options);
  // The new file would take the program's name, and the plain program be lost.
  if (same_file(out_path, program)) return Status::failed(out_path + " is the same file as " + program);
  NewOutput output;
  // From here each step runs only while `status` is ok, and failures meet at one return that puts
  // the output path in front.
  Status status = open_output(out_path, OutputMode::new_file, &output);
  std::uint64_t at = 0;
  BundleTrailer trailer;
  Sha256 whole;
  if (status.ok()) {
    status = copy_into(in, static_cast<std::uint64_t>(program_size), *output.file, &at, whole, nullptr);
    if (!status.ok()) status = Status::failed(program + ": " + status.message());
  }
  // `at` now stands just past the program. With a program of 5000 bytes and a patch of 300, the
  // offset is 5000 and the trailer goes to 5300.
  trailer.offset = at;
  trailer.size = size;
  if (status.ok()) {
    Sha256 sha;
    // `sha` sees the patch alone and ends up in the trailer, while `whole` goes on over the entire
    // file.
    status = copy_into(patch, size, *output.file, &at, whole, &sha);
    if (status.ok() && !sha.finish(&trailer.sha256).ok())
      status = Status::failed("the patch could not be hashed");
    if (!status.ok()) status = Status::failed("the patch: " + status.message());
  }
  if (status.ok()) {
    const std::string bytes = encode_bundle_trailer(trailer);
    // The trailer is hashed too, so that the reported SHA-256 is that of the complete file.
    whole.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    status = output.file->write_at(at, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    at += bytes.size();
  }
  // Run by its owner, read and run by everyone, as a program is.
  if (status.ok()) status = output.file->set_permissions(0755);
  // Installed after the permissions are set, so that the final name does not appear on a file that
  // cannot yet be run.
  if (status.ok()) status = install_output(output);
  if (!status.ok()) return Status::error(status.code(), out_path + ": " + status.message());
  written->size = at;
  if (!whole.finish(&written->sha256).ok()) return Status::failed(out_path + ": could not be hashed");
  return {};
}

int bundle_patch(const BundleOptions& options, const std::string& patch_path, const std::string& key,
                 std::ostream& out, std::ostream& err) {
  // Asked before the patch is opened: the bundle takes the output's name, so a clash would replace
  // the very patch it is made from.
  if (same_file(bundle_output_path(options), patch_path)) {
    return report_error(
        false, kExitUsage,
        bundle_output_path(options) + " is the same file as " + patch_path + "; nothing was written", out,
        err);
  }
  std::optional<OpenPatch> patch;
  Status status = open_checked(patch_path, key, &patch);
  WrittenPatch written;
  if (status.ok()) status = write_bundle(options, *patch->stream.in, patch->stream.size, &written);
  if (!status.ok()) return report_error(false, 1, status.message(), out, err);
  out << "Wrote " << shown_text(bundle_output_path(options), out) << ": a self-applying program for "
      << system_name(options) << " with " << shown_text(patch_path, out) << "." << std::endl;
  return 0;
}

}  // namespace tessiver
