/*
 * Carries out the patch maker's work: comparing inputs and writing patches, showing and checking
 * them, applying and restoring, making keys and signing. Creating a patch goes from paired files
 * through their diffs to lists of changed ranges, then rereads those ranges into the chunks of the
 * output. The commands that read a patch begin with open_checked, which refuses a damaged one
 * before its entries are used. Outputs are written between open_output and install_output, so a
 * file takes its final name only when it is whole. Helpers hand failures back as a Status or an
 * empty optional, and the command turns them into an exit code.
 */
#include "make/maker.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <tuple>

#include "apply/apply.h"
#include "apply/fingerprint.h"
#include "apply/progress.h"
#include "patchfile/signature.h"
#include "platform/file_system.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "tessiver-make: ";
// Longer changed ranges are split, bounding the memory of one chunk.
constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{1} << 30;

// u8string() gives UTF-8 on every platform, but as char8_t in C++20, so its bytes are copied over
// unchanged. Names in a patch therefore do not depend on the code page of the machine that made
// it.
std::string bytes_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// A pair is made only from regular files of equal length, so `size` holds for both sides.
struct FilePair {
  std::string name;  // the target name in the patch
  std::string old_path;
  std::string new_path;
  std::uint64_t size = 0;
};

// `size` is filled in for regular files alone and stays 0 for links and other kinds, so `kind` has
// to be looked at first.
struct TreeEntry {
  enum Kind { file, link, other } kind = file;
  std::uint64_t size = 0;
  std::string path;
};

// Every non-folder below `root` by its relative path with "/" separators;
// links are listed, not followed.
std::map<std::string, TreeEntry> list_tree(const std::string& root, Status* status) {
  std::map<std::string, TreeEntry> tree;
  std::error_code ec;
  const fs::path base = path_from_bytes(root);
  fs::recursive_directory_iterator it(base, fs::directory_options::none, ec);
  // On an error increment() turns the iterator into the end one, so reaching the end does not tell
  // a whole listing from a broken one; `ec`, kept from the last call, does. Links to folders are
  // not entered, as no follow option is given.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    // Folders appear only through what they hold. When OLD has a file a/x and NEW a file named a,
    // pair_inputs reports `a/x: only in OLD` and `a: only in NEW`.
    if (fs::is_directory(status)) continue;
    TreeEntry entry;
    entry.path = bytes_of(it->path());
    if (fs::is_symlink(status)) {
      entry.kind = TreeEntry::link;
    } else if (fs::is_regular_file(status)) {
      entry.size = it->file_size(ec);
      if (ec) break;
    } else {
      entry.kind = TreeEntry::other;
    }
    // The key is relative to the root and uses `/` on every platform, so the same file gets the
    // same key in both trees and the key can serve as the target name: old/data/a.bin and
    // new/data/a.bin both become data/a.bin.
    tree[bytes_of(it->path().lexically_relative(base).generic_u8string())] = entry;
  }
  // What was listed up to the error is still returned, so the caller has to look at `status`
  // before it uses the tree.
  if (ec) *status = Status::error(StatusCode::failed, root + ": " + ec.message());
  return tree;
}

// The pairs to compare, or, in `refusals`, every file the format cannot
// express; `problem` says why there are none.
std::vector<FilePair> pair_inputs(const CreateOptions& options, std::vector<std::string>& refusals,
                                  Status* problem) {
  std::error_code ec;
  const fs::path old_path = path_from_bytes(options.old_path);
  const fs::path new_path = path_from_bytes(options.new_path);
  // symlink_status looks at the path itself, so a link given as OLD or NEW is seen as a link and
  // refused below rather than followed.
  const fs::file_status old_status = fs::symlink_status(old_path, ec);
  const fs::file_status new_status = fs::symlink_status(new_path, ec);
  std::vector<FilePair> pairs;
  for (const auto& [path, status] :
       {std::pair{options.old_path, old_status}, {options.new_path, new_status}}) {
    if (!fs::exists(status)) {
      *problem = Status::error(StatusCode::not_found, path + ": no such file or folder");
      return pairs;
    }
  }

  if (fs::is_directory(old_status) && fs::is_directory(new_status)) {
    const auto old_tree = list_tree(options.old_path, problem);
    const auto new_tree = list_tree(options.new_path, problem);
    if (!problem->ok()) return pairs;
    // Differences are collected rather than stopping at the first, so the user sees them together
    // in one run. The trees are maps, so each pass goes in name order and equal inputs give the
    // same order of entries.
    for (const auto& [name, entry] : old_tree) {
      if (!new_tree.count(name)) refusals.push_back(name + ": only in OLD");
    }
    for (const auto& [name, entry] : new_tree) {
      const auto match = old_tree.find(name);
      if (match == old_tree.end()) {
        refusals.push_back(name + ": only in NEW");
        continue;
      }
      const TreeEntry& old_entry = match->second;
      // Kinds are compared before lengths, because a link or a device has 0 recorded as its size
      // and could otherwise be told as a difference in length.
      if (old_entry.kind == TreeEntry::link || entry.kind == TreeEntry::link) {
        refusals.push_back(name + ": a symbolic link");
      } else if (old_entry.kind == TreeEntry::other || entry.kind == TreeEntry::other) {
        refusals.push_back(name + ": not a regular file");
      } else if (old_entry.size != entry.size) {
        refusals.push_back(name + ": its length differs (" + std::to_string(old_entry.size) +
                           " bytes in OLD, " + std::to_string(entry.size) + " in NEW)");
      } else {
        pairs.push_back({name, old_entry.path, entry.path, entry.size});
      }
    }
    return pairs;
  }

  if (fs::is_directory(old_status) || fs::is_directory(new_status)) {
    *problem = Status::error(StatusCode::failed, "OLD and NEW must both be files or both be folders");
    return pairs;
  }
  // For two files the target is OLD's file name without its folder, unless a name is given:
  // /data/old/app.bin becomes app.bin.
  const std::string name = options.name.empty() ? bytes_of(old_path.filename()) : options.name;
  if (fs::is_symlink(old_status) || fs::is_symlink(new_status)) {
    refusals.push_back(name + ": a symbolic link");
  } else if (!fs::is_regular_file(old_status) || !fs::is_regular_file(new_status)) {
    refusals.push_back(name + ": not a regular file");
  } else {
    const std::uint64_t old_size = fs::file_size(old_path, ec);
    const std::uint64_t new_size = fs::file_size(new_path, ec);
    if (old_size != new_size) {
      refusals.push_back(name + ": its length differs (" + std::to_string(old_size) + " bytes in OLD, " +
                         std::to_string(new_size) + " in NEW)");
    } else {
      pairs.push_back({name, options.old_path, options.new_path, new_size});
    }
  }
  return pairs;
}

