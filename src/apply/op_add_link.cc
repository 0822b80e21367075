// Add link: a link whose text leads inside the root, made where the name
// is free.
#include "apply/operation_support.h"

namespace tessiver {

namespace {

// Whether the link text of `op` leads inside the root, from the folder the
// link is in: lexically, then through the links the tree holds now.
EntryResult link_inside(const Operation& op, Folder& root) {
  std::vector<std::string> parts = components(op.path);
  if (parts.empty()) return {EntryStatus::unsafe_path, "the target name names no file"};
  parts.pop_back();
  const Status lexical = check_link_text(op.second, parts.size());
  if (!lexical.ok()) return {EntryStatus::unsafe_path, lexical.message()};
  std::string through;
  for (const std::string& part : parts) through += part + "/";
  std::unique_ptr<Folder> folder;
  std::string leaf;
  const Status found = root.find_target(through + op.second, &folder, &leaf);
  if (found.code() == StatusCode::outside)
    return {EntryStatus::unsafe_path, "the link leads out of the current folder"};
  return {EntryStatus::ready, ""};
}

EntryResult examine(const Operation& op, OpenPatch&, const Examining& scene, Examined* found) {
  if (EntryResult inside = link_inside(op, scene.root); inside.status != EntryStatus::ready) return inside;
  Place& place = found->place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(scene.root, op.path, &place, &kind); !status.ok()) return not_located(status);
  if (kind == NameKind::link && is_link_to(*place.folder, place.leaf, op.second, &found->checked))
    return {EntryStatus::already_applied, kUpToDate};
  if (kind) return {EntryStatus::name_taken, kTaken};
  return {EntryStatus::ready, ""};
}

EntryResult commit_link(const Operation& op, OpenPatch&, Folder& root, Examined& found) {
  Place& place = found.place;
  if (Status status = locate(root, op.path, true, &place); !status.ok()) return failure(status);
  Status status = place.folder->make_link(place.leaf, op.second);
  if (status.code() == StatusCode::outside) return {EntryStatus::unsafe_path, status.message()};
  if (status.code() == StatusCode::changed)
    return {EntryStatus::name_taken, "something else took its name meanwhile"};
  if (!status.ok()) return failure(status);
  return flushed(*place.folder);
}

EntryResult undo(const Operation& op, OpenPatch&, Folder& root) {
  Place place;
  std::optional<NameKind> kind;
  if (Status status = kind_at(root, op.path, &place, &kind); !status.ok()) return not_located(status);
  if (!kind) return kRestored;
  FileIdentity checked;
  if (kind != NameKind::link || !is_link_to(*place.folder, place.leaf, op.second, &checked))
    return {EntryStatus::mismatch, "it is not the link this patch made"};
  Status status = place.folder->remove_name(place.leaf, checked);
  if (status.ok()) status = place.folder->sync();
  return status.ok() ? kRestored : failure(status);
}

}  // namespace

const OperationKindOps kAddLinkOps{examine, commit_link, undo};

}  // namespace tessiver
