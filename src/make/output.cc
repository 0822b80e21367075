// The maker's outputs: streams into new files of the file-system layer, and
// the patch files that create writes through them.
#include "make/output.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <system_error>

#include "make/signing.h"
#include "patchfile/signature.h"
#include "platform/bytes.h"

namespace tessiver {

namespace {

// Longer changed ranges are split, bounding the memory of one chunk.
constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{1} << 30;

// An output stream into a new file of the file-system layer, written in
// order from its start. The first failed write is kept in `status`.
class NewFileBuffer : public std::streambuf {
 public:
  explicit NewFileBuffer(File& file) : file_(file), buffer_(kBufferSize) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  const Status& status() const { return status_; }

 protected:
  int_type overflow(int_type c) override {
    if (!flush_buffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flush_buffer() ? 0 : -1; }

 private:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  bool flush_buffer() {
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    if (status_.ok() && size > 0) {
      status_ = file_.write_at(offset_, reinterpret_cast<const std::uint8_t*>(pbase()), size);
      offset_ += size;
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return status_.ok();
  }

  File& file_;
  std::vector<char> buffer_;
  std::uint64_t offset_ = 0;
  Status status_;
};

// Passes every byte on to `next`, hashing and counting it on the way.
class HashingBuffer : public std::streambuf {
 public:
  HashingBuffer(std::streambuf& next, Sha256& sha) : next_(next), sha_(sha) {}
  std::uint64_t size() const { return size_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    const std::streamsize put = next_.sputn(data, size);
    if (put > 0) {
      sha_.update(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(put));
      size_ += static_cast<std::uint64_t>(put);
    }
    return put;
  }
  int sync() override { return next_.pubsync(); }

 private:
  std::streambuf& next_;
  Sha256& sha_;
  std::uint64_t size_ = 0;
};

// A chunk's replacement goes from its source to the patch in pieces of this
// size, and a gap this short before the next chunk is read through rather
// than sought.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;
constexpr std::uint64_t kReadThrough = std::uint64_t{64} << 10;

// Reads the bytes of `run` from `in` (at `*at`) into the patch as one chunk
// with an empty first block, as write_chunk() writes it, never holding the
// whole replacement.
bool copy_chunk(std::ostream& out, std::istream& in, std::uint64_t* at, const ByteRange& run,
                std::vector<char>& piece) {
  char head[16] = {};
  store_le<std::uint64_t>(run.offset, head);
  store_le(static_cast<std::uint32_t>(run.length), head + 12);
  out.write(head, sizeof head);
  if (run.offset >= *at && run.offset - *at <= kReadThrough) {
    in.ignore(static_cast<std::streamsize>(run.offset - *at));
  } else {
    in.seekg(static_cast<std::streamoff>(run.offset));
  }
  if (piece.empty()) return false;  // no piece would ever get the bytes across
  for (std::uint64_t left = run.length; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    in.read(piece.data(), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in.gcount()) != n) return false;
    // n is at least 1 here (left > 0, piece not empty); cppcheck cannot see it.
    // cppcheck-suppress invalidFunctionArg
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  *at = run.end();
  return static_cast<bool>(in) && static_cast<bool>(out);
}

}  // namespace

Status open_output(const std::string& path, OutputMode mode, NewOutput* output) {
  Status status = system_file_system().find_path(path, &output->folder, &output->leaf);
  if (status.ok()) status = output->folder->create_temp(&output->file);
  if (!status.ok() || mode == OutputMode::owner_only) return status;  // new files start as 0600
  std::unique_ptr<File> existing;
  if (mode == OutputMode::like_existing && output->folder->open(output->leaf, &existing).ok()) {
    return output->file->copy_metadata_from(*existing, false);
  }
  return output->file->use_default_permissions();
}

bool same_file(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path first = path_from_bytes(a), second = path_from_bytes(b);
  if (fs::exists(first, ec) && fs::exists(second, ec)) return fs::equivalent(first, second, ec);
  return fs::weakly_canonical(fs::absolute(first, ec), ec) ==
         fs::weakly_canonical(fs::absolute(second, ec), ec);
}

Status identify_input(const std::string& path, FileIdentity* identity) {
  std::unique_ptr<Folder> folder;
  std::string leaf;
  Status status = system_file_system().find_path(path, &folder, &leaf);
  if (status.ok()) status = folder->identity_of(leaf, identity);
  if (!status.ok()) return Status::failed(path + ": " + status.message());
  return {};
}

namespace {

// Whether the file at `path` is still the one `identity` describes.
bool still_input(const std::string& path, const FileIdentity& identity) {
  std::unique_ptr<Folder> folder;
  std::string leaf;
  return system_file_system().find_path(path, &folder, &leaf).ok() &&
         still_checked(*folder, leaf, identity).ok();
}

}  // namespace

Status install_output(NewOutput& output) {
  Status status = output.file->sync();
  if (status.ok()) status = output.folder->install(*output.file, output.leaf);
  if (status.ok()) status = output.folder->sync();
  return status;
}

std::vector<ByteRange> split_long_runs(const std::vector<ByteRange>& runs) {
  std::vector<ByteRange> split;
  for (ByteRange run : runs) {
    while (run.length > kMaxChunkBytes) {
      split.push_back({run.offset, kMaxChunkBytes});
      run.offset += kMaxChunkBytes;
      run.length -= kMaxChunkBytes;
    }
    split.push_back(run);
  }
  return split;
}

namespace {

// Writes the patch that `body` puts on a stream into a new file beside
// `out_path` (or onto `standard_output` for "-"), signed after its last byte
// with `signing_key` when given; its size and SHA-256 go to `written`.
Status write_patch(const std::string& out_path, const std::string* signing_key, std::ostream& standard_output,
                   WrittenPatch* written, const std::function<bool(std::ostream&)>& body,
                   const std::function<bool(std::ostream&)>& after_trailer = {}) {
  const bool to_standard_output = out_path == "-";
  NewOutput output;
  std::unique_ptr<NewFileBuffer> file_buffer;
  if (!to_standard_output) {
    const Status status = open_output(out_path, OutputMode::like_existing, &output);
    if (!status.ok()) return Status::error(status.code(), out_path + ": " + status.message());
    file_buffer = std::make_unique<NewFileBuffer>(*output.file);
  }
  std::streambuf& buffer = to_standard_output ? *standard_output.rdbuf() : *file_buffer;
  // Everything passes `whole`, which hashes the file; what the signature
  // signs also passes `hashing` first.
  Sha256 whole_sha, sha;
  HashingBuffer whole(buffer, whole_sha);
  HashingBuffer hashing(whole, sha);
  std::ostream out(signing_key ? static_cast<std::streambuf*>(&hashing) : &whole);
  bool ok = body(out);
  if (ok && signing_key) {
    Sha256Digest digest{};
    if (!sha.finish(&digest).ok())
      return Status::failed(out_path + ": not signed: the patch could not be hashed");
    std::string trailer;
    if (const Status signing = signed_trailer(digest, *signing_key, &trailer); !signing.ok()) {
      return Status::failed(out_path + ": not signed: " + signing.message());
    }
    ok = static_cast<bool>(
        std::ostream(&whole).write(trailer.data(), static_cast<std::streamsize>(trailer.size())));
  }
  if (ok && after_trailer) {
    std::ostream rest(&whole);
    ok = after_trailer(rest) && static_cast<bool>(rest.flush());
  }
  if (ok) ok = static_cast<bool>(out.flush());
  if (ok) ok = whole_sha.finish(&written->sha256).ok();
  written->size = whole.size();
  if (to_standard_output) return ok ? Status() : Status::failed("-: standard output could not be written");
  Status status = file_buffer->status();
  if (ok && status.ok() && !written->unnamed) status = install_output(output);
  if (!ok || !status.ok()) {
    return Status::failed(out_path + ": " + (status.ok() ? "could not be written" : status.message()));
  }
  if (written->keep_file) written->file = std::move(output.file);
  return {};
}

}  // namespace

Status write_changes(const std::string& out_path, const PatchHeader& header_in,
                     const std::vector<FileChange>& changes, bool from_new, const std::string& key,
                     const std::string* signing_key, std::ostream& standard_output, WrittenPatch* written) {
  PatchHeader header = header_in;
  header.entry_count = static_cast<std::uint32_t>(changes.size());
  Status changed;
  const Status status = write_patch(out_path, signing_key, standard_output, written, [&](std::ostream& out) {
    bool ok = write_patch_header(out, header, key);
    std::vector<char> piece;
    for (const FileChange& change : changes) {
      if (!ok) break;
      const std::vector<ByteRange> runs = split_long_runs(change.runs);
      const std::string& source = from_new ? change.pair->new_path : change.pair->old_path;
      const std::string& expected = from_new ? change.old_sha1 : change.new_sha1;
      std::ifstream in(path_from_bytes(source), std::ios::binary);
      ok = in.is_open() && write_entry_head(out, change.pair->name, expected, runs.size());
      std::uint64_t at = 0;
      for (const ByteRange& run : runs) {
        if (!ok) break;
        if (piece.empty()) piece.resize(kCopyPiece);
        ok = copy_chunk(out, in, &at, run, piece);
      }
      // The chunks and the digest are of the files as compared only when
      // neither changed from before the comparison until now.
      if (ok && (!still_input(change.pair->old_path, change.old_identity) ||
                 !still_input(change.pair->new_path, change.new_identity))) {
        changed =
            Status::failed(change.pair->name + ": changed while it was being read; nothing was written");
        ok = false;
      }
    }
    return ok;
  });
  return changed.ok() ? status : changed;
}

Status write_operations(const std::string& out_path, const PatchHeader& header_in,
                        const std::vector<OperationToWrite>& operations, std::uint32_t delta_format,
                        const std::string& key, const std::string* signing_key, std::ostream& standard_output,
                        WrittenPatch* written, PayloadStore* payloads) {
  PatchHeader header = header_in;
  header.entry_count = 1;
  if (delta_format < kForwardFormatVersion) {
    return write_patch(out_path, signing_key, standard_output, written, [&](std::ostream& out) {
      return write_patch_header(out, header, key) && write_file_entry(out, guard_entry()) &&
             write_delta_section(out, operations);
    });
  }
  // Format 3: the signature, when there is one, right after the head.
  const auto trailer_length = static_cast<std::uint32_t>(signing_key ? kTrailerBytes : 0);
  return write_patch(
      out_path, signing_key, standard_output, written,
      [&](std::ostream& out) {
        return write_patch_header(out, header, key) && write_file_entry(out, guard_entry()) &&
               write_delta_head(out, operations, trailer_length);
      },
      [&](std::ostream& out) {
        return write_delta_payloads(out, operations, [&](std::ostream& to, const OperationToWrite& op) {
          return payloads != nullptr && payloads->copy({op.payload_at, op.payload_size, {}}, to).ok();
        });
      });
}

std::uint64_t entries_size(const PatchHeader& header, const std::vector<FileChange>& changes) {
  std::uint64_t size =
      std::uint64_t{4} * 4 + header.update_url.size() + header.version.size() + header.whats_new.size();
  for (const FileChange& change : changes) {
    size += kMinEntryBytes + change.pair->name.size() + change.old_sha1.size();
    for (const ByteRange& run : split_long_runs(change.runs)) size += kMinChunkBytes + run.length;
  }
  return size;
}

}  // namespace tessiver
