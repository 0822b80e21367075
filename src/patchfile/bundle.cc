/*
 * Finds, checks and opens a patch appended to an executable. The ELF or PE headers tell where the
 * program's image ends, and bytes beyond that must close with a trailer that places the patch
 * between the two. Opening wraps this range in a stream of its own, compares its SHA-256 with the
 * trailer and only then reads the patch header. Ends are the largest of the pieces found and
 * saturate instead of wrapping, so headers that point past the file make the program count as one
 * without a patch.
 */
#include "patchfile/bundle.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <streambuf>
#include <vector>

#include "platform/bytes.h"

namespace tessiver {

namespace {

// Reads `n` bytes at `offset`; false when they are not all there.
bool read_at(std::istream& in, std::uint64_t offset, void* into, std::size_t n) {
  // A read that hit the end of the file leaves flags set under which the next read would fail, so
  // they are cleared first.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  in.read(static_cast<char*>(into), static_cast<std::streamsize>(n));
  return in && static_cast<std::size_t>(in.gcount()) == n;
}

// `a + b`, or the largest value where it would wrap: an end that far is past
// any file.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The product, or the largest value where it would wrap. The test for zero keeps the division
// defined.
std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

template <typename T>
T field(const std::uint8_t* bytes, std::size_t at) {
  return load_le<T>(bytes + at);
}

// Reads a table of `count` entries of `entry_size` bytes at `offset`, each
// handed to `visit`; a table past the file's end is not read.
template <typename Visit>
bool visit_table(std::istream& in, std::uint64_t size, std::uint64_t offset, std::uint64_t count,
                 std::uint64_t entry_size, std::size_t least, std::uint64_t* end, Visit visit) {
  // The end is raised before the table is judged, so a table that runs past the file still counts
  // though none of its entries is visited. `least` is how much of an entry `visit` may read;
  // shorter entries would have it read beyond the buffer.
  const std::uint64_t table_end = add(offset, multiply(count, entry_size));
  *end = std::max(*end, table_end);
  if (count == 0 || table_end > size || entry_size < least) return true;
  std::vector<std::uint8_t> entry(static_cast<std::size_t>(entry_size));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!read_at(in, offset + i * entry_size, entry.data(), entry.size())) return false;
    visit(entry.data());
  }
  return true;
}

Status unreadable() { return Status::failed("the program file could not be read"); }

// Little-endian ELF, 32 or 64 bits: the headers, the segments and the
// sections that take bytes of the file, and both tables.
Status elf_end(std::istream& in, std::uint64_t size, const std::uint8_t* head, std::uint64_t* end) {
  const bool wide = head[4] == 2;
  const std::uint64_t phoff = wide ? field<std::uint64_t>(head, 0x20) : field<std::uint32_t>(head, 0x1C);
  const std::uint64_t shoff = wide ? field<std::uint64_t>(head, 0x28) : field<std::uint32_t>(head, 0x20);
  // The 16-bit fields from here on have the same order in both classes, so one base serves both.
  // The last one read ends at 0x34 + 10 = 62, inside the 64 bytes of `head`.
  const std::size_t at = wide ? 0x34 : 0x28;
  const std::uint64_t ehsize = field<std::uint16_t>(head, at);
  const std::uint64_t phentsize = field<std::uint16_t>(head, at + 2);
  std::uint64_t phnum = field<std::uint16_t>(head, at + 4);
  const std::uint64_t shentsize = field<std::uint16_t>(head, at + 6);
  std::uint64_t shnum = field<std::uint16_t>(head, at + 8);
  *end = ehsize;
  // Counts too large for their fields are in the first section header.
  if (shoff != 0 && (shnum == 0 || phnum == 0xFFFF) && shentsize >= (wide ? 64u : 40u) &&
      add(shoff, shentsize) <= size) {
    // Section header 0 keeps a large section count in its size field and a large segment count in
    // its info field. The condition above ensures that the whole header lies in the file.
    std::array<std::uint8_t, 64> first{};
    if (!read_at(in, shoff, first.data(), wide ? 64 : 40)) return unreadable();
    if (shnum == 0)
      shnum = wide ? field<std::uint64_t>(first.data(), 0x20) : field<std::uint32_t>(first.data(), 0x14);
    if (phnum == 0xFFFF) phnum = field<std::uint32_t>(first.data(), wide ? 0x2C : 0x1C);
  }
  // 56 and 32 are the sizes of a program header in each class. The length taken is the segment's
  // size in the file, since its size in memory may be larger.
  const bool read_segments =
      visit_table(in, size, phoff, phnum, phentsize, wide ? 56 : 32, end, [&](const std::uint8_t* p) {
        const std::uint64_t offset = wide ? field<std::uint64_t>(p, 8) : field<std::uint32_t>(p, 4);
        const std::uint64_t length = wide ? field<std::uint64_t>(p, 0x20) : field<std::uint32_t>(p, 0x10);
        *end = std::max(*end, add(offset, length));
      });
  if (!read_segments) return unreadable();
  // SHT_NULL, whose size may hold the section count, and SHT_NOBITS take no
  // bytes of the file.
  constexpr std::uint32_t kNull = 0, kNoBits = 8;
  const bool read_sections =
      shoff == 0 ||
      visit_table(in, size, shoff, shnum, shentsize, wide ? 64 : 40, end, [&](const std::uint8_t* s) {
        if (const auto type = field<std::uint32_t>(s, 4); type == kNull || type == kNoBits) return;
        const std::uint64_t offset = wide ? field<std::uint64_t>(s, 0x18) : field<std::uint32_t>(s, 0x10);
        const std::uint64_t length = wide ? field<std::uint64_t>(s, 0x20) : field<std::uint32_t>(s, 0x14);
        *end = std::max(*end, add(offset, length));
      });
  return read_sections ? Status() : unreadable();
}