// A changed file and where it differs. `pair` points into the vector that pair_inputs returned, so
// that vector must stay as it is while changes exist. Both hashes are kept because the forward
// patch records OLD's as the expected one and the reverse patch NEW's.
struct FileChange {
  const FilePair* pair = nullptr;
  std::vector<ByteRange> runs;
  std::string old_sha1;
  std::string new_sha1;
};

// Cuts runs into pieces of at most 1 GiB that follow on from one another, in order and covering
// the same bytes. A run of 2.5 GiB at offset 0 becomes 1 GiB at 0, 1 GiB at 1 GiB and 0.5 GiB at 2
// GiB; a run of exactly 1 GiB stays whole.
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

// An output stream into a new file of the file-system layer, written in
// order from its start. The first failed write is kept in `status`.
class NewFileBuffer : public std::streambuf {
 public:
  explicit NewFileBuffer(File& file) : file_(file), buffer_(kBufferSize) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  const Status& status() const { return status_; }

 protected:
  // Called when the put area is full, or with eof to flush alone. The byte that did not fit goes
  // to the start of the emptied buffer, which is why the flush comes first.
  int_type overflow(int_type c) override {
    if (!flush_buffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  // Hands the buffered bytes to the file without forcing them to the disk; that is left to
  // install_output().
  int sync() override { return flush_buffer() ? 0 : -1; }

 private:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  // Writes the waiting bytes at offset_. After a failure nothing more is written, so the first
  // error stays in status_; the buffer is emptied all the same, and the stream learns of the
  // failure from the false result. Bytes still buffered when the object is destroyed are lost, so
  // a writer has to flush the stream before it reads status().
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

// Passes every byte on to `next`, hashing it on the way.
class HashingBuffer : public std::streambuf {
 public:
  // Sets up no put area, so that even a single character goes through overflow() to xsputn() and
  // none can skip the hash. `next` and `sha` are borrowed and must outlive this object.
  HashingBuffer(std::streambuf& next, Sha256& sha) : next_(next), sha_(sha) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    const std::streamsize put = next_.sputn(data, size);
    // Only the bytes that `next` took are hashed, so the digest stays that of the output when a
    // write is cut short.
    if (put > 0) sha_.update(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(put));
    return put;
  }
  int sync() override { return next_.pubsync(); }

 private:
  std::streambuf& next_;
  Sha256& sha_;
};

// A new file beside `path` that takes its name once it is written and
// flushed: a failure leaves no file and what `path` held as it was.
struct NewOutput {
  // Filled by open_output() and finished by install_output(). `leaf` is the target's name within
  // `folder`. A NewOutput dropped without the second call leaves the target alone.
  std::unique_ptr<Folder> folder;
  std::string leaf;
  std::unique_ptr<File> file;
};

enum class OutputMode {
  like_existing,  // the permission bits and owner of the file there, or a new file's
  new_file,       // the permission bits a new file of this user gets
  owner_only,     // readable and writable by its owner alone
};

// Makes the temporary file in the target's own folder and settles its permissions before content
// is written. When no existing file can be opened at the name, like_existing falls back to the
// permissions of a new file.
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

// The order makes the replacement last through a crash: the content is flushed before the name
// leads to it, and the folder afterwards, so that the new name is kept. The other way round, the
// name could lead to a file whose content had not reached the disk.
Status install_output(NewOutput& output) {
  Status status = output.file->sync();
  if (status.ok()) status = output.folder->install(*output.file, output.leaf);
  if (status.ok()) status = output.folder->sync();
  return status;
}

// The trailer that signs bytes hashing to `digest` with `private_pem`, or
// nothing with the reason in `status`.
std::optional<std::string> signed_trailer(const Digest& digest, const std::string& private_pem,
                                          Status* status) {
  SignatureTrailer trailer;
  std::string public_der;
  if (std::string error = sign_p256(private_pem, digest, &trailer.signature, &public_der); !error.empty()) {
    *status = Status::error(StatusCode::failed, error);
    return std::nullopt;
  }
  Sha256 sha;
  // The key id is the SHA-256 of the public key's DER bytes. sign_p256 derives that key from the
  // private one, so the signer needs no .pub file.
  sha.update(reinterpret_cast<const std::uint8_t*>(public_der.data()), public_der.size());
  if (!sha.finish(&trailer.key_id)) {
    *status = Status::error(StatusCode::failed, "the key id could not be made");
    return std::nullopt;
  }
  return encode_trailer(trailer);
}

// Writes a patch whose chunks carry the bytes of each change's `from_new`
// side (NEW for the forward patch, OLD for the reverse one) into a new file
// beside `out_path`, flushed and then given that name: a failure leaves no
// file and an existing output as it was. With `signing_key`, a PEM private
// key, the patch ends with its signature trailer.
Status write_changes(const std::string& out_path, const PatchHeader& header_in,
                     const std::vector<FileChange>& changes, bool from_new, const std::string& key,
                     const std::string* signing_key) {
  PatchHeader header = header_in;
  // The count is taken from `changes`; the header that create_patch passes in for both directions
  // does not carry it.
  header.entry_count = static_cast<std::uint32_t>(changes.size());
  NewOutput output;
  Status status = open_output(out_path, OutputMode::like_existing, &output);
  if (!status.ok()) return Status::error(status.code(), out_path + ": " + status.message());
  // Bytes go from `out` through `hashing`, when signing, to `buffer` and then the file. The
  // objects refer to each other, so each has to be declared before the one that uses it.
  NewFileBuffer buffer(*output.file);
  Sha256 sha;
  HashingBuffer hashing(buffer, sha);
  std::ostream out(signing_key ? static_cast<std::streambuf*>(&hashing) : &buffer);
  bool ok = write_patch_header(out, header, key);
  for (const FileChange& change : changes) {
    if (!ok) break;
    const std::vector<ByteRange> runs = split_long_runs(change.runs);
    const std::string& source = from_new ? change.pair->new_path : change.pair->old_path;
    // The hash names the file that the patch is applied to, the opposite side of the bytes it
    // carries: a forward patch takes its bytes from NEW and expects OLD.
    const std::string& expected = from_new ? change.old_sha1 : change.new_sha1;
    std::ifstream in(path_from_bytes(source), std::ios::binary);
    ok = in.is_open() && write_entry_head(out, change.pair->name, expected, runs.size());
    for (const ByteRange& run : runs) {
      if (!ok) break;
      Chunk chunk;
      chunk.offset = run.offset;
      chunk.replacement.resize(run.length);
      in.seekg(static_cast<std::streamoff>(run.offset));
      in.read(reinterpret_cast<char*>(chunk.replacement.data()), static_cast<std::streamsize>(run.length));
      // A short read, for instance because the source shrank after it was compared, ends both
      // loops, and the output is dropped.
      ok = static_cast<std::uint64_t>(in.gcount()) == run.length && write_chunk(out, chunk);
    }
  }
  // By now the header, entries and chunks have passed through the hash, since HashingBuffer holds
  // nothing back. The early return drops the temporary file without installing it.
  if (ok && signing_key) {
    Digest digest{};
    std::optional<std::string> trailer;
    Status signing;
    if (!sha.finish(&digest) || !(trailer = signed_trailer(digest, *signing_key, &signing))) {
      return Status::error(
          StatusCode::failed,
          out_path + ": not signed: " + (signing.ok() ? "the patch could not be hashed" : signing.message()));
    }
    // Written past the hashing buffer, straight to `buffer`, because the signature covers what
    // comes before the trailer and not the trailer itself. A failed write shows up in
    // buffer.status().
    std::ostream(&buffer).write(trailer->data(), static_cast<std::streamsize>(trailer->size()));
  }
  // Has to come before buffer.status() is read: up to 1 MiB may still be waiting in the buffer,
  // and an error in writing it would otherwise go unnoticed.
  if (ok) ok = static_cast<bool>(out.flush());
  status = buffer.status();
  if (ok && status.ok()) status = install_output(output);
  if (!ok || !status.ok()) {
    return Status::error(StatusCode::failed,
                         out_path + ": " + (status.ok() ? "could not be written" : status.message()));
  }
  return {};
}

// Whether two paths name one file: the same file where both exist (links
// and second names included), the same place where either does not.
bool same_file(const std::string& a, const std::string& b) {
  // equivalent() compares the files themselves and needs both to exist. An output often does not
  // exist yet; then the cleaned absolute paths are compared, so ./a.patch and a.patch count as one
  // place.
  std::error_code ec;
  const fs::path first = path_from_bytes(a), second = path_from_bytes(b);
  if (fs::exists(first, ec) && fs::exists(second, ec)) return fs::equivalent(first, second, ec);
  return fs::weakly_canonical(fs::absolute(first, ec), ec) ==
         fs::weakly_canonical(fs::absolute(second, ec), ec);
}

// Rounds to one decimal: 1572864 bytes come out as 1.5 MiB.
std::string format_size(std::uint64_t bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1024.0 * 1024.0) << " MiB";
  return text.str();
}

// Opens a patch file and checks all of its entries, reporting failures.
std::optional<OpenPatch> open_checked(const std::string& path, const std::string& key, std::ostream& err) {
  std::optional<OpenPatch> patch = open_patch(path, key);
  if (!patch) {
    err << kProgram << path << ": cannot be opened as a patch file" << std::endl;
    return std::nullopt;
  }
  // The first bad status is the one reported. Once this has passed, the commands read the entries
  // without checking the stream again.
  Status checked = patch->stream.status;
  if (checked.ok()) checked = check_entries(*patch);
  if (!checked.ok()) {
    err << kProgram << path << ": damaged: " << checked.message() << std::endl;
    return std::nullopt;
  }
  return patch;
}

// What inspect and verify say of a patch's signature. Nothing is shown for
// an unsigned patch where no signature is asked for, as before signatures.
struct SignatureReport {
  bool shown = false;
  bool holds = true;  // false when `trust` requires a signature that does not verify
  std::string status;
  std::string key_id;  // empty when no whole trailer was read
  std::string reason;

