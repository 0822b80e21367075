#include "apply/journal.h"

#include <algorithm>

#include "crypto/digest.h"

namespace tessiver {

namespace {

// The journal starts with these bytes; each record is its kind, then the
// path and the detail, each as a 32-bit little-endian length and the bytes.
constexpr char kMagic[8] = {'T', 'S', 'V', 'J', 'R', 'N', 'L', '1'};
// No path or detail a run writes is longer; a longer one is not a journal.
constexpr std::uint32_t kLongest = 1u << 20;

void put_text(std::string& out, const std::string& text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((size >> shift) & 0xff);
  out += text;
}

// Reads a length and that many bytes at `at`; false when the bytes stop first.
bool get_text(const std::string& bytes, std::size_t& at, std::string* text, bool* too_long) {
  if (bytes.size() - at < 4) return false;
  std::uint32_t size = 0;
  for (int k = 0; k < 4; ++k)
    size |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + k])) << (8 * k);
  at += 4;
  if (size > kLongest) {
    *too_long = true;
    return false;
  }
  if (bytes.size() - at < size) return false;
  *text = bytes.substr(at, size);
  at += size;
  return true;
}

bool known(char kind) {
  switch (static_cast<Made>(kind)) {
    case Made::folder:
    case Made::file:
    case Made::link:
    case Made::folder_backup:
    case Made::privileges:
    case Made::not_made:
    case Made::found:
      return true;
  }
  return false;
}

std::string encoded(const JournalRecord& record) {
  std::string out(1, static_cast<char>(record.kind));
  put_text(out, record.path);
  put_text(out, record.detail);
  return out;
}

}  // namespace

std::string journal_leaf(const std::vector<Operation>& operations) {
  Sha256 hash;
  const auto text = [&](const std::string& value) {
    std::string framed;
    put_text(framed, value);
    hash.update(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size());
  };
  for (const Operation& op : operations) {
    const auto kind = static_cast<std::uint8_t>(op.kind);
    hash.update(&kind, 1);
    text(op.path);
    text(op.second);
    hash.update(op.source.sha256.data(), op.source.sha256.size());
    hash.update(op.result.sha256.data(), op.result.sha256.size());
  }
  Sha256Digest digest{};
  (void)hash.finish(&digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string leaf = ".tessiver-journal-";
  for (std::size_t i = 0; i < 8; ++i) {
    leaf += kHex[digest[i] >> 4];
    leaf += kHex[digest[i] & 15];
  }
  return leaf;
}

void Journal::note(const JournalRecord& record, std::size_t file) {
  if (record.kind == Made::not_made) {
    // Only the run that wrote the record knows its change came to nothing;
    // another run's record of the same name may tell of a change that held.
    if (record.detail.size() == 1) {
      const auto found = made_.find({static_cast<Made>(record.detail[0]), record.path});
      if (found != made_.end()) found->second.erase(file);
    }
  } else if (record.kind == Made::privileges) {
    privileges_[record.path] = record.detail;
  } else if (record.kind == Made::found) {
    found_.insert(record.path);
  } else {
    made_[{record.kind, record.path}].insert(file);
  }
  records_.push_back(record);
}

Status Journal::load() {
  std::vector<std::string> names;
  if (Status status = root_.names(&names); !status.ok()) return status;
  std::sort(names.begin(), names.end());
  Status first;
  for (const std::string& name : names) {
    if (name.size() <= leaf_.size() + 1 || name.compare(0, leaf_.size() + 1, leaf_ + "-") != 0) continue;
    if (Status status = read_file(name); !status.ok() && first.ok()) first = status;
  }
  return first;
}

Status Journal::read_file(const std::string& leaf) {
  std::unique_ptr<File> file;
  // One gone since the names were read is an error too: what it told of
  // cannot be known.
  Status status = root_.open(leaf, &file);
  if (!status.ok()) return status;
  Status damaged = Status::damaged(leaf + " is not a journal of this tool");
  FileIdentity identity;
  if (status = file->identity(&identity); !status.ok()) return status;
  // A journal holds a record for each name a run made: far fewer bytes than
  // this for any tree the system can hold.
  if (identity.size > (std::uint64_t{1} << 30)) return damaged;
  std::string bytes(static_cast<std::size_t>(identity.size), '\0');
  std::size_t got = 0;
  if (status = file->read_at(0, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), &got);
      !status.ok())
    return status;
  bytes.resize(got);
  if (bytes.size() < sizeof kMagic || bytes.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0)
    return damaged;
  files_.push_back(leaf);
  std::size_t at = sizeof kMagic;
  while (at < bytes.size()) {
    JournalRecord record;
    bool too_long = false;
    if (!known(bytes[at])) return damaged;
    record.kind = static_cast<Made>(bytes[at]);
    std::size_t next = at + 1;
    // A record cut short is the last one, whose change was never begun.
    if (!get_text(bytes, next, &record.path, &too_long) ||
        !get_text(bytes, next, &record.detail, &too_long)) {
      if (too_long) return damaged;
      break;
    }
    note(record, files_.size() - 1);
    at = next;
  }
  return {};
}