// PE, 32 or 64 bits: the headers, each section's raw data, the COFF symbol
// table with its string table, and the certificate table.
Status pe_end(std::istream& in, std::uint64_t size, std::uint64_t pe, std::uint64_t* end) {
  std::array<std::uint8_t, 20> coff{};
  // `pe` is the position after the signature. A COFF header that does not fit gives an end past
  // the file, which find_embedded_patch() takes as no patch, not as an error.
  if (add(pe, coff.size()) > size) {
    *end = add(pe, coff.size());
    return {};
  }
  if (!read_at(in, pe, coff.data(), coff.size())) return unreadable();
  const std::uint64_t sections = field<std::uint16_t>(coff.data(), 2);
  const std::uint64_t symbols_at = field<std::uint32_t>(coff.data(), 8);
  const std::uint64_t symbols = field<std::uint32_t>(coff.data(), 12);
  const std::uint64_t optional_size = field<std::uint16_t>(coff.data(), 16);
  const std::uint64_t optional_at = pe + coff.size();
  *end = add(optional_at, optional_size);
  if (*end > size) return {};
  std::vector<std::uint8_t> optional(static_cast<std::size_t>(optional_size));
  if (!read_at(in, optional_at, optional.data(), optional.size())) return unreadable();
  // The size of the headers is the 4-byte field at 60, which an optional header below 64 bytes
  // does not hold.
  if (optional.size() >= 64) *end = std::max<std::uint64_t>(*end, field<std::uint32_t>(optional.data(), 60));
  // The certificate table's directory entry holds a file offset, not an address.
  const bool plus = optional.size() >= 2 && field<std::uint16_t>(optional.data(), 0) == 0x20B;
  const std::size_t directories = plus ? 112 : 96;
  // The certificate table is the fifth directory entry, of 8 bytes each.
  const std::size_t certificate = directories + 32;
  // The 4 bytes before the directories hold their number, which must exceed 4 for the fifth to
  // exist. The optional header must also reach its end: 112 + 32 + 8 = 152 bytes in PE32+, 136 in
  // PE32.
  if (optional.size() >= certificate + 8 && field<std::uint32_t>(optional.data(), directories - 4) > 4) {
    const std::uint32_t length = field<std::uint32_t>(optional.data(), certificate + 4);
    if (length != 0) *end = std::max(*end, add(field<std::uint32_t>(optional.data(), certificate), length));
  }
  if (symbols_at != 0) {
    const std::uint64_t strings_at = add(symbols_at, multiply(symbols, 18));
    // The string table starts with its own length, which counts those 4 bytes, so it is at least
    // 4. For 3 symbols at 1000 the strings start at 1000 + 3 * 18 = 1054, and a length of 0 gives
    // an end of 1058.
    std::uint64_t strings = 4;
    std::array<std::uint8_t, 4> length{};
    if (add(strings_at, 4) <= size) {
      if (!read_at(in, strings_at, length.data(), length.size())) return unreadable();
      strings = std::max<std::uint64_t>(4, load_le<std::uint32_t>(length.data()));
    }
    *end = std::max(*end, add(strings_at, strings));
  }
  // The section table follows the optional header. A section without raw data is passed over,
  // since its file pointer then places nothing.
  const bool read =
      visit_table(in, size, optional_at + optional_size, sections, 40, 40, end, [&](const std::uint8_t* s) {
        const std::uint64_t length = field<std::uint32_t>(s, 16);
        if (length != 0) *end = std::max(*end, add(field<std::uint32_t>(s, 20), length));
      });
  return read ? Status() : unreadable();
}

