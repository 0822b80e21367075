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
      &kRemoveFolderOps, &kAddLinkOps, &kSetModeOps,    &kRemoveLinkOps,
  };
  const auto index = static_cast<std::uint32_t>(kind);
  if (index == 0 || index > std::size(kKinds)) return nullptr;
  return kKinds[index - 1];
}

std::string operation_name(const Operation& operation) {
  if (operation.kind == OperationKind::move_file) return operation.path + " -> " + operation.second;
  return operation.path;
}

std::vector<EntryResult> examine_operations(const std::vector<Operation>& operations, OpenPatch& patch,
                                            Folder& root, bool decode_content) {
  std::vector<EntryResult> results;
  results.reserve(operations.size());
  PlannedTree plan;
  for (const Operation& operation : operations) {
    const OperationKindOps* ops = operation_kind_ops(operation.kind);
    Examined found;
    results.push_back(ops == nullptr ? kUnknownKind
                                     : ops->examine(operation, patch,
                                                    Examining{root, plan, false, decode_content}, &found));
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
                            Journal& journal) {
  const std::string name = operation_name(operation);
  EntryResult result = kUnknownKind;
  if (const OperationKindOps* ops = operation_kind_ops(operation.kind)) {
    const PlannedTree none;  // what the operations before it did stands in the tree
    Examined found;
    result = ops->examine(operation, patch, Examining{context.root, none, true}, &found);
    Working at{context.root, journal};
    if (result.status == EntryStatus::ready) result = ops->commit(operation, patch, at, found);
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
  Working at{root, journal};
  return ops->undo(operation, patch, at);
}

}  // namespace tessiver
