/*
 * Carries the steps the operation kinds share when they examine, commit and undo. Examining asks
 * the plan first and the disk second: examine_source goes through locate and inspect, which leave
 * an open file and its identity in Examined. A commit hands that file to built_result, which
 * decodes into a temporary file and checks size and digest, then finish_file and flushed make the
 * data and the names durable. Undo goes through restore_source and remove_made, which rely on the
 * journal to tell what a run made. Records are therefore added before the change they describe.
 */
#include "apply/operation_support.h"

#include <optional>

#include "apply/buffered_io.h"
#include "crypto/digest.h"

namespace tessiver {

const char* const kUpToDate = "already up to date";
const char* const kMissing = "it is missing";
const char* const kWrongResult = "the patched file does not have the expected content";
const char* const kNotExpected = "it is not the file this patch was made for";
const char* const kTaken = "something else has that name";
const char* const kChanged = "it changed while it was being patched";
const char* const kDamagedContent =
    "its data in the patch is damaged: it does not decode to the declared result";
const EntryResult kRestored{EntryStatus::restored, ""};
// Returned by remove_made when a name holds exactly the result, yet the journal has it neither as
// made nor as found.
const EntryResult kNoRecord{EntryStatus::name_taken,
                            "no record of this patch's runs says a run made it, so it stays"};

namespace {

// Opens the folder `part` inside `folder`, which is `path` beneath `root`
// less its last component `part`: one level down where the layer can, else
// (and through a link on the way, which only the root may resolve, so that
// it stays inside) from the root.
Status step_into(Folder& root, Folder& folder, const std::string& part, const std::string& path,
                 std::unique_ptr<Folder>* found) {
  Status status = folder.open_folder(part, found);
  if (status.code() == StatusCode::not_supported) return root.find_folder(path, found);
  // A link opens as not_regular here, so its kind is asked for before the root resolves it; a
  // plain file on the way keeps the error.
  if (status.code() == StatusCode::not_regular) {
    NameKind kind{};
    if (folder.kind_of(part, &kind).ok() && kind == NameKind::link) return root.find_folder(path, found);
  }
  return status;
}

// The detail of a record that answers one of `kind`.
std::string made_kind(Made kind) { return std::string(1, static_cast<char>(kind)); }

}  // namespace

// Opens the folder that holds `name` without asking whether the leaf exists. For "a/b/c.txt" it
// opens "a", then "b" from it, and gives leaf "c.txt" and parent "a/b"; a name without folders
// gets parent ".". place->folder is set only on success, while the leaf may already be filled when
// it fails.
Status locate(Folder& root, const std::string& name, bool make, Place* place, Journal* journal) {
  if (Status safe = check_target_name(name); !safe.ok()) return safe;
  std::vector<std::string> parts = split_name(name);
  if (parts.empty()) return Status::unsafe_name("the target name names no file");
  place->leaf = parts.back();
  parts.pop_back();
  std::unique_ptr<Folder> folder;
  if (Status status = root.find_folder(".", &folder); !status.ok()) return status;
  // Walked once, each folder opened from the one before it.
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path += '/';
    path += part;
    std::unique_ptr<Folder> found;
    Status status = step_into(root, *folder, part, path, &found);
    if (status.code() == StatusCode::not_found && make) {
      // The record comes before the folder: a crash in between leaves a record with no folder,
      // which undo copes with, rather than a folder nobody knows the run made.
      status = journal != nullptr ? journal->add(Made::folder, path) : Status();
      if (status.ok()) status = folder->make_folder(part);
      // The not_made record takes back the one just added, so undo won't remove a folder somebody
      // else made. Its own status replaces `changed`, which lets the walk go on into that folder.
      if (status.code() == StatusCode::changed) {
        // Made meanwhile, not by this run: it is looked at again.
        status = journal != nullptr ? journal->add(Made::not_made, path, made_kind(Made::folder)) : Status();
      }
      if (status.ok()) status = folder->sync();
      if (status.ok()) status = step_into(root, *folder, part, path, &found);
    }
    if (!status.ok()) return status;
    folder = std::move(found);
  }
  place->folder = std::move(folder);
  place->parent = path.empty() ? "." : path;
  return {};
}

// Turns a failure to reach a name into the entry's verdict. Here not_regular concerns a folder on
// the way, not the leaf, hence name_taken.
EntryResult not_located(const Status& status) {
  switch (status.code()) {
    case StatusCode::unsafe_name:
    case StatusCode::outside:
      return {EntryStatus::unsafe_path, status.message()};
    case StatusCode::not_found:
      return {EntryStatus::missing, kMissing};
    case StatusCode::not_regular:
      return {EntryStatus::name_taken, "a folder on its way is not a folder"};
    default:
      return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  }
}

