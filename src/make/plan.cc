// The operations of a delta patch, planned from two trees.
#include "make/plan.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <set>

#include "crypto/digest.h"
#include "make/deltas.h"
#include "patchfile/backup_names.h"
#include "patchfile/link_texts.h"
#include "platform/bytes.h"
#include "platform/file_system.h"

namespace tessiver {

namespace {

// Candidates a changed move is tried against, for each added file.
constexpr std::size_t kMoveCandidates = 4;

// `status`, its message after the name of the file it is about.
Status named(const std::string& path, const Status& status) {
  return status.ok() ? status : Status::error(status.code(), path + ": " + status.message());
}

// Reads the file at `path` once, from one opening: its size and SHA-256
// into `state`, and its bytes into `bytes` when asked for, so that what is
// encoded is what is hashed even when the file is replaced meanwhile.
// `expected` bytes (the size the tree listed) are set aside at once, so that
// the bytes are not copied as they grow.
Status read_file(FileSystem& file_system, const std::string& path, FileState* state,
                 std::string* bytes = nullptr, std::uint64_t expected = 0) {
  std::unique_ptr<Folder> folder;
  std::string leaf;
  std::unique_ptr<File> file;
  Status status = file_system.find_path(path, &folder, &leaf);
  if (status.ok()) status = folder->open(leaf, &file);
  if (!status.ok()) return Status::failed(path + ": cannot be read: " + status.message());
  Sha256 sha;
  if (bytes) bytes->clear();
  StreamResult read;
  try {
    if (bytes) bytes->reserve(static_cast<std::size_t>(expected));
    read = file->stream(
        [&](const std::uint8_t* data, std::size_t size) {
          sha.update(data, size);
          if (bytes) bytes->append(reinterpret_cast<const char*>(data), size);
        },
        nullptr);
  } catch (const std::bad_alloc&) {
    return Status::failed(path + ": out of memory reading it");
  }
  state->size = read.size;
  if (!read.read.ok() || !sha.finish(&state->sha256).ok())
    return Status::failed(path + ": cannot be read" + (read.read.ok() ? "" : ": " + read.read.message()));
  return {};
}

// The zstd level that estimates what the whole file would take.
constexpr int kQuickLevel = 3;

// The two contents of a file, and the bytes each takes in its operation
// (the whole file's maybe an estimate, when it cannot be the smaller); in
// format 3 each made one is framed in the store.
struct Contents {
  std::vector<EncodedStream> whole;
  std::vector<EncodedStream> delta;
  std::uint64_t whole_size = 0;
  std::uint64_t delta_size = 0;
  std::optional<PayloadRef> whole_payload;
  std::optional<PayloadRef> delta_payload;
};

// Where a plan's contents go, and the file whose contents are being made.
struct Making {
  FileSystem& file_system;
  const DiffSettings& settings;
  const PlanOutput& output;
  PlanStep step;