  // The parts for the key id and the reason drop out when they are empty, so the shortest form is
  // `Signature: ` and the status.
  std::string line() const {
    return "Signature: " + (key_id.empty() ? "" : "signed by " + key_id + ", ") + status +
           (reason.empty() ? "" : ": " + reason);
  }
  nlohmann::json json() const {
    nlohmann::json value = {{"status", status}};
    if (!key_id.empty()) value["key_id"] = key_id;
    if (!reason.empty()) value["reason"] = reason;
    return value;
  }
};

SignatureReport report_signature(OpenPatch& patch, const Trust& trust) {
  const SignatureCheck check = check_signature(patch, trust.keys);
  SignatureReport report;
  // Where no signature is required, `holds` stays true even for one that does not verify; where
  // one is, nothing but a verified signature will do.
  report.holds = !trust.required || check.status == SignatureStatus::verified;
  report.shown = trust.required || check.status != SignatureStatus::unsigned_patch;
  report.status = signature_status_name(check.status);
  // With no trusted key to compare against and none required, the result says nothing of the
  // signer, so it is worded as not checked.
  if (check.status == SignatureStatus::untrusted_key && !trust.required && trust.keys.empty()) {
    report.status = "not checked, no trusted key given";
  }
  if (check.key_id) report.key_id = key_id_hex(*check.key_id);
  report.reason = check.reason;
  return report;
}

// The whole of a small file, or nothing with the reason on `err`.
std::optional<std::string> read_small_file(const std::string& path, std::ostream& err) {
  std::ifstream in(path_from_bytes(path), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    err << kProgram << path << ": cannot be read" << std::endl;
    return std::nullopt;
  }
  return text;
}

constexpr const char* kNoSigning =
    "making keys and signing need the POSIX build of tessiver-make; this build verifies signatures only";

// A private key that signs, read from `path`; nothing with the reason on `err`.
std::optional<std::string> read_signing_key(const std::string& path, std::ostream& err) {
  if (!can_sign()) {
    err << kProgram << kNoSigning << std::endl;
    return std::nullopt;
  }
  std::optional<std::string> pem = read_small_file(path, err);
  if (!pem) return std::nullopt;
  Status signing;
  // Signs an all-zero digest as a trial and drops the result, so that a file without a usable
  // private key is refused now and not after a long comparison or copy.
  if (!signed_trailer(Digest{}, *pem, &signing)) {
    err << kProgram << path << ": " << signing.message() << std::endl;
    return std::nullopt;
  }
  return pem;
}

nlohmann::json entry_json(const FileEntry& entry) {
  std::uint64_t replaced = 0;
  for (const Chunk& chunk : entry.chunks) replaced += chunk.replacement.size();
  return {{"target_name", entry.target_name},
          {"expected_sha1", entry.expected_sha1},
          {"chunks", entry.chunks.size()},
          {"bytes_replaced", replaced}};
}

// Byte strings that are not UTF-8 come out with replacement characters.
std::string dump(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Enters `dir` when one is given; reports and returns false when it cannot.
bool enter_folder(const std::string& dir, std::ostream& err) {
  // Changes the working folder of the whole process, after which relative paths mean something
  // else. The commands therefore open the patch before they call this, and target names are then
  // found relative to `dir`.
  if (dir.empty()) return true;
  std::error_code ec;
  fs::current_path(path_from_bytes(dir), ec);
  if (ec) err << kProgram << dir << ": " << ec.message() << std::endl;
  return !ec;
}

}  // namespace

// Works in stages that each end the command on failure: signing key, pairing, checks on the output
// names, header and notes, comparison, writing. No output is opened before the last stage, so a
// refusal in an earlier one leaves existing patches as they were.
int create_patch(const CreateOptions& options, std::ostream& out, std::ostream& err) {
  std::optional<std::string> signing_key;
  if (!options.sign_key_path.empty() && !(signing_key = read_signing_key(options.sign_key_path, err)))
    return 1;
  const std::string* signer = signing_key ? &*signing_key : nullptr;
  std::vector<std::string> refusals;
  Status paired;
  const std::vector<FilePair> pairs = pair_inputs(options, refusals, &paired);
  if (!paired.ok()) {
    err << kProgram << paired.message() << std::endl;
    return 1;
  }
  // One refused file stops the run: a patch without it would not turn OLD into NEW.
  if (!refusals.empty()) {
    err << kProgram << "cannot express these changes, because a patch only overwrites bytes in place "
        << "and keeps every file's length:" << std::endl;
    for (const std::string& refusal : refusals) err << "  " << refusal << std::endl;
    return 1;
  }

  // An output over an input, or both outputs on one file, would lose one.
  std::vector<std::pair<std::string, std::string>> clashes;
  for (const std::string* output : {&options.out_path, &options.reverse_path}) {
    if (output->empty()) continue;
    for (const FilePair& pair : pairs) {
      for (const std::string* input : {&pair.old_path, &pair.new_path}) {
        if (same_file(*output, *input)) clashes.emplace_back(*output, *input);
      }
    }
  }
  for (const std::string* output : {&options.out_path, &options.reverse_path}) {
    if (!output->empty() && !options.notes_path.empty() && same_file(*output, options.notes_path)) {
      clashes.emplace_back(*output, options.notes_path);
    }
  }
  if (!options.reverse_path.empty() && same_file(options.out_path, options.reverse_path)) {
    clashes.emplace_back(options.reverse_path, options.out_path);
  }
  if (!clashes.empty()) {
    for (const auto& [output, input] : clashes) {
      err << kProgram << output << " is the same file as " << input << "; nothing was written" << std::endl;
    }
    return kExitUsage;
  }
  // A device or a folder at an output's name is not replaced by a patch.
  for (const std::string* output : {&options.out_path, &options.reverse_path}) {
    // Looks at the name itself, not at what a link leads to: a name that does not exist yet
    // passes, and so does a symbolic link.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path_from_bytes(*output), ec);
    if (!output->empty() && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status)) {
      err << kProgram << *output << " is not a regular file; nothing was written" << std::endl;
      return kExitUsage;
    }
  }

