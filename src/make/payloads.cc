// The payload store: a temporary file written from its end, read back at
// any payload.
#include "make/payloads.h"

#include <algorithm>
#include <filesystem>

namespace tessiver {

namespace {

// Bytes gathered before they go to the file in one write.
constexpr std::size_t kWriteBytes = std::size_t{1} << 20;

}  // namespace

// For "-" there is no output folder to sit beside, so the system's temporary folder is used. Both
// branches leave only `folder` and `status` for the shared steps below.
Status PayloadStore::open(const std::string& out_path, std::unique_ptr<PayloadStore>* store,
                          FileSystem& file_system) {
  std::unique_ptr<Folder> folder;
  Status status;
  if (out_path == "-") {
    std::error_code ec;
    const std::u8string name = std::filesystem::temp_directory_path(ec).u8string();
    status = ec ? Status::failed("no temporary folder: " + ec.message())
                : file_system.open_root(std::string(name.begin(), name.end()), &folder);
  } else {
    std::string leaf;
    status = file_system.find_path(out_path, &folder, &leaf);
  }
  std::unique_ptr<File> file;
  if (status.ok()) status = folder->create_temp(&file);
  if (!status.ok()) {
    // As writing the patch there would say it.
    const std::string where = out_path == "-" ? "the temporary folder for the payloads" : out_path;
    return Status::failed(where + ": " + status.message());
  }
  *store = std::make_unique<PayloadStore>(std::move(file));
  return {};
}

void PayloadStore::begin() {
  // Offsets count the bytes still in memory too: with 1000 written and 200 pending, the payload
  // starts at 1200.
  start_ = written_ + pending_.size();
  sha_ = std::make_unique<Sha256>();
}

Status PayloadStore::append(const std::uint8_t* data, std::size_t size) {
  sha_->update(data, size);
  pending_.insert(pending_.end(), data, data + size);
  // `data` is gathered whole before the size is checked, so `pending_` can grow past kWriteBytes
  // by one call's bytes.
  return pending_.size() >= kWriteBytes ? flush() : Status();
}

Status PayloadStore::restart() {
  // Nothing of this payload is in the file yet, but `pending_` may open with the end of an earlier
  // one: with `written_` 1000 and `start_` 1300, the first 300 bytes stay.
  if (start_ >= written_) {
    pending_.resize(static_cast<std::size_t>(start_ - written_));
  } else {
    // Part of the payload is in the file, so all that is pending belongs to it. The file is not
    // shortened; later writes go over the old bytes.
    pending_.clear();
    written_ = start_;
  }
  sha_ = std::make_unique<Sha256>();
  return {};
}

Status PayloadStore::finish(PayloadRef* ref) {
  ref->at = start_;
  ref->size = written_ + pending_.size() - start_;
  if (!sha_->finish(&ref->sha256).ok()) return Status::failed("hashing the payload failed");
  return flush();
}

void PayloadStore::discard(const PayloadRef& ref) {
  // Room can only be given back at the end; for an earlier payload this does nothing.
  if (ref.at + ref.size != written_ + pending_.size()) return;
  start_ = ref.at;
  static_cast<void>(restart());
}

Status PayloadStore::copy(const PayloadRef& ref, std::ostream& out) {
  // Reads below see only the file, so pending bytes must get there first.
  if (Status flushed = flush(); !flushed.ok()) return flushed;
  Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(ref.size, kWriteBytes)));
  for (std::uint64_t done = 0; done < ref.size;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(ref.size - done, piece.size()));
    std::size_t got = 0;
    if (Status read = file_->read_at(ref.at + done, piece.data(), take, &got); !read.ok()) return read;
    if (got != take) return Status::failed("the payloads were cut short");
    if (!out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(take)))
      return Status::failed("could not be written");
    done += take;
  }
  return {};
}

Status PayloadStore::flush() {
  if (pending_.empty()) return {};
  // A failed write leaves `written_` and `pending_` as they were.
  if (Status written = file_->write_at(written_, pending_.data(), pending_.size()); !written.ok())
    return Status::failed("the payloads could not be kept: " + written.message());
  written_ += pending_.size();
  pending_.clear();
  return {};
}

}  // namespace tessiver
