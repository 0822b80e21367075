// Add link: a link whose text leads inside the root, made where the name
// is free.
#include "apply/operation_support.h"
#include "patchfile/link_texts.h"

namespace tessiver {

namespace {

// Whether the link text of `op` leads inside the root, from the folder the
// link is in, through the links the patch makes and those the tree holds
// as the earlier operations leave it (patchfile/link_texts.h).
EntryResult link_inside(const Operation& op, const Examining& scene) {
  // Gives the text of the link at a name, or nothing when no link is there. Links of the whole
  // plan come first, then this operation's own text, then what the earlier operations or the tree
  // hold.
  const LinkLookup link_at = [&](const std::string& name) -> std::optional<std::string> {
    if (scene.whole) {
      const LinksMade& links = scene.whole->links;
      if (const auto made = links.find(name); made != links.end()) return made->second;
    }
    // This link may not exist yet, so its own text has to answer for its name when the path leads
    // back through it.
    if (name == op.path) return op.second;
    Place place;
    std::optional<NameKind> kind;
    std::optional<PlannedName> planned;
    std::string text;
    // A name that cannot be looked up is treated like one that is no link.
    if (!kind_seen(scene, name, &place, &kind, &planned).ok() || kind != NameKind::link) return std::nullopt;
    if (planned) return planned->text;
    if (!place.folder->read_link(place.leaf, &text).ok()) return std::nullopt;
    return text;
  };
  const Status inside = check_link_resolves(op.path, op.second, link_at);
  if (!inside.ok()) return {EntryStatus::unsafe_path, inside.message()};
  if (scene.whole) {
    // A link can pass the check above and still be refused here, with the reason the plan stored
    // under its path.
    const auto& refused = scene.whole->refused_links;
    if (const auto found = refused.find(op.path); found != refused.end())
      return {EntryStatus::unsafe_path, found->second};
  }
  return {EntryStatus::ready, ""};
}

EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  // Comes before the look at the name, so a link whose text leads outside is refused even where
  // the same link already stands.
  if (EntryResult inside = link_inside(op, scene); inside.status != EntryStatus::ready) return inside;
  Place& place = found->place;
  std::optional<NameKind> kind;
  std::optional<PlannedName> planned;
  if (Status status = kind_seen(scene, op.path, &place, &kind, &planned); !status.ok())
    return not_located(status);
  // A planned link is compared by its planned text, since the tree may not hold it yet. A link
  // with any other text falls through to name_taken.
  if (kind == NameKind::link && (planned ? planned->text == op.second
                                         : is_link_to(*place.folder, place.leaf, op.second, &found->checked)))
    return {EntryStatus::already_applied, kUpToDate};
  if (kind) return {EntryStatus::name_taken, kTaken};
  return {EntryStatus::ready, ""};
}

EntryResult commit_link(const Operation& op, OpenPatch&, Working& at, Examined& found) {
  Place& place = found.place;
  // The place is located afresh, this time with the journal, so that folders made for the link are
  // recorded too.
  if (Status status = locate(at.root, op.path, true, &place, &at.journal); !status.ok())
    return failure(status);
  // Recorded before the link is made, so that a crash in between cannot leave a link that undo has
  // no record of.
  Status status = at.journal.add(Made::link, op.path);
  if (status.ok()) status = place.folder->make_link(place.leaf, op.second);
  if (status.code() == StatusCode::outside) return {EntryStatus::unsafe_path, status.message()};
  // The detail 'L' makes the journal drop only this run's entry for the link. If run 1 made a link
  // at this path and run 2 gets here, run 1's entry stays and made() is still true.
  if (status.code() == StatusCode::changed) {
    (void)at.journal.add(Made::not_made, op.path, std::string(1, static_cast<char>(Made::link)));
    return {EntryStatus::name_taken, "something else took its name meanwhile"};
  }
  if (!status.ok()) return failure(status);
  return flushed(*place.folder);
}

// A link the user already had stays.
EntryResult undo(const Operation& op, OpenPatch&, Working& at) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(at.root, op.path, &place, &kind); !status.ok()) {
    // Beneath a file or link the user has, or restore put back: not made here.
    if (status.code() == StatusCode::not_regular && !at.journal.made(Made::link, op.path)) return kRestored;
    return not_located(status);
  }
  Status status;
  FileIdentity checked;
  // The right link stands here, but no record says whether a run made it or found it, so it is
  // left alone and reported instead of being guessed at.
  if (kind == NameKind::link && !at.journal.made(Made::link, op.path) && !at.journal.found(op.path) &&
      is_link_to(*place.folder, place.leaf, op.second, &checked))
    return kNoRecord;
  if (kind && at.journal.made(Made::link, op.path)) {
    // The text is compared again because the name may have been given something else since the
    // run. The same call fills `checked`, the identity that remove_name is given; the test further
    // up stops before its own call when a record exists.
    if (kind != NameKind::link || !is_link_to(*place.folder, place.leaf, op.second, &checked))
      return {EntryStatus::mismatch, "it is not the link this patch made"};
    status = place.folder->remove_name(place.leaf, checked);
    if (status.ok()) status = place.folder->sync();
    if (!status.ok()) return failure(status);
  }
  // Also reached when the link is already gone or was the user's, so folders recorded as made for
  // it are still dealt with. It comes after the link's removal because a folder still holding the
  // link is not empty.
  status = remove_made_folders(at, op.path);
  return status.ok() ? kRestored : failure(status);
}

}  // namespace

const OperationKindOps kAddLinkOps{examine, commit_link, undo};

}  // namespace tessiver
