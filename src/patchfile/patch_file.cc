#include "patchfile/patch_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <system_error>

#include "build_key.h"
#include "patchfile/delta_section.h"

namespace tessiver {

namespace {

// A field's name for the error message, put into words only when a read
// fails: an entry of many chunks would otherwise build names for every one.
struct Field {
  Field(std::string_view name) : name(name) {}  // NOLINT: any name is a field
  Field(const char* name) : name(name) {}       // NOLINT
  Field(std::string_view name, std::size_t chunk, bool length) : name(name), chunk(chunk), length(length) {}
  std::string text() const {
    std::string words =
        chunk == 0 ? std::string(name) : "chunk " + std::to_string(chunk) + " " + std::string(name);
    return length ? words + " length" : words;
  }
  Field length_field() const { return Field(name, chunk, true); }

  std::string_view name;
  std::size_t chunk = 0;  // counted from 1; 0 outside the chunks
  bool length = false;    // the length of the block `name`
};

void fail(PatchStream& stream, const Field& field, std::string_view reason) {
  if (stream.failed()) return;
  stream.status = Status::error(StatusCode::damaged, field.text() + ": " + std::string(reason));
}

// Consumes exactly `n` bytes into `dst` after checking that they are there.
bool take(PatchStream& stream, void* dst, std::uint64_t n, const Field& field) {
  if (stream.failed()) return false;
  if (n > stream.remaining()) {
    fail(stream, field, "cut short by the end of the file");
    return false;
  }
  stream.in->read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
  if (static_cast<std::uint64_t>(stream.in->gcount()) != n) {
    fail(stream, field,
         stream.open_ended && !stream.in->bad() ? "cut short by the end of the file"
                                                : "the file could not be read");
    return false;
  }
  stream.position += n;
  return true;
}

// Checks that a block of `length` bytes fits in what remains.
bool block_fits(PatchStream& stream, std::uint64_t length, const Field& field) {
  if (stream.failed()) return false;
  if (length > stream.remaining()) {
    fail(stream, field,
         std::to_string(length) + " bytes declared, but only " + std::to_string(stream.remaining()) +
             " remain");
    return false;
  }
  return true;
}

// Checks that `count` items of at least `min_bytes` each can fit in what remains.
bool count_fits(PatchStream& stream, std::uint64_t count, std::uint64_t min_bytes, std::string_view what,
                std::string_view field) {
  if (stream.failed()) return false;
  if (count > stream.remaining() / min_bytes) {
    fail(stream, field,
         std::to_string(count) + " " + std::string(what) + " declared, but only " +
             std::to_string(stream.remaining()) + " bytes remain");
    return false;
  }
  return true;
}

// Skips shorter than this past what the stream holds in memory are read
// through rather than sought: a seek drops the stream's buffer.
constexpr std::uint64_t kReadThroughBytes = std::uint64_t{64} << 10;

void skip(PatchStream& stream, std::uint64_t n, const Field& field) {
  if (!block_fits(stream, n, field)) return;
  const std::streamsize held = stream.in->rdbuf()->in_avail();
  if (n <= static_cast<std::uint64_t>(std::max<std::streamsize>(held, 0)) + kReadThroughBytes) {
    stream.in->ignore(static_cast<std::streamsize>(n));
    if (static_cast<std::uint64_t>(stream.in->gcount()) != n) stream.in->setstate(std::ios::failbit);
  } else {
    stream.in->seekg(static_cast<std::streamoff>(n), std::ios::cur);
  }
  if (!*stream.in) {
    fail(stream, field, "the file could not be read");
    return;
  }
  stream.position += n;
}

// A length-prefixed block read straight into a byte string.
template <typename Integer>
Integer read_le(PatchStream& stream, const Field& field) {
  std::uint8_t b[sizeof(Integer)];
  return take(stream, b, sizeof b, field) ? load_le<Integer>(b) : 0;
}

// A block of `length` bytes into `block`; from an open-ended input, whose
// size is only a bound, in pieces, so that what is allocated never runs far
// ahead of the bytes that came.
template <typename Block>
void read_into(PatchStream& stream, std::uint32_t length, const Field& field, Block* block) {
  if (!block_fits(stream, length, field)) return;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t done = 0; done < length;) {
    const std::size_t size = stream.open_ended ? std::min<std::size_t>(length - done, kPiece) : length;
    block->resize(done + size);
    if (!take(stream, block->data() + done, size, field)) {
      block->clear();
      return;
    }
    done += size;
  }
}

Bytes read_bytes(PatchStream& stream, std::uint32_t length, const Field& field) {
  Bytes block;
  read_into(stream, length, field, &block);
  return block;
}

std::string read_text(PatchStream& stream, const Field& field) {
  const auto length = read_le<std::uint32_t>(stream, field.length_field());
  std::string text;
  read_into(stream, length, field, &text);
  return text;
}

Bytes read_length_prefixed(PatchStream& stream, const Field& field) {
  return read_bytes(stream, read_le<std::uint32_t>(stream, field.length_field()), field);
}

// The one walk of a file entry's fields, in file order: into `entry` when it
// is given, or past them, allocating nothing, when it is not. Failures are
// left in `stream.status`.
void walk_entry(PatchStream& stream, FileEntry* entry, EntryOutline* outline = nullptr) {
  const auto text = [&](const Field& field, std::string* into) {
    if (into != nullptr) {
      *into = read_text(stream, field);
    } else {
      skip(stream, read_le<std::uint32_t>(stream, field.length_field()), field);
    }
  };
  // Skipped blocks give their length, for an outline.
  const auto block = [&](const Field& field, Bytes* into) -> std::uint64_t {
    if (into != nullptr) {
      *into = read_length_prefixed(stream, field);
      return into->size();
    }
    const auto length = read_le<std::uint32_t>(stream, field.length_field());
    skip(stream, length, field);
    return length;
  };
  text("target name", entry ? &entry->target_name : outline ? &outline->target_name : nullptr);
  text("expected fingerprint", entry ? &entry->expected_sha1 : outline ? &outline->expected_sha1 : nullptr);
  const auto count = read_le<std::uint32_t>(stream, "chunk count");
  if (!count_fits(stream, count, kMinChunkBytes, "chunks", "chunk count")) return;
  if (entry != nullptr) entry->chunks.reserve(count);
  if (outline != nullptr) outline->chunks.reserve(count);
  for (std::uint32_t j = 0; j < count && !stream.failed(); ++j) {
    Chunk chunk;
    const std::size_t number = std::size_t{j} + 1;
    if (entry != nullptr || outline != nullptr) {
      chunk.offset = read_le<std::uint64_t>(stream, Field("offset", number, false));
    } else {
      skip(stream, 8, Field("offset", number, false));
    }
    block(Field("first block", number, false), entry ? &chunk.first_block : nullptr);
    const std::uint64_t length =
        block(Field("replacement", number, false), entry ? &chunk.replacement : nullptr);
    if (outline != nullptr) outline->chunks.push_back({chunk.offset, length});
    if (entry != nullptr) entry->chunks.push_back(std::move(chunk));
  }
}

// Patches up to this size are copied into memory when no file can be made
// beside them.
constexpr std::uint64_t kLargestCopyInMemory = std::uint64_t{64} << 20;

// Reads a File of the file-system layer from its start, with seeking; the
// stream owns the file.
class FileReadBuffer : public std::streambuf {
 public:
  explicit FileReadBuffer(std::unique_ptr<File> file) : file_(std::move(file)), buffer_(kBufferSize) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::size_t got = 0;
    if (!file_->read_at(next_, reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size(), &got).ok() ||
        got == 0) {
      return traits_type::eof();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    next_ += got;
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type here = static_cast<off_type>(next_) - (egptr() - gptr());
    if (dir == std::ios_base::cur) return seekpos(here + offset, std::ios_base::in);
    if (dir == std::ios_base::beg) return seekpos(offset, std::ios_base::in);
    return pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    if (position < 0) return pos_type(off_type(-1));
    next_ = static_cast<std::uint64_t>(position);
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return position;
  }