// A window of bytes [base, base + size) of a file, read as a stream of its
// own from position 0, with seeking.
class WindowBuffer : public std::streambuf {
 public:
  WindowBuffer(std::unique_ptr<std::istream> file, std::uint64_t base, std::uint64_t size)
      : file_(std::move(file)), base_(base), size_(size), buffer_(kBufferSize) {}

 protected:
  // Refills the buffer from `next_`, seeking each time so that the file's own position does not
  // matter. Capping the read at `size_` hides the trailer after the patch. A short read hands on
  // what came; an empty one ends the stream.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (next_ >= size_) return traits_type::eof();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - next_));
    file_->clear();
    file_->seekg(static_cast<std::streamoff>(base_ + next_), std::ios::beg);
    file_->read(buffer_.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(file_->gcount());
    if (got == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    next_ += got;
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    // `next_` is where the buffer ends, so the reader's position is that less the unread bytes:
    // with `next_` at 1000 and 300 unread it is 700.
    const off_type here = static_cast<off_type>(next_) - (egptr() - gptr());
    if (dir == std::ios_base::cur) return seekpos(here + offset, which);
    if (dir == std::ios_base::beg) return seekpos(offset, which);
    return seekpos(static_cast<off_type>(size_) + offset, which);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    // A position equal to `size_` is valid, and a read there meets the end.
    if (position < 0 || static_cast<std::uint64_t>(position) > size_) return pos_type(off_type(-1));
    // `next_` and the get area must change together: the emptied buffer makes the next read fetch
    // from the new position.
    next_ = static_cast<std::uint64_t>(position);
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return position;
  }

 private:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
  std::unique_ptr<std::istream> file_;
  std::uint64_t base_;
  std::uint64_t size_;
  std::vector<char> buffer_;
  std::uint64_t next_ = 0;  // window position of the byte after the buffer
};

// An istream that owns its buffer. The base class is built before the member, so it starts with a
// null buffer; rdbuf() then sets the real one and clears the error state that the null one caused.
class WindowStream : public std::istream {
 public:
  WindowStream(std::unique_ptr<std::istream> file, std::uint64_t base, std::uint64_t size)
      : std::istream(nullptr), buffer_(std::move(file), base, size) {
    rdbuf(&buffer_);
  }

 private:
  WindowBuffer buffer_;
};

// Whether the `size` bytes of `in` from its start hash to `digest`.
Status check_digest(std::istream& in, std::uint64_t size, const Sha256Digest& digest) {
  in.clear();
  in.seekg(0, std::ios::beg);
  Sha256 sha;
  std::vector<char> piece(std::size_t{1} << 20);
  // Hashes in pieces of at most 1 MiB. A short read is reported as a failure to read, apart from a
  // wrong digest, which is damage.
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    in.read(piece.data(), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in.gcount()) != n) return unreadable();
    sha.update(reinterpret_cast<const std::uint8_t*>(piece.data()), n);
    left -= n;
  }
  Sha256Digest made{};
  if (!sha.finish(&made).ok()) return Status::failed("the patch could not be hashed");
  if (made != digest) return Status::damaged("its bytes do not have the SHA-256 that its trailer gives");
  in.clear();
  in.seekg(0, std::ios::beg);
  return {};
}

}  // namespace

// Lays out 56 bytes: offset at 0, size at 8, digest at 16, magic at 48, where
// find_embedded_patch() reads them back.
std::string encode_bundle_trailer(const BundleTrailer& trailer) {
  std::string bytes;
  append_le<std::uint64_t>(bytes, trailer.offset);
  append_le<std::uint64_t>(bytes, trailer.size);
  bytes.append(reinterpret_cast<const char*>(trailer.sha256.data()), trailer.sha256.size());
  bytes.append(kBundleMagic);
  return bytes;
}