// A `changed` status gets the fixed wording, since the caller's identity check failed rather than
// an operation of the system; other codes keep their own message.
EntryResult failure(const Status& status) {
  if (status.code() == StatusCode::changed) return {EntryStatus::failed, kChanged};
  return {EntryStatus::failed, status.message()};
}

namespace {

bool matches(const FileState& state, std::uint64_t size, const Sha256Digest& digest,
             const std::optional<std::uint32_t>& mode) {
  // The mode counts only where the patch states one and the file has one. The mask keeps the
  // set-ID and sticky bits, so a file with 04755 does not match a state of 0755.
  return state.size == size && state.sha256 == digest &&
         (state.mode == kModeUnset || !mode || (*mode & 07777) == state.mode);
}

// Reads the patch at any offset, for the codec.
ReadAt patch_reader(OpenPatch& patch) {
  // The stream is captured by reference and must outlive the reader. Each call moves its one
  // position, so two readers of the same patch must not run at once.
  return [&patch](std::uint64_t offset, std::uint8_t* buffer, std::size_t size, std::size_t* got) {
    std::istream& in = *patch.stream.in;
    // A read that met the end leaves eof and fail bits set, and with the fail bit seekg does
    // nothing; they are cleared before the seek and again afterwards. A short read is no error
    // here: the caller sees it in *got.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
    *got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return Status::failed("the patch file could not be read");
    in.clear();
    return Status();
  };
}

}  // namespace

// Sorts what stands at `leaf` into a Found value. Absent, not a file and unknown content are
// answers and return ok; an error status means the question could not be answered, and *found is
// then not to be used. For a regular file held->file stays open and held->checked has its
// identity, which later checked renames and removals compare against.
Status inspect(Folder& folder, const std::string& leaf, const FileState& expected, const FileState* result,
               bool lock, Held* held, Found* found, bool defer_digest) {
  NameKind kind{};
  Status status = folder.kind_of(leaf, &kind);
  if (status.code() == StatusCode::not_found) {
    *found = Found::absent;
    return {};
  }
  if (!status.ok()) return status;
  if (kind != NameKind::file) {
    *found = Found::not_file;
    return {};
  }
  status = lock ? open_locked(folder, leaf, &held->file) : folder.open(leaf, &held->file);
  // The name can go or be replaced between kind_of and the open, so both answers are possible
  // again here and are treated as they were above.
  if (status.code() == StatusCode::not_found) {
    *found = Found::absent;
    return {};
  }
  if (status.code() == StatusCode::not_regular) {
    *found = Found::not_file;
    return {};
  }
  if (status.ok()) status = held->file->identity(&held->checked);
  if (!status.ok()) return status;
  // It starts with a value so that permissions() has somewhere to write; an empty mode afterwards
  // means that this file has none, and matches() then leaves the mode out.
  std::optional<std::uint32_t> mode{0};
  if (Status read = held->file->permissions(&*mode); read.code() == StatusCode::not_supported) {
    mode.reset();
  } else if (!read.ok()) {
    return read;
  }
  const std::uint64_t size = held->checked.size;
  *found = Found::other;
  // Size alone rules a file out without reading it. With an expected size of 100 and a result of
  // 120, a file of 110 bytes is Found::other at once.
  if (size != expected.size && (result == nullptr || size != result->size)) return {};
  // Deferring works only while size can tell the two states apart. With expected 100 and result
  // 120, a file of 100 bytes can wait for the build; were both 100, it would have to be hashed now
  // to know which one it is.
  if (defer_digest && (result == nullptr || size != result->size)) {
    // Only the expected state can match: its digest is the build's to take.
    if (expected.mode == kModeUnset || !mode || (*mode & 07777) == expected.mode) {
      *found = Found::expected;
      // Found::expected is provisional from here on: whoever builds from this file must pass the
      // expected state as check_source, or its content goes unverified.
      held->digest_pending = true;
    }
    return {};
  }
  Sha256 hash;
  const StreamResult read = held->file->stream(
      [&](const std::uint8_t* data, std::size_t length) { hash.update(data, length); }, nullptr);
  // The digest is compared together with the number of bytes actually read, not the size taken at
  // the open, so a file that grew or shrank during the reading does not match.
  if (!read.read.ok()) return read.read;
  Sha256Digest digest{};
  if (Status done = hash.finish(&digest); !done.ok()) return done;
  // The result is tried first: where both states fit the file, there is nothing left to do and it
  // counts as already applied.
  if (result != nullptr && matches(*result, read.size, digest, mode)) {
    *found = Found::result;
  } else if (matches(expected, read.size, digest, mode)) {
    *found = Found::expected;
  }
  return {};
}