  PatchHeader header;
  header.version = options.version;
  header.update_url = options.url;
  if (!options.notes_path.empty()) {
    std::ifstream notes(path_from_bytes(options.notes_path), std::ios::binary);
    if (!notes.is_open()) {
      err << kProgram << options.notes_path << ": cannot be opened" << std::endl;
      return 1;
    }
    // At most one line end is cut off afterwards: notes ending in two newlines keep the first. The
    // two-byte form is tested before the single newline, or its carriage return would be left
    // behind.
    header.whats_new.assign(std::istreambuf_iterator<char>(notes), std::istreambuf_iterator<char>());
    // The tool ends the notes with a line end of its own.
    if (header.whats_new.ends_with("\r\n")) {
      header.whats_new.resize(header.whats_new.size() - 2);
    } else if (header.whats_new.ends_with('\n')) {
      header.whats_new.pop_back();
    }
  }

  std::uint64_t total = 0;
  for (const FilePair& pair : pairs) total += pair.size;
  // `before` is the size of the files already compared, `done` restarts with each file, and
  // `shown` is the position last printed. The line is renewed once 64 MiB more have gone by, so
  // small inputs print nothing; with 256 MiB in all, reaching 64 MiB shows 25%.
  std::uint64_t before = 0;
  std::uint64_t shown = 0;
  const auto progress = [&](std::uint64_t done) {
    if (!options.show_progress || before + done - shown < (std::uint64_t{64} << 20)) return;
    shown = before + done;
    err << "\rComparing: " << (total ? shown * 100 / total : 100) << "% of " << format_size(total) << "   "
        << std::flush;
  };

