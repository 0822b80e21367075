#include "apply/operations.h"

#include "apply/operation_support.h"
#include "patchfile/link_texts.h"

namespace tessiver {

namespace {

const EntryResult kUnknownKind{EntryStatus::unsafe_path, "it is not an operation this version knows"};

// Refuses a name, or a link text, longer or deeper than the system holds,
// before anything is looked up: ready when each is within bounds.
EntryResult within_limits(const Operation& op) {
  const auto check = [](const std::string& name, bool is_name) -> EntryResult {
    const Status within = check_name_limits(name, is_name);
    if (!within.ok()) return {EntryStatus::name_too_long, within.message()};
    return {EntryStatus::ready, ""};
  };
  EntryResult result = check(op.path, true);
  if (result.status == EntryStatus::ready && !op.second.empty())
    result = check(op.second, op.kind == OperationKind::move_file);
  return result;
}

}  // namespace

const OperationKindOps* operation_kind_ops(OperationKind kind) {
  // Indexed by the kind's number less one.
  static const OperationKindOps* const kKinds[] = {
      &kUpdateFileOps,   &kAddFileOps, &kRemoveFileOps, &kMoveFileOps,   &kAddFolderOps,
      &kRemoveFolderOps, &kAddLinkOps, &kSetModeOps,    &kRemoveLinkOps, &kSetFolderModeOps,
  };
  const auto index = static_cast<std::uint32_t>(kind);
  if (index == 0 || index > std::size(kKinds)) return nullptr;
  return kKinds[index - 1];
}

std::string operation_name(const Operation& operation) {
  if (operation.kind == OperationKind::move_file) return operation.path + " -> " + operation.second;
  return operation.path;
}

LinksMade links_made(const std::vector<Operation>& operations) {
  LinksMade links;
  for (const Operation& operation : operations) {
    if (operation.kind == OperationKind::add_link) links[operation.path] = operation.second;
  }
  return links;
}

namespace {

// The links inside `folder`, which is `path` beneath `root` ("" for the
// root), and in the folders beneath it, text by name: links are not
// followed, and a folder that cannot be read is left out.
void gather_links(Folder& root, Folder& folder, const std::string& path, std::size_t depth,
                  LinksMade* found) {
  std::vector<std::string> names;
  if (depth > kMaxNameDepth || !folder.names(&names).ok()) return;
  for (const std::string& leaf : names) {
    const std::string name = path.empty() ? leaf : path + "/" + leaf;
    NameKind kind{};
    if (!folder.kind_of(leaf, &kind).ok()) continue;
    if (kind == NameKind::link) {
      std::string text;
      if (folder.read_link(leaf, &text).ok()) (*found)[name] = std::move(text);
    } else if (kind == NameKind::folder) {
      std::unique_ptr<Folder> inside;
      Status status = folder.open_folder(leaf, &inside);
      if (status.code() == StatusCode::not_supported) status = root.find_folder(name, &inside);
      if (status.ok()) gather_links(root, *inside, name, depth + 1, found);
    }
  }
}

std::map<std::string, std::string> refused_links(const LinksMade& made, const PlannedTree& outcome,
                                                 Folder& root) {
  std::map<std::string, std::string> refused;
  std::unique_ptr<Folder> top;
  if (made.empty() || !root.find_folder(".", &top).ok()) return refused;
  LinksMade tree;
  gather_links(root, *top, "", 0, &tree);
  const LinkLookup before = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = tree.find(name);
    if (found == tree.end()) return std::nullopt;
    return found->second;
  };
  std::vector<std::string> consulted;  // the patch's links one resolution went through
  const LinkLookup after = [&](const std::string& name) -> std::optional<std::string> {
    std::optional<PlannedName> then;
    if (!planned_at(outcome, split_name(name), &then).ok()) return std::nullopt;
    if (!then) return before(name);
    if (then->kind != PlannedName::Kind::link) return std::nullopt;
    if (made.count(name) != 0) consulted.push_back(name);
    return then->text;
  };
  for (const auto& [name, text] : tree) {
    std::optional<PlannedName> then;
    // What the patch makes or takes away at a name is examined by its own
    // operation; a link that led out before is not this patch's doing.
    if (!planned_at(outcome, split_name(name), &then).ok() || then) continue;
    if (!check_link_resolves(name, text, before).ok()) continue;
    consulted.clear();
    const Status status = check_link_resolves(name, text, after);
    if (status.ok()) continue;
    // "the link leads out ..." said of the tree's link.
    std::string why = status.message();
    if (why.starts_with("the link ")) why.erase(0, 9);
    for (const std::string& link : consulted)
      refused.emplace(link, "with it, the link " + name + " already in the tree " + why);
  }
  return refused;
}

}  // namespace