Status read_program_image(std::istream& in, std::uint64_t size, ProgramImage* image) {
  *image = ProgramImage{};
  std::array<std::uint8_t, 64> head{};
  if (size < head.size()) return {};
  if (!read_at(in, 0, head.data(), head.size())) return unreadable();
  // After the magic come the class, 1 or 2, and the byte order, where 1 is little-endian. A
  // big-endian file stays unknown, as the fields are read as little-endian.
  if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F' &&
      (head[4] == 1 || head[4] == 2) && head[5] == 1) {
    image->kind = ProgramKind::elf;
    return elf_end(in, size, head.data(), &image->end);
  }
  if (head[0] == 'M' && head[1] == 'Z') {
    const std::uint64_t pe = field<std::uint32_t>(head.data(), 0x3C);
    std::array<std::uint8_t, 4> signature{};
    if (add(pe, 4) > size) return {};
    if (!read_at(in, pe, signature.data(), signature.size())) return unreadable();
    if (signature != std::array<std::uint8_t, 4>{'P', 'E', 0, 0}) return {};
    image->kind = ProgramKind::pe;
    return pe_end(in, size, pe + 4, &image->end);
  }
  return {};
}

Status find_embedded_patch(std::istream& in, std::uint64_t size, std::optional<BundleTrailer>* found) {
  found->reset();
  ProgramImage image;
  if (Status read = read_program_image(in, size, &image); !read.ok()) return read;
  // A plain program. Past this line even one byte after the image must belong to a patch and its
  // trailer.
  if (image.kind == ProgramKind::unknown || image.end >= size) return {};
  if (size - image.end < kBundleTrailerBytes) return Status::damaged("the trailer after it is cut short");
  std::array<std::uint8_t, kBundleTrailerBytes> bytes{};
  if (!read_at(in, size - bytes.size(), bytes.data(), bytes.size())) return unreadable();
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()) + 48, 8) != kBundleMagic) {
    return Status::damaged("the trailer after it is cut short or missing");
  }
  BundleTrailer trailer;
  trailer.offset = load_le<std::uint64_t>(bytes.data());
  trailer.size = load_le<std::uint64_t>(bytes.data() + 8);
  std::copy_n(bytes.begin() + 16, trailer.sha256.size(), trailer.sha256.begin());
  // The patch runs from its offset, inside the bytes after the image, to the trailer.
  const std::uint64_t patch_end = size - kBundleTrailerBytes;
  // The offset is checked first, so the subtraction cannot wrap. In a file of 1000 bytes whose
  // image ends at 600 the trailer starts at 944: offset 600 with size 344 passes, and so does 650
  // with 294, but 650 with 344 does not.
  if (trailer.offset < image.end || trailer.offset > patch_end ||
      trailer.size != patch_end - trailer.offset) {
    return Status::damaged("its trailer places it outside the bytes after the program");
  }
  *found = trailer;
  return {};
}

std::optional<OpenPatch> open_embedded_patch(const std::string& path, std::string_view key, bool private_copy,
                                             FileSystem& fs, Status* status) {
  *status = {};
  // A program whose file the system does not let it open (no /proc) runs
  // as a plain one.
  auto file = std::make_unique<std::ifstream>(path_from_bytes(path), std::ios::binary);
  if (!file->is_open()) return std::nullopt;
  file->seekg(0, std::ios::end);
  const std::streamoff size = file->tellg();
  if (size < 0 || !*file) {
    *status = unreadable();
    return std::nullopt;
  }
  std::optional<BundleTrailer> trailer;
  *status = find_embedded_patch(*file, static_cast<std::uint64_t>(size), &trailer);
  // Damage and a plain program both return nothing; `status` tells them apart.
  if (!status->ok() || !trailer) return std::nullopt;
  std::unique_ptr<std::istream> in =
      std::make_unique<WindowStream>(std::move(file), trailer->offset, trailer->size);
  std::uint64_t copied = trailer->size;
  if (private_copy) {
    // Only the stream of the copy is kept. The digest is then taken over the copy, so the bytes
    // checked are the bytes read afterwards.
    std::optional<OpenPatch> copy = open_patch_copy_of(*in, key, fs, status);
    if (!copy) return std::nullopt;
    in = std::move(copy->stream.in);
    copied = copy->stream.size;
  }
  *status = copied == trailer->size ? check_digest(*in, trailer->size, trailer->sha256) : unreadable();
  if (!status->ok()) return std::nullopt;
  // The header is read from the bytes just checked.
  return open_patch_stream(std::move(in), trailer->size, key);
}

// Adds the final period itself, so the reason must come without one.
std::string embedded_patch_message(const Status& status) {
  return std::string("This program's patch ") +
         (status.code() == StatusCode::damaged ? "is damaged: " : "cannot be read: ") + status.message() +
         ".";
}

}  // namespace tessiver