  std::vector<FileChange> changes;
  for (const FilePair& pair : pairs) {
    FileDiff diff =
        diff_files(pair.old_path, pair.new_path, options.diff, !options.reverse_path.empty(), progress);
    before += pair.size;
    if (!diff.status.ok()) {
      err << kProgram << diff.status.message() << std::endl;
      return 1;
    }
    // A file without differences gets no entry, and equal inputs give a patch with no entries
    // rather than an error.
    if (diff.runs.empty()) continue;
    changes.push_back({&pair, std::move(diff.runs), diff.old_sha1, diff.new_sha1});
  }
  if (options.show_progress && shown > 0) err << "\r" << std::string(40, ' ') << "\r" << std::flush;
  // write_changes casts the number of entries to 32 bits, so a larger one would wrap unnoticed.
  if (changes.size() > std::numeric_limits<std::uint32_t>::max()) {
    err << kProgram << "more changed files than a patch file can hold" << std::endl;
    return 1;
  }

  // The forward patch is installed before the reverse one is begun, so a failure in the second
  // leaves the first in place.
  Status written = write_changes(options.out_path, header, changes, true, options.key, signer);
  if (written.ok() && !options.reverse_path.empty()) {
    written = write_changes(options.reverse_path, header, changes, false, options.key, signer);
  }
  if (!written.ok()) {
    err << kProgram << written.message() << std::endl;
    return 1;
  }
  std::uint64_t chunk_count = 0;
  // Counts the pieces after the split, as write_changes stores them.
  for (const FileChange& change : changes) chunk_count += split_long_runs(change.runs).size();
  out << "Wrote " << options.out_path << ": " << changes.size() << " of " << count_of(pairs.size(), "file")
      << " changed, " << count_of(chunk_count, "chunk") << "." << std::endl;
  if (!options.reverse_path.empty())
    out << "Wrote " << options.reverse_path << ": the reverse patch." << std::endl;
  return 0;
}