namespace {

// build() into `fresh`, or with none only decoded and checked; with
// `check_source`, the source is hashed from the bytes read for the build
// and must be check_source's (built_result()).
EntryResult decode_into(const Operation& op, OpenPatch& patch, File* source, File* fresh,
                        std::uint64_t at = 0, const FileState* check_source = nullptr) {
  const ContentFormat* format = content_format(op.content);
  // The stream count must be the one the format declares before the decoder sees the streams, and
  // a format that reads a source needs one open.
  if (format == nullptr || op.streams.size() != format->streams.size() ||
      (format->from_source && source == nullptr)) {
    return {EntryStatus::result_mismatch, kWrongResult};
  }
  Status status;
  Sha256Digest digest{};
  std::uint64_t written = 0;
  if (format->decode == nullptr) {
    // No decoder: the result is the source's bytes.
    Sha256 hash;
    const StreamResult copied = source->stream(
        [&](const std::uint8_t* data, std::size_t size) {
          hash.update(data, size);
          written += size;
        },
        fresh);
    // A failed read is reported ahead of a failed copy. The digest is taken from the bytes as they
    // pass, so the copy needs no second reading.
    status = copied.read.ok() ? copied.copy : copied.read;
    if (status.ok()) status = hash.finish(&digest);
    if (status.code() == StatusCode::damaged) return {EntryStatus::result_mismatch, kWrongResult};
    if (!status.ok()) return failure(status);
    if (written != op.result.size || digest != op.result.sha256)
      return {EntryStatus::result_mismatch, kWrongResult};
    return {EntryStatus::ready, ""};
  }

  // The writing and the hashes go to threads of their own where there are
  // cores for them (build_threads). The reader and the writer that hand them
  // bytes go before them.
  const unsigned threads = build_threads(std::max(op.result.size, op.source.size));
  // Threads are given out in order of need: the first to the writer, the second to the result's
  // hash, the third to the source's hash, and that one only when the source is to be checked. With
  // none, the work is done without them.
  OrderedHasher result_hash(threads >= 2);
  OrderedHasher source_hash(check_source != nullptr && threads >= 3);
  std::optional<SourceReader> reader;
  if (source != nullptr)
    reader.emplace(*source, op.source.size, check_source != nullptr ? &source_hash : nullptr);
  ResultWriter writer(fresh, at, op.result.size, result_hash, threads >= 1);
  const WriteNext out = [&](const std::uint8_t* data, std::size_t size) {
    // Refuses a chunk before it is written if it would overrun the declared result. With a result
    // of 10 bytes and 8 written, a chunk of 3 exceeds the 2 left. The min keeps the unsigned
    // subtraction from wrapping.
    if (size > op.result.size - std::min(writer.written(), op.result.size))
      return Status::damaged("more bytes than the result holds");
    return writer.write(data, size);
  };
  const ReadAt from_source = [&reader](std::uint64_t offset, std::uint8_t* buffer, std::size_t size,
                                       std::size_t* got) {
    if (!reader) return Status::damaged("its content reads a source it has none of");
    return reader->read(offset, buffer, size, got);
  };
  if (!op.streams.empty() && op.streams[0].framed) {
    // The payload is read once, front to back; its digest is checked at its end.
    const ReadAt patch_read = patch_reader(patch);
    Sha256 payload_hash;
    std::uint64_t next = op.streams[0].offset;
    const ReadAt hashing = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t size,
                               std::size_t* got) {
      // One running hash can cover the payload only if the bytes arrive in sequence, so a decoder
      // that skips or rereads is stopped here.
      if (offset != next) return Status::damaged("its payload is read out of order");
      Status read = patch_read(offset, buffer, size, got);
      payload_hash.update(buffer, *got);
      next += *got;
      return read;
    };
    status = format->decode(op.streams, hashing, from_source, op.source.size, op.result.size, out);
    Sha256Digest payload_digest{};
    // The finish call fills payload_digest before the comparison to its right reads it. The
    // position must also have reached the payload's end: a decoder that stops early is refused
    // even if it produced the whole result.
    if (status.ok() && (!payload_hash.finish(&payload_digest).ok() || payload_digest != op.payload_sha256 ||
                        next != op.streams[0].offset + op.payload_size)) {
      status = Status::damaged("its payload does not have the expected content");
    }
  } else {
    status =
        format->decode(op.streams, patch_reader(patch), from_source, op.source.size, op.result.size, out);
  }
  // The writer is finished before its count and digest are used; after a failed decode the digest
  // stays zero, and the status returns before it is compared.
  if (status.ok()) status = writer.finish(&digest);
  written = writer.written();
  // A source that is not the one expected explains whatever the build met.
  if (check_source != nullptr && reader &&
      (status.ok() || status.code() == StatusCode::damaged || status.code() == StatusCode::changed)) {
    // The source is checked even after a damaged decode, because a wrong source can cause one. The
    // entry then says mismatch, pointing at the user's file, instead of result_mismatch, which
    // points at the patch. Other failures skip this and are reported as they are.
    std::uint64_t size = 0;
    Sha256Digest source_digest{};
    Status read = reader->finish(check_source->size, &size);
    if (read.ok()) read = source_hash.finish(&source_digest);
    if (!read.ok()) return failure(read);
    if (size != check_source->size || source_digest != check_source->sha256)
      return {EntryStatus::mismatch, kNotExpected};
  }
  if (status.code() == StatusCode::damaged) return {EntryStatus::result_mismatch, kWrongResult};
  if (!status.ok()) return failure(status);
  // A decoder that ends without complaint is not enough: a result that is too short or differs in
  // content is caught here, before the caller gives the file a name.
  if (written != op.result.size || digest != op.result.sha256) {
    return {EntryStatus::result_mismatch, kWrongResult};
  }
  return {EntryStatus::ready, ""};
}

}  // namespace