 private:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
  std::unique_ptr<File> file_;
  std::vector<char> buffer_;
  std::uint64_t next_ = 0;  // file position of the byte after the buffer
};

// A file stream that reads in large pieces, so that walking many small
// fields costs few system calls.
struct ReadBufferHolder {
  std::vector<char> read_buffer = std::vector<char>(std::size_t{1} << 20);
};
class PathReadStream : private ReadBufferHolder, public std::ifstream {
 public:
  explicit PathReadStream(const std::filesystem::path& path) {
    rdbuf()->pubsetbuf(read_buffer.data(), static_cast<std::streamsize>(read_buffer.size()));
    open(path, std::ios::binary);
  }
};

class FileReadStream : public std::istream {
 public:
  explicit FileReadStream(std::unique_ptr<File> file) : std::istream(nullptr), buffer_(std::move(file)) {
    rdbuf(&buffer_);
  }

 private:
  FileReadBuffer buffer_;
};

}  // namespace

std::string_view obfuscation_key() {
  return std::string_view(TESSIVER_OBFUSCATION_KEY_BYTES, TESSIVER_OBFUSCATION_KEY_LENGTH);
}

void xor_obfuscate(std::string& bytes, std::string_view key) {
  const std::size_t k = key.size();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % k]);
}

PatchStream make_patch_stream(std::unique_ptr<std::istream> in, std::uint64_t size) {
  PatchStream stream;
  stream.in = std::move(in);
  stream.size = size;
  return stream;
}