// Gathers the entries as JSON first and draws both forms of output from that. The replacement
// bytes are dropped after each entry, so only names, hashes and counts pile up for a large patch.
// The signature is shown but does not change the exit code.
int inspect_patch(const std::string& patch_path, const std::string& key, bool json, std::ostream& out,
                  std::ostream& err, const Trust& trust) {
  std::optional<OpenPatch> patch = open_checked(patch_path, key, err);
  if (!patch) return 1;
  const SignatureReport signature = report_signature(*patch, trust);
  const PatchHeader& header = patch->header;
  nlohmann::json entries = nlohmann::json::array();
  for (std::uint32_t i = 0; i < header.entry_count; ++i)
    entries.push_back(entry_json(read_file_entry(*patch)));

  if (json) {
    nlohmann::json report = {{"update_url", header.update_url},
                             {"version", header.version},
                             {"whats_new", header.whats_new},
                             {"entry_count", header.entry_count},
                             {"entries", entries}};
    if (signature.shown) report["signature"] = signature.json();
    out << dump(report) << std::endl;
    return 0;
  }
  // What the patch says is shown as terminal-safe text, as the menu shows it.
  out << "Update URL: " << shown_text(header.update_url, out) << "\n"
      << "Version: " << shown_text(header.version, out) << "\n"
      << "Release notes:" << (header.whats_new.empty() ? "" : "\n" + shown_text(header.whats_new, out, true))
      << "\n"
      << (signature.shown ? signature.line() + "\n" : "") << "Entries: " << header.entry_count << "\n";
  for (const nlohmann::json& entry : entries) {
    out << shown_text(entry["target_name"].get<std::string>(), out) << "\n"
        << "  expected SHA-1: " << shown_text(entry["expected_sha1"].get<std::string>(), out) << "\n"
        << "  chunks: " << entry["chunks"].get<std::uint64_t>() << "\n"
        << "  bytes replaced: " << entry["bytes_replaced"].get<std::uint64_t>() << "\n";
  }
  out << std::flush;
  return 0;
}

int verify_patch(const std::string& patch_path, const std::string& dir, const std::string& key, bool json,
                 std::ostream& out, std::ostream& err, const Trust& trust) {
  std::optional<OpenPatch> patch = open_checked(patch_path, key, err);
  if (!patch) return 1;
  const SignatureReport signature = report_signature(*patch, trust);
  if (!enter_folder(dir, err)) return 1;
  if (signature.shown && !json) out << signature.line() << "\n";
  // A required signature that does not verify makes the result not ready from the start, though
  // the entries are still checked and listed. With no entries the signature alone decides.
  bool all_ready = signature.holds;
  nlohmann::json entries = nlohmann::json::array();
  for (std::uint32_t i = 0; i < patch->header.entry_count; ++i) {
    const FileEntry entry = read_file_entry(*patch);
    const EntryStatus result = check_file_entry(entry, system_file_system()).status;
    const std::string status(status_name(result));
    all_ready = all_ready && result == EntryStatus::ready;
    if (json) {
      entries.push_back({{"target_name", entry.target_name}, {"status", status}});
    } else {
      out << shown_text(entry.target_name, out) << ": " << status << "\n";
    }
  }
  if (json) {
    nlohmann::json report = {{"ready", all_ready}, {"entries", entries}};
    if (signature.shown) report["signature"] = signature.json();
    out << dump(report) << "\n";
  }
  out << std::flush;
  return all_ready ? 0 : 1;
}

namespace {

// Accepts and drops everything: the progress of a run nobody watches.
class NullBuffer : public std::streambuf {
 protected:
  // Reports success, so the stream on top stays good however much is written.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

EntryReport report_of(const FileEntry& entry, const EntryResult& result) {
  EntryReport report{entry.target_name, result.status, ""};
  if (result.status == EntryStatus::failed) report.reason = result.reason;
  return report;
}

// The worst entry decides: one failed write outweighs entries that were merely not done, and an
// empty list counts as done.
int exit_code_of(const std::vector<EntryReport>& entries) {
  int code = kExitDone;
  for (const EntryReport& entry : entries) {
    if (failed_writing(entry.status)) return kExitFailed;
    if (!is_done(entry.status)) code = kExitNotApplied;
  }
  return code;
}

// A single rolled-back entry names the whole result, whatever the exit code is.
std::string result_name(const PatchReport& report) {
  bool rolled_back = false;
  for (const EntryReport& entry : report.entries) rolled_back |= entry.status == EntryStatus::rolled_back;
  if (rolled_back) return "rolled back";
  return report.exit_code == kExitDone         ? "done"
         : report.exit_code == kExitNotApplied ? "incomplete"
                                               : "failed";
}

void print_report(const PatchReport& report, bool json, std::ostream& out) {
  if (json) {
    nlohmann::json entries = nlohmann::json::array();
    for (const EntryReport& entry : report.entries) {
      nlohmann::json item = {{"target_name", entry.target_name}, {"status", status_name(entry.status)}};
      if (!entry.reason.empty()) item["reason"] = entry.reason;
      entries.push_back(item);
    }
    out << dump({{"result", result_name(report)}, {"entries", entries}}) << "\n";
  } else {
    for (const EntryReport& entry : report.entries) {
      out << shown_text(entry.target_name, out) << ": " << status_name(entry.status)
          << (entry.reason.empty() ? "" : ": " + shown_text(entry.reason, out)) << "\n";
    }
  }
  out << std::flush;
}

}  // namespace

// With `all_or_nothing` it goes over the patch twice. The first pass only checks, and returns its
// report when an entry is neither ready nor already applied; the second applies. That one can
// still fail, as a target may change or the disk may fill in between, hence the rollback.
// Otherwise a single pass applies what it can and goes on past entries that fail.
PatchReport apply_entries(OpenPatch& patch, const ApplyContext& context, bool all_or_nothing) {
  PatchReport report;
  const std::uint32_t count = patch.header.entry_count;
  if (all_or_nothing) {
    rewind_to_entries(patch);
    bool all_ready = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      const FileEntry entry = read_file_entry(patch);
      const EntryResult result = check_file_entry(entry, context.fs);
      all_ready =
          all_ready && (result.status == EntryStatus::ready || result.status == EntryStatus::already_applied);
      report.entries.push_back(report_of(entry, result));
    }
    if (!all_ready) {
      report.exit_code = exit_code_of(report.entries);
      return report;
    }
    report.entries.clear();
  }