EntryResult build(const Operation& op, OpenPatch& patch, File* source, File& fresh) {
  return decode_into(op, patch, source, &fresh);
}

EntryResult build_at(const Operation& op, OpenPatch& patch, File* source, File& out, std::uint64_t at) {
  return decode_into(op, patch, source, &out, at);
}

EntryResult built_result(const Operation& op, OpenPatch& patch, File* source, Working& at, Folder& folder,
                         std::unique_ptr<File>* fresh, const FileState* check_source) {
  // A prebuilt result is moved out, so it serves one call; later calls find it empty and build for
  // themselves.
  if (at.prebuilt != nullptr && *at.prebuilt) {
    *fresh = std::move(*at.prebuilt);
    // The build would have hashed the source on its way. With a prebuilt result nothing has read
    // it in this call, so a source whose digest was put off is read and compared here.
    if (check_source == nullptr || source == nullptr) return {EntryStatus::ready, ""};
    Sha256 hash;
    const StreamResult read = source->stream(
        [&](const std::uint8_t* data, std::size_t length) { hash.update(data, length); }, nullptr);
    Sha256Digest digest{};
    if (!read.read.ok()) return failure(read.read);
    if (Status done = hash.finish(&digest); !done.ok()) return failure(done);
    if (read.size != check_source->size || digest != check_source->sha256)
      return {EntryStatus::mismatch, kNotExpected};
    return {EntryStatus::ready, ""};
  }
  // The temporary file is made in the folder where the result will be named, so that taking the
  // name later is a matter within one folder.
  if (Status made = folder.create_temp(fresh); !made.ok()) return failure(made);
  return decode_into(op, patch, source, fresh->get(), 0, check_source);
}

EntryResult content_checked(const Operation& op, OpenPatch& patch, const Examining& scene,
                            const Examined& found, EntryResult examined) {
  // A source that only the plan holds has no bytes to read yet.
  if (!scene.decode || examined.status != EntryStatus::ready || found.planned) return examined;
  const ContentFormat* format = content_format(op.content);
  // With no source file open there is nothing to decode from, and the verdict reached so far
  // stands.
  if (format != nullptr && format->from_source && found.held.file == nullptr) return examined;
  EntryResult checked = check_content(op, patch, found.held.file.get());
  return checked.status == EntryStatus::ready ? examined : checked;
}

EntryResult check_content(const Operation& op, OpenPatch& patch, File* source) {
  // No decoder: the result is the source's bytes, already checked.
  if (const ContentFormat* format = content_format(op.content);
      format != nullptr && format->decode == nullptr)
    return {EntryStatus::ready, ""};
  // Without an output file the decode still runs in full and checks size and digest, but keeps
  // nothing. A mismatch is reworded, since no patched file exists yet and the fault lies in the
  // patch's data.
  EntryResult decoded = decode_into(op, patch, source, nullptr);
  if (decoded.status == EntryStatus::result_mismatch) decoded.reason = kDamagedContent;
  return decoded;
}

Status finish_file(const Operation& op, File& fresh, File* source) {
  Status status;
  if (source != nullptr) status = fresh.copy_metadata_from(*source, false);
  // The mode comes after the copied metadata so that the result's own bits win. With no mode
  // stated, the source's metadata stands, or the defaults apply if there is no source. The sync is
  // last, so content and bits are flushed before the file gets its name.
  if (status.ok() && op.result.mode != kModeUnset) status = fresh.set_permissions(op.result.mode);
  if (status.ok() && op.result.mode == kModeUnset && source == nullptr)
    status = fresh.use_default_permissions();
  if (status.ok()) status = fresh.sync();
  return status;
}