std::uint32_t read_u32(PatchStream& stream, std::string_view field) {
  return read_le<std::uint32_t>(stream, field);
}

std::uint64_t read_u64(PatchStream& stream, std::string_view field) {
  return read_le<std::uint64_t>(stream, field);
}

std::unique_ptr<std::istream> file_input(std::unique_ptr<File> file) {
  return std::make_unique<FileReadStream>(std::move(file));
}

Bytes read_block(PatchStream& stream, std::uint32_t length, std::string_view field) {
  return read_bytes(stream, length, field);
}

PatchHeader read_patch_header(PatchStream& stream, std::string_view key) {
  PatchHeader header;
  header.update_url = read_text(stream, "update URL");
  header.version = read_text(stream, "version");
  header.whats_new = read_text(stream, "release notes");
  header.entry_count = read_u32(stream, "entry count");
  if (stream.failed()) return PatchHeader{};
  xor_obfuscate(header.update_url, key);
  xor_obfuscate(header.whats_new, key);
  return header;
}

std::optional<OpenPatch> open_patch(const std::string& path, std::string_view key) {
  const std::filesystem::path file_path = path_from_bytes(path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_path, ec)) return std::nullopt;
  auto file = std::make_unique<PathReadStream>(file_path);
  if (!file->is_open()) return std::nullopt;
  file->seekg(0, std::ios::end);
  const std::streamoff size = file->tellg();
  file->seekg(0, std::ios::beg);
  if (size < 0 || !*file) return std::nullopt;

  return open_patch_stream(std::move(file), static_cast<std::uint64_t>(size), key);
}

std::optional<OpenPatch> open_patch_copy(const std::string& path, std::string_view key, FileSystem& fs,
                                         Status* status) {
  std::unique_ptr<Folder> folder;
  std::string leaf;
  std::unique_ptr<File> original, copy;
  *status = fs.find_path(path, &folder, &leaf);
  if (status->ok()) *status = folder->open(leaf, &original);
  if (!status->ok()) return std::nullopt;
  // A copy beside the patch can be a clone; one in memory is for a patch in
  // a folder where no file can be made.
  std::string in_memory;
  const bool beside = folder->create_temp(&copy).ok();
  const StreamResult copied = original->stream(
      [&](const std::uint8_t* data, std::size_t size) {
        if (!beside && in_memory.size() <= kLargestCopyInMemory) {
          in_memory.append(reinterpret_cast<const char*>(data), size);
        }
      },
      beside ? copy.get() : nullptr);
  *status = !copied.read.ok() ? copied.read : copied.copy;
  if (status->ok() && !beside && copied.size > kLargestCopyInMemory) {
    *status = Status::error(StatusCode::failed, "no private copy of it could be made beside it");
  }
  if (!status->ok()) return std::nullopt;
  std::unique_ptr<std::istream> in;
  if (beside) {
    in = std::make_unique<FileReadStream>(std::move(copy));
  } else {
    in = std::make_unique<std::istringstream>(std::move(in_memory));
  }
  return open_patch_stream(std::move(in), copied.size, key);
}

std::optional<OpenPatch> open_patch_copy_of(std::istream& in, std::string_view key, FileSystem& fs,
                                            Status* status) {
  std::string in_memory;
  std::unique_ptr<File> copy;
  std::uint64_t size = 0;
  std::vector<char> piece(std::size_t{1} << 20);
  *status = {};
  while (status->ok() && in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (!copy && in_memory.size() + got > kLargestCopyInMemory) {
      std::unique_ptr<Folder> temp;
      std::error_code ec;
      const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
      const std::u8string name = folder.u8string();
      *status = ec ? Status::failed("no temporary folder: " + ec.message())
                   : fs.open_root(std::string(name.begin(), name.end()), &temp);
      if (status->ok()) *status = temp->create_temp(&copy);
      if (status->ok()) {
        *status =
            copy->write_at(0, reinterpret_cast<const std::uint8_t*>(in_memory.data()), in_memory.size());
      }
      std::string().swap(in_memory);
    }
    if (status->ok() && copy) {
      *status = copy->write_at(size, reinterpret_cast<const std::uint8_t*>(piece.data()), got);
    } else if (status->ok()) {
      in_memory.append(piece.data(), got);
    }
    size += got;
  }
  if (status->ok() && in.bad()) *status = Status::failed("it could not be read");
  if (!status->ok()) return std::nullopt;
  std::unique_ptr<std::istream> stream;
  if (copy) {
    stream = std::make_unique<FileReadStream>(std::move(copy));
  } else {
    stream = std::make_unique<std::istringstream>(std::move(in_memory));
  }
  return open_patch_stream(std::move(stream), size, key);
}