Status Journal::add(Made kind, const std::string& path, std::string detail) {
  const JournalRecord record{kind, path, std::move(detail)};
  std::string bytes = encoded(record);
  Status status;
  if (!file_) {
    // This run's own file, named only where the name is free: another run
    // at the same time has one of its own.
    const std::string whole = std::string(kMagic, sizeof kMagic) + bytes;
    std::unique_ptr<File> fresh;
    status = root_.create_temp(&fresh);
    if (status.ok()) status = fresh->use_default_permissions();
    if (status.ok())
      status = fresh->write_at(0, reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
    if (status.ok()) status = fresh->sync();
    std::string leaf;
    for (unsigned n = 1; status.ok(); ++n) {
      leaf = leaf_ + "-" + std::to_string(n);
      status = root_.install_new(*fresh, leaf);
      if (status.code() != StatusCode::changed || n == 1000) break;
      status = {};
    }
    if (status.ok()) files_.push_back(leaf);
    if (status.ok()) status = root_.sync();
    if (!status.ok()) return status;
    file_ = std::move(fresh);
    own_ = files_.size() - 1;
    size_ = whole.size();
  } else {
    status = file_->write_at(size_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (status.ok()) status = file_->sync();
    if (!status.ok()) return status;
    size_ += bytes.size();
  }
  note(record, own_);
  return {};
}

bool Journal::made(Made kind, const std::string& path) const {
  const auto found = made_.find({kind, path});
  return found != made_.end() && !found->second.empty();
}

std::optional<std::string> Journal::privileges(const std::string& path) const {
  const auto found = privileges_.find(path);
  if (found == privileges_.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::vector<std::string> Journal::folders(std::size_t from) const {
  std::vector<std::string> folders;
  for (std::size_t k = from; k < records_.size(); ++k) {
    const JournalRecord& record = records_[k];
    if (record.kind == Made::folder && made(Made::folder, record.path)) folders.push_back(record.path);
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    const auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    return depth(a) != depth(b) ? depth(a) > depth(b) : a > b;
  });
  return folders;
}

Status Journal::remove() {
  file_.reset();  // Windows removes no name that is held open
  Status first;
  std::vector<std::string> left;
  for (const std::string& leaf : files_) {
    FileIdentity identity;
    Status status = root_.identity_of(leaf, &identity);
    if (status.code() == StatusCode::not_found) continue;
    if (status.ok()) status = root_.remove_name(leaf, identity);
    if (!status.ok()) {
      left.push_back(leaf);
      if (first.ok()) first = status;
    }
  }
  if (files_.size() != left.size()) {
    if (Status status = root_.sync(); !status.ok() && first.ok()) first = status;
  }
  files_ = std::move(left);
  if (first.ok()) {
    records_.clear();
    made_.clear();
    privileges_.clear();
    found_.clear();
    size_ = 0;
  }
  return first;
}

}  // namespace tessiver