EntryResult flushed(Folder& folder) {
  if (Status status = folder.sync(); !status.ok()) {
    EntryResult failed = failure(status);
    // The rename has already happened when this sync fails; in_place tells the caller that the
    // failed entry nevertheless stands changed on disk.
    failed.in_place = true;
    return failed;
  }
  return {EntryStatus::applied, ""};
}

// Asked during examination, so that a name that fits by itself but not with four more characters
// is refused before anything is built.
EntryResult backup_named(Place& place) {
  if (place.folder->may_name(place.leaf + ".bak").ok()) return {EntryStatus::ready, ""};
  return {EntryStatus::name_too_long,
          "its backup name " + place.leaf + ".bak is longer than this system allows"};
}

EntryResult name_may_go(const Examined& found, EntryResult examined) {
  // An earlier verdict passes through untouched, and a name that is only planned, or whose folder
  // was not found, has nothing on disk to ask about.
  if (examined.status != EntryStatus::ready || found.planned || !found.place.folder) return examined;
  if (Status may = found.place.folder->may_change_name(found.place.leaf); !may.ok())
    return {EntryStatus::not_writable, may.message()};
  return examined;
}

// An ok status with *planned empty means the plan doesn't decide this name, and the disk is to be
// asked. Callers must look at both, since an entry can also say that the name is absent.
Status seen_in_plan(const Examining& scene, const std::string& name, std::optional<PlannedName>* planned) {
  planned->reset();
  if (Status safe = check_target_name(name); !safe.ok()) return safe;
  const std::vector<std::string> parts = split_name(name);
  if (parts.empty()) return Status::unsafe_name("the target name names no file");
  return planned_at(scene.plan, parts, planned);
}

// Does for a planned name what inspect does for one on disk, from the recorded state instead of
// the bytes. A mode left unset on either side is not compared, and the result is again tried
// before the expected state.
Found planned_file(const PlannedName& name, const FileState& expected, const FileState* result) {
  if (name.kind == PlannedName::Kind::absent) return Found::absent;
  if (name.kind != PlannedName::Kind::file) return Found::not_file;
  const auto same = [&name](const FileState& state) {
    return state.size == name.state.size && state.sha256 == name.state.sha256 &&
           (state.mode == kModeUnset || name.state.mode == kModeUnset || state.mode == name.state.mode);
  };
  if (result != nullptr && same(*result)) return Found::result;
  if (same(expected)) return Found::expected;
  return Found::other;
}

namespace {

// The place of a name the plan decided: the root, for its limits, and the
// name's leaf.
Status planned_place(const Examining& scene, const std::string& name, Place* place) {
  std::vector<std::string> parts = split_name(name);
  place->leaf.clear();
  if (!parts.empty()) place->leaf = std::move(parts.back());
  place->parent.assign(1, '.');  // "." (a plain assignment trips a false -Wrestrict)
  return scene.root.find_folder(".", &place->folder);
}

}  // namespace

// Ready means that the source stands as op.source describes it; every other case returns with its
// own status, and found->found keeps the finer answer for callers such as the remove. With a null
// `result`, already_applied cannot come out of here. For a planned source no file is opened, so
// found->held stays empty.
EntryResult examine_source(const Operation& op, const Examining& scene, const FileState* result,
                           Examined* found) {
  std::optional<PlannedName> planned;
  Status seen = seen_in_plan(scene, op.path, &planned);
  if (seen.ok() && planned) {
    found->planned = true;
    found->found = planned_file(*planned, op.source, result);
    seen = planned_place(scene, op.path, &found->place);
    if (!seen.ok()) return {EntryStatus::unreadable, "it cannot be read: " + seen.message()};
  } else {
    if (seen.ok()) seen = locate(scene.root, op.path, false, &found->place);
    if (!seen.ok()) {
      // A missing folder on the way means that the file is missing too, and is noted as absent so
      // that callers can go on to look for its backup.
      if (seen.code() != StatusCode::not_found) return not_located(seen);
      found->found = Found::absent;
      return {EntryStatus::missing, kMissing};
    }
    if (Status status = inspect(*found->place.folder, found->place.leaf, op.source, result, scene.lock,
                                &found->held, &found->found, scene.defer_digest);
        !status.ok()) {
      return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
    }
  }
  switch (found->found) {
    case Found::absent:
      return {EntryStatus::missing, kMissing};
    case Found::not_file:
      return {EntryStatus::not_regular, "it is not a regular file"};
    case Found::other:
      return {EntryStatus::mismatch, kNotExpected};
    case Found::result:
      return {EntryStatus::already_applied, kUpToDate};
    case Found::expected:
      break;
  }
  return {EntryStatus::ready, ""};
}