WholePatch whole_patch(const std::vector<Operation>& operations, Folder& root) {
  WholePatch whole;
  whole.links = links_made(operations);
  for (const Operation& operation : operations) {
    const std::vector<std::string> to = operation.kind == OperationKind::move_file
                                            ? split_name(operation.second)
                                            : std::vector<std::string>{};
    plan_operation(whole.outcome, operation, split_name(operation.path), to, false);
  }
  whole.refused_links = refused_links(whole.links, whole.outcome, root);
  return whole;
}

std::vector<EntryResult> examine_operations(const std::vector<Operation>& operations, OpenPatch& patch,
                                            Folder& root, bool decode_content) {
  const WholePatch whole = whole_patch(operations, root);
  std::vector<EntryResult> results;
  results.reserve(operations.size());
  PlannedTree plan;
  for (const Operation& operation : operations) {
    const OperationKindOps* ops = operation_kind_ops(operation.kind);
    Examined found;
    EntryResult result = within_limits(operation);
    if (result.status == EntryStatus::ready) {
      result = ops == nullptr ? kUnknownKind
                              : ops->examine(operation, patch,
                                             Examining{root, plan, false, decode_content, &whole}, &found);
    }
    results.push_back(std::move(result));
    const EntryStatus status = results.back().status;
    if (status == EntryStatus::ready) {
      const std::vector<std::string> to = operation.kind == OperationKind::move_file
                                              ? split_name(operation.second)
                                              : std::vector<std::string>{};
      plan_operation(plan, operation, split_name(operation.path), to, found.empty);
    }
  }
  return results;
}

namespace {

bool adds_name(OperationKind kind) {
  return kind == OperationKind::add_file || kind == OperationKind::add_folder ||
         kind == OperationKind::add_link || kind == OperationKind::move_file;
}

}  // namespace

EntryResult apply_operation(const Operation& operation, OpenPatch& patch, const ApplyContext& context,
                            Journal& journal, const WholePatch* whole, std::unique_ptr<File> prebuilt) {
  const std::string name = operation_name(operation);
  EntryResult result = within_limits(operation);
  const OperationKindOps* ops = operation_kind_ops(operation.kind);
  if (result.status == EntryStatus::ready && ops == nullptr) result = kUnknownKind;
  const PlannedTree none;  // what the operations before it did stands in the tree
  if (result.status == EntryStatus::ready) {
    Examined found;
    result = ops->examine(operation, patch, Examining{context.root, none, true, false, whole}, &found);
    // Output lost before the commit: nothing is put in place.
    if (result.status == EntryStatus::ready && !context.out)
      return {EntryStatus::console_lost, "output lost"};
    Working at{context.root, journal, &prebuilt};
    if (result.status == EntryStatus::ready) result = ops->commit(operation, patch, at, found);
    // Another run may have done the operation meanwhile: what now stands is
    // then what it makes.
    if ((result.status == EntryStatus::failed && !result.in_place) ||
        result.status == EntryStatus::name_taken) {
      found = Examined{};
      Examined again;
      const EntryResult now =
          ops->examine(operation, patch, Examining{context.root, none, false, false, whole}, &again);
      if (now.status == EntryStatus::already_applied) result = now;
    }
  }
  // What a run found in place, and did not make, is the user's for a
  // restore to leave.
  const std::string& added = operation.kind == OperationKind::move_file ? operation.second : operation.path;
  if (result.status == EntryStatus::already_applied && adds_name(operation.kind) &&
      !journal.made(operation.kind == OperationKind::add_folder ? Made::folder
                    : operation.kind == OperationKind::add_link ? Made::link
                                                                : Made::file,
                    added) &&
      !journal.found(added))
    (void)journal.add(Made::found, added);
  if (result.status == EntryStatus::applied) {
    if (context.progress) context.progress(name, 1, 1);  // an operation is one step
    patched(context.out, name);
    if (!context.out) return {EntryStatus::console_lost, "output lost"};
  } else if ((result.status == EntryStatus::failed && result.reason != kChanged) ||
             result.status == EntryStatus::not_writable) {
    could_not_write(context, name, result.reason);
  } else {
    skip(context, name, result.reason);
  }
  // The result holds no reference to `none`: only texts and codes.
  // cppcheck-suppress returnDanglingLifetime
  return result;
}

Status remove_made_folders(Folder& root, const Journal& journal, std::size_t from) {
  Status first;
  for (const std::string& path : journal.folders(from)) {
    bool kept = false;
    if (Status status = remove_made_folder(root, path, &kept); !status.ok() && first.ok()) first = status;
  }
  return first;
}

EntryResult restore_operation(const Operation& operation, OpenPatch& patch, Folder& root, Journal& journal) {
  const OperationKindOps* ops = operation_kind_ops(operation.kind);
  if (ops == nullptr) return kUnknownKind;
  if (EntryResult limited = within_limits(operation); limited.status != EntryStatus::ready) return limited;
  Working at{root, journal};
  return ops->undo(operation, patch, at);
}

}  // namespace tessiver