  // The checking pass has read the stream to the last entry, so it has to go back to the first.
  rewind_to_entries(patch);
  // What this run applied, with its line in the report, to put back should a
  // later entry fail.
  std::vector<std::pair<FileEntry, std::size_t>> applied;
  for (std::uint32_t i = 0; i < count; ++i) {
    FileEntry entry = read_file_entry(patch);
    const EntryResult result = apply_file_entry(entry, context);
    report.entries.push_back(report_of(entry, result));
    if (!all_or_nothing || is_done(result.status)) {
      // Entries that were applied before this run are not recorded, so a rollback leaves them
      // applied.
      if (all_or_nothing && result.status == EntryStatus::applied) {
        applied.emplace_back(std::move(entry), report.entries.size() - 1);
      }
      continue;
    }
    // A failed entry may have its new file in place, when only the flush of
    // its folder failed: it goes back too, from a backup that is the
    // verified original.
    if (result.status == EntryStatus::failed) (void)restore_file_entry(entry, context.fs);
    // Undone in the reverse order of applying, with each report line corrected through the index
    // saved beside its entry. With A applied, B already applied, C failing and D left, only A is
    // put back; if that works the lines read rolled back, already applied, failed, not applied.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
      const EntryResult undone = restore_file_entry(it->first, context.fs);
      EntryReport& line = report.entries[it->second];
      line.status =
          undone.status == EntryStatus::restored ? EntryStatus::rolled_back : EntryStatus::rollback_failed;
      if (undone.status != EntryStatus::restored) line.reason = undone.reason;
    }
    // The stream stands just after the failed entry, so the names of the rest can be read on from
    // there.
    for (std::uint32_t rest = i + 1; rest < count; ++rest) {
      report.entries.push_back({read_file_entry(patch).target_name, EntryStatus::not_applied, ""});
    }
    break;
  }
  report.exit_code = exit_code_of(report.entries);
  return report;
}

int apply_patch(const ApplyOptions& options, std::ostream* progress, std::ostream& out, std::ostream& err) {
  std::optional<OpenPatch> patch = open_checked(options.patch_path, options.key, err);
  if (!patch) return kExitFailed;
  // Trust is decided before the folder is entered or a target is touched.
  if (!is_trusted(*patch, options.trust)) {
    err << kNotTrustedMessage << std::endl;
    return kExitFailed;
  }
  if (!enter_folder(options.dir, err)) return kExitFailed;
  NullBuffer nothing;
  // ApplyContext takes a stream in either case, so a run without progress gets one that drops
  // everything. It also gets no pause between chunks.
  std::ostream silent(&nothing);
  const ApplyContext context{system_file_system(), progress ? *progress : silent, err,
                             progress ? std::function<void()>(pause_after_chunk) : nullptr};
  const PatchReport report = apply_entries(*patch, context, options.all_or_nothing);
  print_report(report, options.json, out);
  return report.exit_code;
}

// Goes through the entries one by one, without the checking pass of apply_entries. An entry that
// cannot be restored is told on `err` and skipped, and those restored before it stay restored.
int restore_patch(const ApplyOptions& options, std::ostream& out, std::ostream& err) {
  std::optional<OpenPatch> patch = open_checked(options.patch_path, options.key, err);
  if (!patch) return kExitFailed;
  if (!enter_folder(options.dir, err)) return kExitFailed;
  PatchReport report;
  for (std::uint32_t i = 0; i < patch->header.entry_count; ++i) {
    const FileEntry entry = read_file_entry(*patch);
    const EntryResult result = restore_file_entry(entry, system_file_system());
    if (!is_done(result.status)) {
      err << "Skipping " << shown_text(entry.target_name, err) << ": " << shown_text(result.reason, err)
          << "." << std::endl;
    }
    report.entries.push_back(report_of(entry, result));
  }
  report.exit_code = exit_code_of(report.entries);
  print_report(report, options.json, out);
  return report.exit_code;
}