// Finds where the backup of `name` would be, following folders that were themselves renamed. For
// "a/b/c" where "a" became "a.bak", it opens "a.bak", then "b" inside it, and gives parent
// "a.bak/b" and leaf "c.bak". The leaf need not exist.
Status locate_backup(Folder& root, const std::string& name, Place* place) {
  if (Status safe = check_target_name(name); !safe.ok()) return safe;
  std::vector<std::string> parts = split_name(name);
  if (parts.empty()) return Status::unsafe_name("the target name names no file");
  place->leaf = parts.back() + ".bak";
  parts.pop_back();
  std::unique_ptr<Folder> folder;
  if (Status status = root.find_folder(".", &folder); !status.ok()) return status;
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path += '/';
    path += part;
    std::unique_ptr<Folder> found;
    // A folder that went may have been made again as a link or a file.
    NameKind kind{};
    NameKind kept{};
    // Without this test a file made in the folder's place would end the walk with an error, and a
    // link could lead it into an unrelated folder. Both the changed kind and a folder at the .bak
    // name are needed.
    const bool remade = folder->kind_of(part, &kind).ok() && kind != NameKind::folder &&
                        folder->kind_of(part + ".bak", &kept).ok() && kept == NameKind::folder;
    Status status = remade ? Status::not_found("it went") : step_into(root, *folder, part, path, &found);
    if (status.code() == StatusCode::not_found) {
      path += ".bak";
      status = step_into(root, *folder, part + ".bak", path, &found);
    }
    if (!status.ok()) return status;
    folder = std::move(found);
  }
  place->parent = path.empty() ? "." : path;
  place->folder = std::move(folder);
  return {};
}

bool kept_as_backup(const Operation& op, const Examining& scene) {
  std::optional<PlannedName> planned;
  if (!seen_in_plan(scene, op.path + ".bak", &planned).ok()) return false;
  // The plan's entry is final: if it says that the backup is absent or different, the disk is not
  // consulted.
  if (planned) return planned_file(*planned, op.source, nullptr) == Found::expected;
  Place place;
  Held held;
  Found found{};
  return locate_backup(scene.root, op.path, &place).ok() &&
         inspect(*place.folder, place.leaf, op.source, nullptr, false, &held, &found).ok() &&
         found == Found::expected;
}

// Tells whether the name on disk already holds what the whole plan leaves there in the end, which
// lets an operation that gave up the name earlier count as done. It says no without a whole plan,
// when earlier operations decide the name, or when the outcome leaves it absent.
bool remade_in_place(const Operation& op, const Examining& scene) {
  std::optional<PlannedName> planned;
  std::optional<PlannedName> then;
  if (scene.whole == nullptr || !seen_in_plan(scene, op.path, &planned).ok() || planned ||
      !planned_at(scene.whole->outcome, split_name(op.path), &then).ok() || !then ||
      then->kind == PlannedName::Kind::absent)
    return false;
  Place place;
  std::optional<NameKind> kind;
  if (!kind_at(scene.root, op.path, &place, &kind).ok() || !kind) return false;
  FileIdentity checked;
  Held held;
  Found found{};
  switch (then->kind) {
    case PlannedName::Kind::folder:
      // For a folder its presence is enough; links are compared by text and files by their full
      // state.
      return kind == NameKind::folder;
    case PlannedName::Kind::link:
      return kind == NameKind::link && is_link_to(*place.folder, place.leaf, then->text, &checked);
    case PlannedName::Kind::file:
      return kind == NameKind::file &&
             inspect(*place.folder, place.leaf, then->state, nullptr, false, &held, &found).ok() &&
             found == Found::expected;
    case PlannedName::Kind::absent:
      break;
  }
  return false;
}

// A name that isn't there is an ok status with an empty kind. If a folder on the way was missing,
// place->folder was not set either, so a caller that goes on to use it must locate the name again.
Status kind_at(Folder& root, const std::string& name, Place* place, std::optional<NameKind>* kind) {
  Status status = locate(root, name, false, place);
  if (status.code() == StatusCode::not_found) {
    kind->reset();
    return {};
  }
  if (!status.ok()) return status;
  NameKind found{};
  status = place->folder->kind_of(place->leaf, &found);
  if (status.code() == StatusCode::not_found) {
    kind->reset();
    return {};
  }
  if (status.ok()) *kind = found;
  return status;
}