namespace {

// An input read as it arrives that keeps the bytes of a patch's head, so
// that the head can be read with seeks, and lets go of every later byte once
// reading has passed it: bytes [0, keep_end) stay, the rest is a window of
// at most one piece that moves forward only. Until keep_only() is called it
// keeps what it reads, up to `bound` bytes, and then reads as if the input
// had ended.
class HeadKeepingBuffer : public std::streambuf {
 public:
  HeadKeepingBuffer(std::istream& source, std::uint64_t bound) : source_(source), keep_end_(bound) {}

  // Keeps bytes [0, end) from now on; those read past it wait in the window.
  void keep_only(std::uint64_t end) {
    if (head_.size() > end) {
      window_.assign(head_.begin() + static_cast<std::ptrdiff_t>(end), head_.end());
      window_base_ = end;
      head_.resize(static_cast<std::size_t>(end));
    } else {
      window_.clear();
      window_base_ = head_.size();
    }
    keep_end_ = end;
    probing_ = false;
    show(0);
  }

  bool bad() const { return bad_; }

 protected:
  int_type underflow() override {
    const std::uint64_t position = here();
    if (show(position)) return traits_type::to_int_type(*gptr());
    // Forward past what was read: read on, keeping the head, letting go of the rest.
    while (read_end() <= position || !show(position)) {
      if (!read_more()) return traits_type::eof();
    }
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (dir == std::ios_base::cur) return seekpos(static_cast<off_type>(here()) + offset, which);
    if (dir == std::ios_base::beg) return seekpos(offset, which);
    return pos_type(off_type(-1));
  }

  pos_type seekpos(pos_type target, std::ios_base::openmode) override {
    const auto position = static_cast<off_type>(target);
    if (position < 0) return pos_type(off_type(-1));
    const auto at = static_cast<std::uint64_t>(position);
    // Bytes let go of cannot be read again.
    if (at >= head_.size() && at < window_base_) return pos_type(off_type(-1));
    if (!show(at)) {
      setg(nullptr, nullptr, nullptr);
      pending_ = at;
    }
    return target;
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  std::uint64_t read_end() const { return window_.empty() ? head_.size() : window_base_ + window_.size(); }

  // The position of the next byte to hand out.
  std::uint64_t here() const {
    if (eback() == nullptr) return pending_;
    const std::uint64_t base = eback() == reinterpret_cast<const char*>(head_.data()) ? 0 : window_base_;
    return base + static_cast<std::uint64_t>(gptr() - eback());
  }

  // Makes byte `position` the next to hand out, if it is held.
  bool show(std::uint64_t position) {
    char* head = reinterpret_cast<char*>(head_.data());
    char* window = reinterpret_cast<char*>(window_.data());
    if (position < head_.size()) {
      setg(head, head + position, head + head_.size());
    } else if (position >= window_base_ && position < window_base_ + window_.size()) {
      setg(window, window + (position - window_base_), window + window_.size());
    } else {
      setg(nullptr, nullptr, nullptr);
      pending_ = position;
      return false;
    }
    return true;
  }

  // Reads the next piece of the source: onto the head while it is kept,
  // else in place of the window.
  bool read_more() {
    const std::uint64_t position = pending_;
    const std::uint64_t end = read_end();
    std::size_t want = kPiece;
    Bytes* into = &window_;
    std::size_t offset = 0;
    if (end < keep_end_) {
      want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, keep_end_ - end));
      into = &head_;
      offset = head_.size();
    } else {
      window_base_ = end;
      window_.clear();
    }
    if (end >= keep_end_ && probing_) return false;
    into->resize(offset + want);
    source_.read(reinterpret_cast<char*>(into->data()) + offset, static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(source_.gcount());
    into->resize(offset + got);
    if (source_.bad()) bad_ = true;
    pending_ = position;
    return got != 0;
  }