// Refuses when either name is taken, even by a link that leads nowhere, so that an existing key is
// not overwritten. Both names are tested before the key is made, so a refusal writes neither file.
int make_keys(const std::string& name, std::ostream& out, std::ostream& err) {
  if (!can_sign()) {
    err << kProgram << kNoSigning << std::endl;
    return 1;
  }
  const std::string private_path = name + ".key", public_path = name + ".pub";
  for (const std::string* path : {&private_path, &public_path}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path_from_bytes(*path), ec))) {
      err << kProgram << *path << " exists; nothing was written" << std::endl;
      return kExitUsage;
    }
  }
  const std::optional<KeyPair> pair = generate_p256_key();
  if (!pair) {
    err << kProgram << "no key could be made" << std::endl;
    return 1;
  }
  // The private key is written first: a public key alone is of no use.
  for (const auto& [path, text, mode] :
       {std::tuple{&private_path, &pair->private_pem, OutputMode::owner_only},
        {&public_path, &pair->public_pem, OutputMode::new_file}}) {
    NewOutput output;
    // The mode is settled here, before the text is written, so the private key is not readable by
    // others for a moment first.
    Status status = open_output(*path, mode, &output);
    if (status.ok()) {
      status = output.file->write_at(0, reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    }
    if (status.ok()) status = install_output(output);
    if (!status.ok()) {
      err << kProgram << *path << ": " << status.message() << std::endl;
      return 1;
    }
  }
  std::string error;
  // The public key is read back from its own PEM text to get the id for the message. The files are
  // already written, so a failure here shows `?` and is no error.
  const std::vector<PublicKey> keys = read_public_keys(pair->public_pem, &error);
  out << "Wrote " << private_path << " (the private key: keep it secret) and " << public_path << ", key "
      << (keys.empty() ? "?" : key_id_hex(keys.front().id)) << "." << std::endl;
  return 0;
}

// Builds the signed file anew: copies the patch up to the end of its last entry while hashing it,
// appends a new trailer and installs the result under the old name. Copying only that far drops a
// former trailer, so signing twice leaves one signature.
int sign_patch(const std::string& patch_path, const std::string& key_path, std::ostream& out,
               std::ostream& err) {
  const std::optional<std::string> private_pem = read_signing_key(key_path, err);
  if (!private_pem) return 1;
  std::optional<OpenPatch> patch = open_checked(patch_path, std::string(obfuscation_key()), err);
  if (!patch) return 1;
  NewOutput output;
  Status status = open_output(patch_path, OutputMode::like_existing, &output);
  // The bytes up to the end of the last entry, copied and hashed in one pass.
  Sha256 sha;
  PatchStream& stream = patch->stream;
  stream.in->seekg(0, std::ios::beg);
  Bytes piece(std::size_t{1} << 20);
  bool read_ok = static_cast<bool>(*stream.in);
  // `done` is both the read position and the write offset. `status` is tested first, so nothing is
  // copied when the output could not be opened.
  for (std::uint64_t done = 0; status.ok() && read_ok && done < patch->entries_end;) {
    // Reads 1 MiB at a time and then what is left: 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB.
    // Going past entries_end would take an old trailer into the hash.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), patch->entries_end - done));
    stream.in->read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(want));
    read_ok = static_cast<std::size_t>(stream.in->gcount()) == want;
    if (!read_ok) break;
    sha.update(piece.data(), want);
    status = output.file->write_at(done, piece.data(), want);
    done += want;
  }
  if (!read_ok) {
    err << kProgram << patch_path << ": cannot be read" << std::endl;
    return 1;
  }
  Digest digest{};
  Status signing;
  std::optional<std::string> trailer;
  if (status.ok() && (!sha.finish(&digest) || !(trailer = signed_trailer(digest, *private_pem, &signing)))) {
    err << kProgram << patch_path
        << ": not signed: " << (signing.ok() ? "it could not be hashed" : signing.message()) << std::endl;
    return 1;
  }
  if (status.ok()) {
    status = output.file->write_at(patch->entries_end, reinterpret_cast<const std::uint8_t*>(trailer->data()),
                                   trailer->size());
  }
  patch.reset();  // closed before its name is given to the signed file
  if (status.ok()) status = install_output(output);
  if (!status.ok()) {
    err << kProgram << patch_path << ": " << status.message() << std::endl;
    return 1;
  }
  const TrailerRead made =
      parse_trailer(reinterpret_cast<const std::uint8_t*>(trailer->data()), trailer->size());
  out << "Signed " << patch_path << " with key " << key_id_hex(made.trailer.key_id) << "." << std::endl;
  return 0;
}

std::optional<Trust> read_trust_file(const std::string& path, std::ostream& err) {
  const std::optional<std::string> pem = read_small_file(path, err);
  if (!pem) return std::nullopt;
  std::string error;
  // The `true` is the requirement that report_signature looks at: once a trust file is given, an
  // unsigned patch no longer holds.
  Trust trust{true, read_public_keys(*pem, &error)};
  if (!error.empty()) {
    err << kProgram << path << ": " << error << std::endl;
    return std::nullopt;
  }
  return trust;
}

}  // namespace tessiver