// Like kind_at, but as the operations before this one leave things. For a planned name the place
// has the root as its folder, not the real parent, so callers check *planned before they touch the
// disk through it.
Status kind_seen(const Examining& scene, const std::string& name, Place* place, std::optional<NameKind>* kind,
                 std::optional<PlannedName>* planned) {
  kind->reset();
  Status status = seen_in_plan(scene, name, planned);
  if (status.code() == StatusCode::not_found) return {};
  if (!status.ok()) return status;
  if (!*planned) return kind_at(scene.root, name, place, kind);
  switch ((*planned)->kind) {
    case PlannedName::Kind::absent:
      break;
    case PlannedName::Kind::file:
      *kind = NameKind::file;
      break;
    case PlannedName::Kind::folder:
      *kind = NameKind::folder;
      break;
    case PlannedName::Kind::link:
      *kind = NameKind::link;
      break;
  }
  return planned_place(scene, name, place);
}

bool ends_in_bak(const std::string& name) {
  // The name must have something before the ending: "a.bak" with 5 characters passes, ".bak" with
  // 4 does not.
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") == 0;
}

bool is_link_to(Folder& folder, const std::string& leaf, const std::string& text, FileIdentity* checked) {
  std::string read;
  // The identity is taken before the text is read. A link swapped in between then fails the later
  // checked rename instead of going under the old identity. `checked` may be filled even when the
  // answer is no.
  return folder.identity_of(leaf, checked).ok() && folder.read_link(leaf, &read).ok() && read == text;
}

// Returns `changed` when somebody else made the folder first, after withdrawing the record; unlike
// locate, it leaves it to the caller to decide what that means.
Status make_recorded_folder(Working& at, Place& place, const std::string& path) {
  if (Status status = at.journal.add(Made::folder, path); !status.ok()) return status;
  Status status = place.folder->make_folder(place.leaf);
  if (status.code() == StatusCode::changed) {
    if (Status answered = at.journal.add(Made::not_made, path, made_kind(Made::folder)); !answered.ok())
      return answered;
  }
  return status;
}

Status take_privileges(Working& at, const std::string& path, File& file, std::string* taken) {
  taken->clear();
  std::string held;
  // A file without privileges returns ok with `taken` empty, and nothing is written to the
  // journal.
  if (Status status = file.privileges(&held); !status.ok() || held.empty()) return status;
  // Recorded before they are cleared, so a crash in between cannot lose them. `taken` is filled
  // only once they are gone, yet before the sync, so a caller that sees the sync fail still knows
  // what to give back.
  if (Status status = at.journal.add(Made::privileges, path, held); !status.ok()) return status;
  if (Status status = file.set_privileges(""); !status.ok()) return status;
  *taken = std::move(held);
  return file.sync();
}

Status remove_made_folder(Folder& root, const std::string& path, bool* kept) {
  *kept = false;
  Place place;
  std::optional<NameKind> kind;
  // A file or link on the way (put back by restore) holds no folder a run made.
  if (Status status = kind_at(root, path, &place, &kind); !status.ok())
    return status.code() == StatusCode::not_regular ? Status() : status;
  if (kind != NameKind::folder) return {};
  std::unique_ptr<Folder> inside;
  std::vector<std::string> names;
  FileIdentity checked;
  Status status = root.find_folder(path, &inside);
  if (status.ok()) status = inside->names(&names);
  if (!status.ok()) return status;
  // The handle opened for the listing is let go before the removal, as with files that Windows
  // will not remove while open.
  inside.reset();
  if (!names.empty()) {
    *kept = true;  // what is left in it is not this patch's
    return {};
  }
  status = place.folder->identity_of(place.leaf, &checked);
  if (status.ok()) status = place.folder->remove_folder(place.leaf, checked);
  if (status.ok()) status = place.folder->sync();
  return status;
}

// Works from the innermost folder outwards: for "a/b/c.txt" first "a/b", then "a". It stops at the
// first folder the journal doesn't list as made or that still holds something, since the ones
// around it cannot be empty then.
Status remove_made_folders(Working& at, const std::string& path) {
  std::vector<std::string> parts = split_name(path);
  if (!parts.empty()) parts.pop_back();
  for (; !parts.empty(); parts.pop_back()) {
    std::string folder_path;
    for (const std::string& part : parts) folder_path += (folder_path.empty() ? "" : "/") + part;
    if (!at.journal.made(Made::folder, folder_path)) return {};
    bool kept = false;
    if (Status status = remove_made_folder(at.root, folder_path, &kept); !status.ok() || kept) return status;
  }
  return {};
}