  std::istream& source_;
  Bytes head_;
  Bytes window_;
  std::uint64_t window_base_ = 0;
  std::uint64_t keep_end_;
  bool probing_ = true;        // keep_only() not called yet
  std::uint64_t pending_ = 0;  // the position while no bytes are shown
  bool bad_ = false;
};

// An input stream over a buffer it owns.
class OwningStream : public std::istream {
 public:
  explicit OwningStream(std::unique_ptr<std::streambuf> buffer)
      : std::istream(nullptr), buffer_(std::move(buffer)) {
    rdbuf(buffer_.get());
  }

 private:
  std::unique_ptr<std::streambuf> buffer_;
};

// The most bytes of a patch's head kept from an input read as it arrives.
constexpr std::uint64_t kLargestKeptHead = std::uint64_t{32} << 20;
// The size an open-ended input is given: a bound no patch reaches.
constexpr std::uint64_t kOpenEndedSize = std::uint64_t{1} << 62;

}  // namespace

std::optional<OpenPatch> open_patch_input(std::istream& in, std::string_view key, FileSystem& fs,
                                          Status* status) {
  *status = {};
  auto owned = std::make_unique<HeadKeepingBuffer>(in, kLargestKeptHead);
  HeadKeepingBuffer* buffer = owned.get();
  OpenPatch patch = open_patch_stream(std::make_unique<OwningStream>(std::move(owned)), kOpenEndedSize, key);
  patch.stream.open_ended = true;
  // A delta patch read in one forward pass is its head: one guard entry and
  // a section of format 3. Its payloads are read as they arrive.
  std::optional<DeltaSection> section;
  if (!patch.stream.failed() && patch.header.entry_count == 1 && check_entries(patch).ok() &&
      find_delta_section(patch, &section).ok() && section && section->version >= kForwardFormatVersion) {
    buffer->keep_only(section->payloads_start);
    rewind_to_entries(patch);
    return patch;
  }
  if (buffer->bad()) {
    *status = Status::failed("it could not be read");
    return std::nullopt;
  }
  // Anything else is copied whole, from its first byte, those read so far included.
  buffer->keep_only(0);
  patch.stream.in->clear();
  patch.stream.in->seekg(0, std::ios::beg);
  return open_patch_copy_of(*patch.stream.in, key, fs, status);
}

OpenPatch open_patch_stream(std::unique_ptr<std::istream> in, std::uint64_t size, std::string_view key) {
  OpenPatch patch;
  patch.stream = make_patch_stream(std::move(in), size);
  patch.key = std::string(key);
  patch.header = read_patch_header(patch.stream, key);
  patch.entries_start = patch.stream.position;
  return patch;
}

EntryOutline read_entry_outline(OpenPatch& patch) {
  EntryOutline outline;
  walk_entry(patch.stream, nullptr, &outline);
  if (patch.stream.failed()) return EntryOutline{};
  return outline;
}

FileEntry read_file_entry(OpenPatch& patch) {
  FileEntry entry;
  walk_entry(patch.stream, &entry);
  if (patch.stream.failed()) return FileEntry{};
  return entry;
}

Status check_entries(OpenPatch& patch) {
  rewind_to_entries(patch);
  PatchStream& stream = patch.stream;
  const std::uint32_t entry_count = patch.header.entry_count;
  Status status;
  if (!count_fits(stream, entry_count, kMinEntryBytes, "entries", "entry count")) status = stream.status;
  for (std::uint32_t i = 0; i < entry_count && status.ok(); ++i) {
    walk_entry(stream, nullptr);
    if (stream.failed()) {
      status = Status::error(StatusCode::damaged, "entry " + std::to_string(i + 1) + ": " + stream.error());
    }
  }
  if (status.ok()) patch.entries_end = stream.position;
  rewind_to_entries(patch);
  return status;
}

std::string damaged_patch_message(std::string_view error) {
  return "Patch file is damaged: " + std::string(error) + ".";
}

void rewind_to_entries(OpenPatch& patch) {
  PatchStream& stream = patch.stream;
  stream.status = Status();
  stream.in->clear();
  stream.in->seekg(static_cast<std::streamoff>(patch.entries_start), std::ios::beg);
  stream.position = patch.entries_start;
  if (!*stream.in)
    stream.status = Status::error(StatusCode::failed, "the patch file could not be read again");
}

}  // namespace tessiver