  // The next file's contents are being made.
  void next(const std::string& name) {
    step.name = &name;
    ++step.file;
  }
  void tell(PlanStep::Stage stage, std::uint64_t done, std::uint64_t total) {
    if (!output.progress) return;
    step.stage = stage;
    step.done = done;
    step.total = total;
    output.progress(step);
  }
  EncodeProgress encoding(std::uint64_t total) {
    if (!output.progress) return nullptr;
    return [this, total](std::uint64_t done) { tell(PlanStep::encoding, done, total); };
  }
};

// Memory a delta takes besides its files, the suffix arrays and the
// encoding buffers: the buckets of a large source (64 MiB), the blocks
// found, the threads' stacks and zstd's workers; the buckets of each further
// segment indexed at once; and the smallest segment of the source worth
// matching against.
constexpr std::uint64_t kDifferTables = std::uint64_t{128} << 20;
constexpr std::uint64_t kSegmentBuckets = std::uint64_t{64} << 20;
constexpr std::uint64_t kSmallestSegment = std::uint64_t{8} << 20;
// Segments of a large source indexed side by side where the budget leaves
// room for that many at once, each on a core of its own.
constexpr std::uint64_t kSegmentsAtOnce = 4;

// `settings` for a delta of OLD's `old_size` bytes to NEW's `new_size` within
// `settings.memory`, into `*fitted`: both files are held while they are
// matched (with 4 bytes of suffix array a source byte indexed), then NEW and
// its raw delta, and, unless the streams are `framed` as they are encoded
// (whose frame groups the tables hold), an encoding buffer as large. A
// source too large to be indexed whole is indexed in segments, up to four at
// once, beside its coarse index (under a quarter of a byte a source byte).
// The segments' size depends on the budget and the sizes alone, so that the
// patch does too. False when no segment fits.
bool fit_budget(const DiffSettings& settings, std::uint64_t old_size, std::uint64_t new_size, bool framed,
                DiffSettings* fitted) {
  *fitted = settings;
  if (settings.memory == 0) return true;
  const std::uint64_t budget = settings.memory;
  const std::uint64_t held = old_size + new_size + kDifferTables;
  const std::uint64_t encoding_copies = framed ? 2 : 3;
  if (held >= budget || new_size > (budget - kDifferTables) / encoding_copies) return false;
  if ((budget - held) / 4 >= old_size) return true;
  const std::uint64_t coarse = old_size / 4;
  if (held + coarse >= budget) return false;
  const std::uint64_t room = budget - held - coarse;
  for (std::uint64_t at_once = kSegmentsAtOnce; at_once >= 1; --at_once) {
    // Each segment beyond the first has buckets of its own.
    const std::uint64_t buckets = (at_once - 1) * kSegmentBuckets;
    if (room <= buckets) continue;
    const std::uint64_t segment = (room - buckets) / at_once / 4;
    if (segment < kSmallestSegment) continue;
    fitted->whole_limit = std::min({settings.whole_limit, segment, old_size - 1});
    fitted->indexes_at_once = static_cast<unsigned>(at_once);
    return true;
  }
  return false;
}

// One pass over the file at `path` for frame_whole(), hashed as it is read:
// the first sets the size and SHA-256 of `state`, a later one that reads
// other bytes fails.
RawPass file_pass(FileSystem& file_system, const std::string& path, FileState* state) {
  auto first = std::make_shared<bool>(true);
  return [&file_system, path, state, first](const RawFeed& feed) -> Status {
    std::unique_ptr<Folder> folder;
    std::string leaf;
    std::unique_ptr<File> file;
    Status status = file_system.find_path(path, &folder, &leaf);
    if (status.ok()) status = folder->open(leaf, &file);
    if (!status.ok()) return Status::failed("cannot be read: " + status.message());
    Sha256 sha;
    Status fed;
    const StreamResult read = file->stream(
        [&](const std::uint8_t* data, std::size_t size) {
          sha.update(data, size);
          if (fed.ok()) fed = feed(data, size);
        },
        nullptr);
    if (!read.read.ok()) return Status::failed("cannot be read: " + read.read.message());
    if (!fed.ok()) return fed;
    FileState seen;
    seen.size = read.size;
    if (!sha.finish(&seen.sha256).ok()) return Status::failed("cannot be read");
    if (!*first)
      return seen.size == state->size && seen.sha256 == state->sha256
                 ? Status()
                 : Status::failed("changed while it was being read");
    *first = false;
    state->size = seen.size;
    state->sha256 = seen.sha256;
    return {};
  };
}

// The whole file of `raw_size` bytes that `pass` gives into `contents`:
// framed into the store when there is one, else encoded from `bytes`.
Status make_whole(Making& making, std::uint64_t raw_size, const RawPass& pass, const std::string* bytes,
                  Contents* contents) {
  contents->whole.resize(1);
  PayloadStore* store = making.output.payloads;
  if (!store) {
    Status encoded = encode_stream(*bytes, making.settings.level, &contents->whole[0]);
    contents->whole_size = streams_record_size(contents->whole);
    return encoded;
  }
  store->begin();
  PayloadRef ref;
  Status framed = frame_whole(raw_size, pass, making.settings.level, *store, &contents->whole[0],
                              making.encoding(raw_size));
  if (framed.ok()) framed = store->finish(&ref);
  contents->whole_payload = ref;
  contents->whole_size = framed_streams_size(contents->whole, ref.size);
  return framed;
}

// Gives back the room of the payloads of `contents` that are not taken, the
// last made first.
void discard(Making& making, const std::optional<PayloadRef>& whole, const std::optional<PayloadRef>& delta) {
  if (!making.output.payloads) return;
  for (const auto* payload : {&whole, &delta}) {
    if (*payload) making.output.payloads->discard(**payload);
  }
}

// The delta and the whole file of NEW's bytes over OLD's, each file read
// once; what was read is described in `old_state` and `new_state` (size and
// SHA-256), which the operation then carries. Where no delta fits the
// memory budget (by the sizes `old_size` and `new_size` that the trees
// listed), only the whole file is made, and `contents->delta` stays empty;
// in format 3 it is then framed as NEW is read.
Status make_contents(Making& making, const std::string& old_path, const std::string& new_path,
                     std::uint64_t old_size, std::uint64_t new_size, Contents* contents, FileState* old_state,
                     FileState* new_state) {
  FileSystem& file_system = making.file_system;
  const DiffSettings& settings = making.settings;
  PayloadStore* store = making.output.payloads;
  std::string old_bytes, new_bytes;
  DiffSettings fitted;
  if (!fit_budget(settings, old_size, new_size, store != nullptr, &fitted)) {
    Status read = read_file(file_system, old_path, old_state);
    if (read.ok() && !store) read = read_file(file_system, new_path, new_state, &new_bytes, new_size);
    if (!read.ok()) return read;
    return named(new_path, make_whole(making, new_size, file_pass(file_system, new_path, new_state),
                                      &new_bytes, contents));
  }
  Status read = read_file(file_system, old_path, old_state, &old_bytes, old_size);
  if (read.ok()) read = read_file(file_system, new_path, new_state, &new_bytes, new_size);
  RawDelta delta;
  if (making.output.progress) {
    fitted.progress = [&making](std::uint64_t done, std::uint64_t total) {
      making.tell(PlanStep::matching, done, total);
    };
  }
  if (read.ok()) read = named(new_path, file_delta(old_bytes, new_bytes, fitted, &delta));
  if (!read.ok()) return read;
  // Each input goes as soon as nothing needs it, so that encoding does not
  // hold them too.
  std::string().swap(old_bytes);
  Status encoded;
  if (store) {
    store->begin();
    PayloadRef ref;
    encoded = frame_delta(delta, settings.level, *store, &contents->delta,
                          making.encoding(delta.steps.size() * 24 + delta.diff.size() + delta.extra.size()));
    if (encoded.ok()) encoded = store->finish(&ref);
    contents->delta_payload = ref;
    contents->delta_size = framed_streams_size(contents->delta, ref.size);
  } else {
    encoded = encode_delta(delta, settings.level, &contents->delta);
    contents->delta_size = streams_record_size(contents->delta);
  }
  delta = RawDelta();
  // The whole file at the full level is slow on large files: it is made
  // only when a quick estimate of it comes within twice the delta's size
  // (the full level saves far less than half over the quick one), else the
  // delta is the smaller for certain.
  std::uint64_t quick = 0;
  if (encoded.ok()) encoded = estimate_stream(new_bytes, kQuickLevel, &quick);
  if (encoded.ok() && quick < 2 * contents->delta_size) {
    encoded = make_whole(making, new_bytes.size(), memory_pass(new_bytes), &new_bytes, contents);
  } else if (encoded.ok()) {
    contents->whole_size = streams_record_size({EncodedStream{Codec::zstd, new_bytes.size(), {}, 0}}) + quick;
  }
  return named(new_path, encoded);
}

// The whole file or the delta of `contents` into `op`; the other's payload
// given back.
void take(Making& making, Contents&& contents, bool whole, OperationToWrite* op) {
  op->content = whole ? ContentKind::whole : ContentKind::delta;
  op->streams = std::move(whole ? contents.whole : contents.delta);
  const std::optional<PayloadRef>& payload = whole ? contents.whole_payload : contents.delta_payload;
  if (payload) {
    op->framed = true;
    op->payload_at = payload->at;
    op->payload_size = payload->size;
    op->payload_sha256 = payload->sha256;
  }
  if (whole) {
    discard(making, std::nullopt, contents.delta_payload);
  } else {
    discard(making, contents.whole_payload, std::nullopt);
  }
}

// The smaller of the two contents, the whole file when no larger.
void take_smaller(Making& making, Contents&& contents, OperationToWrite* op) {
  const bool whole = contents.delta.empty() || contents.whole_size <= contents.delta_size;
  take(making, std::move(contents), whole, op);
}

// A file's result mode: NEW's bits where its mode differs from OLD's, set-ID
// and sticky bits included, else the source's (unset). Those bits are never
// given, so a file that loses them in NEW gets its bits set, which drops them.
std::uint32_t changed_mode(const TreeNode& old_node, const TreeNode& new_node) {
  const bool same = old_node.mode == new_node.mode && old_node.special == new_node.special;
  return same ? kModeUnset : new_node.mode;
}

// The differences of two trees by kind, each list in byte order; files in
// both are told apart by their digests later.
struct Differences {
  std::vector<std::string> updates, removed_files, added_files;
  std::vector<std::string> removed_links, added_links, removed_folders, added_folders;
  std::vector<std::string> folder_modes;  // folders in both whose bits differ
};

// Why the link at `name` holding `text` cannot be in a patch, or nothing:
// OLD's links as their own text says, NEW's through all of NEW's links, as
// applying leaves them.
std::optional<std::string> link_refusal(const std::string& name, const std::string& text,
                                        const LinkLookup* new_links) {
  const Status status =
      new_links ? check_link_resolves(name, text, *new_links)
                : check_link_text(text, static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')));
  if (status.ok()) return std::nullopt;
  const bool loop = status.message() == kLinkLoop;
  return name + ": a symbolic link that leads " + (loop ? "through a loop of links" : "out of the folder") +
         " (" + text + ")";
}

void compare_trees(const Tree& old_tree, const Tree& new_tree, Differences* diff,
                   std::vector<std::string>* refusals) {
  const LinkLookup new_links = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = new_tree.find(name);
    if (found == new_tree.end() || found->second.kind != TreeNode::link) return std::nullopt;
    return found->second.link_text;
  };
  std::set<std::string> names;
  for (const auto& [name, node] : old_tree) names.insert(name);
  for (const auto& [name, node] : new_tree) names.insert(name);
  for (const std::string& name : names) {
    const auto o = old_tree.find(name), n = new_tree.find(name);
    const TreeNode* old_node = o == old_tree.end() ? nullptr : &o->second;
    const TreeNode* new_node = n == new_tree.end() ? nullptr : &n->second;
    if ((old_node && old_node->kind == TreeNode::other) || (new_node && new_node->kind == TreeNode::other)) {
      refusals->push_back(name + ": not a regular file, link or folder");
      continue;
    }
    // A name no applier could reach, told once for the first of a branch.
    if (Status within = check_name_limits(name, true); !within.ok()) {
      if (check_name_limits(parent_name(name), true).ok())
        refusals->push_back(name + ": " + within.message());
      continue;
    }
    const auto kind = [](const TreeNode* node, TreeNode::Kind k) { return node && node->kind == k; };
    // Every link of NEW, changed or not, as the others lead it; OLD's that go.
    std::optional<std::string> refusal;
    if (kind(new_node, TreeNode::link)) refusal = link_refusal(name, new_node->link_text, &new_links);
    if (!refusal && kind(old_node, TreeNode::link) &&
        !(kind(new_node, TreeNode::link) && old_node->link_text == new_node->link_text))
      refusal = link_refusal(name, old_node->link_text, nullptr);
    if (refusal) {
      refusals->push_back(*refusal);
      continue;
    }
    if (kind(old_node, TreeNode::file) && kind(new_node, TreeNode::file)) {
      // Same size and bytes are told by the digests, later.
      diff->updates.push_back(name);
      continue;
    }
    if (kind(old_node, TreeNode::folder) && kind(new_node, TreeNode::folder)) {
      if (old_node->mode != new_node->mode) diff->folder_modes.push_back(name);
      continue;
    }
    if (kind(old_node, TreeNode::link) && kind(new_node, TreeNode::link) &&
        old_node->link_text == new_node->link_text)
      continue;
    if (kind(old_node, TreeNode::file)) diff->removed_files.push_back(name);
    if (kind(old_node, TreeNode::link)) diff->removed_links.push_back(name);
    if (kind(old_node, TreeNode::folder)) diff->removed_folders.push_back(name);
    if (kind(new_node, TreeNode::file)) diff->added_files.push_back(name);
    if (kind(new_node, TreeNode::link)) diff->added_links.push_back(name);
    if (kind(new_node, TreeNode::folder)) diff->added_folders.push_back(name);
  }
}

OperationToWrite operation(OperationKind kind, const std::string& path, const std::string& second = "") {
  OperationToWrite op;
  op.kind = kind;
  op.path = path;
  op.second = second;
  return op;
}

// The bits an owner needs to make names in a folder.
constexpr std::uint32_t kOwnerWrites = 0300;

OperationToWrite folder_mode(const std::string& name, std::uint32_t from, std::uint32_t to) {
  OperationToWrite op = operation(OperationKind::set_folder_mode, name);
  op.source.mode = from;  // what it must have, and what restore puts back
  op.result.mode = to;
  return op;
}

}  // namespace

Status plan_operations(const Tree& old_tree, const Tree& new_tree, const DiffSettings& settings, Plan* plan,
                       FileSystem& file_system, const PlanOutput& output) {
  Differences diff;
  compare_trees(old_tree, new_tree, &diff, &plan->refusals);
  if (!plan->refusals.empty()) return {};
  Making making{file_system, settings, output, {}};
  making.step.files = diff.updates.size() + diff.added_files.size();

  std::vector<OperationToWrite> removes, moves, updates, adds, modes;
  for (const std::string& name : diff.updates) {
    const TreeNode& old_node = old_tree.at(name);
    const TreeNode& new_node = new_tree.at(name);
    OperationToWrite op = operation(OperationKind::update_file, name);
    making.next(name);
    // Files of one length are hashed first, to skip those that are the
    // same; others are hashed only as their contents are read.
    if (old_node.size == new_node.size) {
      Status hashed = read_file(file_system, old_node.path, &op.source);
      if (hashed.ok()) hashed = read_file(file_system, new_node.path, &op.result);
      if (!hashed.ok()) return hashed;
    }
    op.result.mode = changed_mode(old_node, new_node);
    if (old_node.size == new_node.size && op.source.size == op.result.size &&
        op.source.sha256 == op.result.sha256) {
      if (op.result.mode == kModeUnset) continue;
      op.kind = OperationKind::set_mode;
      // What it must have, set-ID bits included, and what restore puts back.
      op.source.mode = old_node.mode | old_node.special;
      modes.push_back(std::move(op));
      continue;
    }
    Contents contents;
    if (Status made = make_contents(making, old_node.path, new_node.path, old_node.size, new_node.size,
                                    &contents, &op.source, &op.result);
        !made.ok())
      return made;
    if (contents.delta.empty()) plan->carried_whole.push_back(name);
    take_smaller(making, std::move(contents), &op);
    updates.push_back(std::move(op));
  }

  // A file below a folder that goes must be gone before the folder is
  // removed, and moves come after removes: it is removed and added instead.
  // So is a file whose name NEW holds as a folder: that folder is needed,
  // by added folders and by what moves and adds put below it, while the
  // file would still stand there until its move.
  const std::set<std::string> gone_folders(diff.removed_folders.begin(), diff.removed_folders.end());
  const auto movable = [&](const std::string& name) {
    if (const auto there = new_tree.find(name);
        there != new_tree.end() && there->second.kind == TreeNode::folder)
      return false;
    for (std::string folder = parent_name(name); !folder.empty(); folder = parent_name(folder)) {
      if (gone_folders.count(folder)) return false;
    }
    return true;
  };
  std::vector<FileState> removed(diff.removed_files.size()), added(diff.added_files.size());
  for (std::size_t i = 0; i < removed.size(); ++i) {
    if (Status hashed = read_file(file_system, old_tree.at(diff.removed_files[i]).path, &removed[i]);
        !hashed.ok())
      return hashed;
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (Status hashed = read_file(file_system, new_tree.at(diff.added_files[i]).path, &added[i]);
        !hashed.ok())
      return hashed;
  }
  std::vector<bool> taken(removed.size(), false);
  std::vector<bool> placed(added.size(), false);
  std::vector<bool> counted(added.size(), false);  // told to the progress
  const auto moved = [&](std::size_t from, std::size_t to) {
    const std::string& source = diff.removed_files[from];
    const std::string& target = diff.added_files[to];
    OperationToWrite op = operation(OperationKind::move_file, source, target);
    op.source = removed[from];
    op.result = added[to];
    op.result.mode = changed_mode(old_tree.at(source), new_tree.at(target));
    taken[from] = placed[to] = true;
    return op;
  };
  // The same bytes elsewhere: the removed file of the same name first, else
  // the first in byte order.
  for (std::size_t to = 0; to < added.size(); ++to) {
    std::optional<std::size_t> best;
    for (std::size_t from = 0; from < removed.size(); ++from) {
      if (taken[from] || !movable(diff.removed_files[from]) || removed[from].size != added[to].size ||
          removed[from].sha256 != added[to].sha256)
        continue;
      if (!best || (leaf_name(diff.removed_files[from]) == leaf_name(diff.added_files[to]) &&
                    leaf_name(diff.removed_files[*best]) != leaf_name(diff.added_files[to]))) {
        best = from;
      }
    }
    if (best) moves.push_back(moved(*best, to));
  }
  // Similar bytes elsewhere: a removed file of the same name, then one in the
  // same folder, when the delta is at most half the whole file.
  for (std::size_t to = 0; to < added.size(); ++to) {
    if (placed[to]) continue;
    const std::string& target = diff.added_files[to];
    std::vector<std::size_t> candidates;
    for (const bool same_name : {true, false}) {
      for (std::size_t from = 0; from < removed.size(); ++from) {
        const std::string& source = diff.removed_files[from];
        if (taken[from] || !movable(source)) continue;
        const bool name_matches = leaf_name(source) == leaf_name(target);
        if (same_name ? name_matches : (!name_matches && parent_name(source) == parent_name(target))) {
          candidates.push_back(from);
        }
      }
    }
    if (candidates.size() > kMoveCandidates) candidates.resize(kMoveCandidates);
    if (!candidates.empty()) {
      making.next(target);
      counted[to] = true;
    }
    for (const std::size_t from : candidates) {
      Contents contents;
      FileState old_read, new_read;
      DiffSettings fitted;
      if (!fit_budget(settings, removed[from].size, added[to].size, output.payloads != nullptr, &fitted))
        continue;
      if (Status made =
              make_contents(making, old_tree.at(diff.removed_files[from]).path, new_tree.at(target).path,
                            removed[from].size, added[to].size, &contents, &old_read, &new_read);
          !made.ok())
        return made;
      if (contents.delta.empty() || 2 * contents.delta_size > contents.whole_size) {
        discard(making, contents.whole_payload, contents.delta_payload);
        continue;
      }
      OperationToWrite op = moved(from, to);
      // The bytes the delta was made of.
      op.source.size = old_read.size;
      op.source.sha256 = old_read.sha256;
      op.result.size = new_read.size;
      op.result.sha256 = new_read.sha256;
      take(making, std::move(contents), false, &op);
      moves.push_back(std::move(op));
      break;
    }
  }
  std::sort(moves.begin(), moves.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

  for (std::size_t from = 0; from < removed.size(); ++from) {
    if (taken[from]) continue;
    OperationToWrite op = operation(OperationKind::remove_file, diff.removed_files[from]);
    op.source = removed[from];
    removes.push_back(std::move(op));
  }
  for (std::size_t to = 0; to < added.size(); ++to) {
    if (placed[to]) continue;
    const TreeNode& node = new_tree.at(diff.added_files[to]);
    OperationToWrite op = operation(OperationKind::add_file, diff.added_files[to]);
    if (!counted[to]) making.next(diff.added_files[to]);
    // Framed as it is read in format 3, else read whole and encoded.
    std::string bytes;
    if (!output.payloads) {
      if (Status read = read_file(file_system, node.path, &op.result, &bytes); !read.ok()) return read;
    }
    Contents contents;
    if (Status made =
            make_whole(making, node.size, file_pass(file_system, node.path, &op.result), &bytes, &contents);
        !made.ok())
      return named(node.path, made);
    take_smaller(making, std::move(contents), &op);
    op.result.mode = node.mode;
    adds.push_back(std::move(op));
  }

  // The order in which they apply: removes (files, links, then folders
  // deepest first), folders added shallowest first, moves, updates, adds,
  // links, modes of files, then modes of folders deepest first.
  std::vector<OperationToWrite>& ops = plan->operations;
  ops = std::move(removes);
  for (const std::string& name : diff.removed_links)
    ops.push_back(operation(OperationKind::remove_link, name, old_tree.at(name).link_text));
  for (auto it = diff.removed_folders.rbegin(); it != diff.removed_folders.rend(); ++it) {
    OperationToWrite op = operation(OperationKind::remove_folder, *it);
    op.source.mode = old_tree.at(*it).mode;  // what restore gives it back
    ops.push_back(std::move(op));
  }
  // An added folder gets NEW's bits when made, unless they keep its owner
  // from writing in it: then those bits come last, as a mode of their own.
  std::vector<OperationToWrite> folder_modes;
  for (const std::string& name : diff.added_folders) {
    OperationToWrite op = operation(OperationKind::add_folder, name);
    const std::uint32_t mode = new_tree.at(name).mode;
    op.result.mode = (mode & kOwnerWrites) == kOwnerWrites ? mode : mode | 0700;
    if (op.result.mode != mode) folder_modes.push_back(folder_mode(name, op.result.mode, mode));
    ops.push_back(std::move(op));
  }
  for (const std::string& name : diff.folder_modes)
    folder_modes.push_back(folder_mode(name, old_tree.at(name).mode, new_tree.at(name).mode));
  // Deepest first, so that no folder's new bits bar the way to one below.
  std::sort(folder_modes.begin(), folder_modes.end(),
            [](const auto& a, const auto& b) { return a.path > b.path; });
  for (auto* group : {&moves, &updates, &adds})
    std::move(group->begin(), group->end(), std::back_inserter(ops));
  for (const std::string& name : diff.added_links)
    ops.push_back(operation(OperationKind::add_link, name, new_tree.at(name).link_text));
  std::move(modes.begin(), modes.end(), std::back_inserter(ops));
  std::move(folder_modes.begin(), folder_modes.end(), std::back_inserter(ops));
  // A backup that takes a name of either tree would lose one of the two.
  std::set<std::string> names;
  for (const Tree* tree : {&old_tree, &new_tree}) {
    for (const auto& [name, node] : *tree) names.insert(name);
  }
  if (Status clear = check_backup_names(ops, names); !clear.ok()) plan->refusals.push_back(clear.message());
  return {};
}

bool trees_fit_entries(const Tree& old_tree, const Tree& new_tree) {
  Differences diff;
  std::vector<std::string> refusals;
  compare_trees(old_tree, new_tree, &diff, &refusals);
  if (!refusals.empty() || !diff.removed_files.empty() || !diff.added_files.empty() ||
      !diff.removed_links.empty() || !diff.added_links.empty() || !diff.removed_folders.empty() ||
      !diff.added_folders.empty() || !diff.folder_modes.empty())
    return false;
  return std::all_of(diff.updates.begin(), diff.updates.end(), [&](const std::string& name) {
    const TreeNode& old_node = old_tree.at(name);
    const TreeNode& new_node = new_tree.at(name);
    return old_node.size == new_node.size && changed_mode(old_node, new_node) == kModeUnset;
  });
}

bool entries_express(const std::vector<OperationToWrite>& operations) {
  return std::all_of(operations.begin(), operations.end(), [](const OperationToWrite& op) {
    return op.kind == OperationKind::update_file && op.source.size == op.result.size &&
           op.result.mode == kModeUnset;
  });
}

}  // namespace tessiver