EntryResult not_put_back(const Status& status, Place& place) {
  NameKind kind{};
  // `changed` can mean either that the backup is no longer the file checked or that the target
  // name was taken; looking at the name tells which.
  if (status.code() == StatusCode::changed && place.folder->kind_of(place.leaf, &kind).ok())
    return {EntryStatus::name_taken, "something else took its name meanwhile"};
  return failure(status);
}

// Renames NAME.bak back after checking it against op.source under a lock. The identity from that
// check goes into the rename, so a backup swapped in between is not put back.
EntryResult put_back(const Operation& op, Working& at, Place& place, bool replaces) {
  Held held;
  Found found{};
  const std::string backup = place.leaf + ".bak";
  if (Status status = inspect(*place.folder, backup, op.source, nullptr, true, &held, &found); !status.ok())
    return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  if (found == Found::absent)
    return {EntryStatus::backup_missing, "there is no " + op.path + ".bak to restore it from"};
  if (found != Found::expected)
    return {EntryStatus::backup_mismatch, op.path + ".bak is not the file this patch was made for"};
  // With a second hard link, writes through the other name would also change the restored file, so
  // such a backup is refused.
  if (held.checked.links > 1) return {EntryStatus::backup_linked, op.path + ".bak has other names"};
  Status status = replaces ? place.folder->rename_checked(backup, held.checked, place.leaf)
                           : place.folder->rename_checked_new(backup, held.checked, place.leaf);
  if (!status.ok()) return not_put_back(status, place);
  // Given back once it is no longer a backup, so that no backup ever holds
  // them: a crash in between leaves the file without them.
  if (const std::optional<std::string> taken = at.journal.privileges(op.path)) {
    status = held.file->set_privileges(*taken);
    if (status.ok()) status = held.file->sync();
  }
  if (status.ok()) status = place.folder->sync();
  return status.ok() ? kRestored : failure(status);
}

// Removes a name this run made, then the folders made for it. Without a record the name is left
// alone: an unreadable or different file counts as restored, and one that equals the result gives
// kNoRecord, unless the journal says it was found there.
EntryResult remove_made(const Operation& op, const std::string& name, Working& at) {
  const auto folders_too = [&](EntryResult result) {
    if (result.status != EntryStatus::restored) return result;
    const Status status = remove_made_folders(at, name);
    return status.ok() ? result : failure(status);
  };
  const bool made = at.journal.made(Made::file, name);
  Place place;
  Status status = locate(at.root, name, false, &place);
  // A name already gone still has its folders cleaned up, so an undo that was cut short after the
  // removal can be finished by running it again.
  if (status.code() == StatusCode::not_found || (!made && !status.ok())) return folders_too(kRestored);
  if (!status.ok()) return not_located(status);
  Held held;
  Found found{};
  status = inspect(*place.folder, place.leaf, op.result, nullptr, true, &held, &found);
  if (!made && !status.ok()) return kRestored;
  if (!status.ok()) return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  if (found == Found::absent) return folders_too(kRestored);
  if (!made) return found == Found::expected && !at.journal.found(name) ? kNoRecord : kRestored;
  // The run made this name, but its content has changed since, so it is kept and reported.
  if (found != Found::expected) return {EntryStatus::mismatch, "it no longer holds what this patch made"};
  held.file.reset();  // Windows removes no name that is held open
  status = place.folder->remove_name(place.leaf, held.checked);
  if (status.ok()) status = place.folder->sync();
  return status.ok() ? folders_too(kRestored) : failure(status);
}

// Brings the source back under its own name from the backup. A source already there in its
// expected state needs nothing, which makes a repeated undo harmless.
EntryResult restore_source(const Operation& op, Working& at, bool replaces) {
  Place place;
  if (Status status = locate(at.root, op.path, false, &place); !status.ok()) return not_located(status);
  Held held;
  Found found{};
  if (Status status = inspect(*place.folder, place.leaf, op.source, nullptr, false, &held, &found);
      !status.ok())
    return {EntryStatus::unreadable, "it cannot be read: " + status.message()};
  if (found == Found::expected) return kRestored;
  if (found != Found::absent && !replaces) {
    // Left in place by the run (changed by the user, say), with no backup:
    // nothing of it to restore.
    NameKind kind{};
    // A leftover file with no backup is taken as never moved. With a backup beside it, the name is
    // in the way and the restore cannot go on. Where `replaces` is set, as for an update, this
    // block is skipped.
    if (place.folder->kind_of(place.leaf + ".bak", &kind).code() == StatusCode::not_found) return kRestored;
    return {EntryStatus::name_taken, kTaken};
  }
  // The file at the target name is closed first, because the rename in put_back may have to
  // replace it.
  held.file.reset();
  return put_back(op, at, place, replaces);
}

}  // namespace tessiver
