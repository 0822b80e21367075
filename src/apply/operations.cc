#include "apply/operations.h"

#include "apply/operation_support.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace {

const EntryResult kUnknownKind{EntryStatus::unsafe_path, "it is not an operation this version knows"};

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

std::vector<EntryResult> examine_operations(const std::vector<Operation>& operations, OpenPatch& patch,
                                            Folder& root, bool decode_content) {
  const LinksMade links = links_made(operations);
  std::vector<EntryResult> results;
  results.reserve(operations.size());
  PlannedTree plan;
  for (const Operation& operation : operations) {
    const OperationKindOps* ops = operation_kind_ops(operation.kind);
    Examined found;
    results.push_back(
        ops == nullptr
            ? kUnknownKind
            : ops->examine(operation, patch, Examining{root, plan, false, decode_content, &links}, &found));
    const EntryStatus status = results.back().status;
    if (status == EntryStatus::ready) {
      const std::vector<std::string> to = operation.kind == OperationKind::move_file
                                              ? components(operation.second)
                                              : std::vector<std::string>{};
      plan_operation(plan, operation, components(operation.path), to, found.empty);
    }
  }
  return results;
}

EntryResult apply_operation(const Operation& operation, OpenPatch& patch, const ApplyContext& context,
                            const LinksMade* links) {
  const std::string name = operation_name(operation);
  EntryResult result = kUnknownKind;
  if (const OperationKindOps* ops = operation_kind_ops(operation.kind)) {
    const PlannedTree none;  // what the operations before it did stands in the tree
    Examined found;
    result = ops->examine(operation, patch, Examining{context.root, none, true, false, links}, &found);
    if (result.status == EntryStatus::ready) result = ops->commit(operation, patch, context.root, found);
  }
  if (result.status == EntryStatus::applied) {
    context.out << "Patching " << shown_text(name, context.out) << " complete." << std::endl;
    if (!context.out) return {EntryStatus::console_lost, "output lost"};
  } else if (result.status == EntryStatus::failed && result.reason != kChanged) {
    could_not_write(context, name, result.reason);
  } else {
    skip(context, name, result.reason);
  }
  return result;
}

EntryResult restore_operation(const Operation& operation, OpenPatch& patch, Folder& root) {
  const OperationKindOps* ops = operation_kind_ops(operation.kind);
  if (ops == nullptr) return kUnknownKind;
  return ops->undo(operation, patch, root);
}

}  // namespace tessiver
