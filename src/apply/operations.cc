#include "apply/operations.h"

#include "apply/operation_support.h"
#include "platform/shown_text.h"

namespace tessiver {

namespace {

const EntryResult kUnknownKind{EntryStatus::unsafe_path, "it is not an operation this version knows"};

// The longest name beneath the root, in bytes, that an operation may use
// (the system's limit on a path, PATH_MAX, less its terminating zero), and
// the most folders on its way: each is opened in turn, and a link on the
// way holds one open folder for each folder it is resolved through.
constexpr std::size_t kMaxNameBytes = 4095;
constexpr std::size_t kMaxNameDepth = 1024;

// Refuses a name, or a link text, longer or deeper than the system holds,
// before anything is looked up: ready when each is within bounds.
EntryResult within_limits(const Operation& op) {
  const auto check = [](const std::string& name, bool is_name) -> EntryResult {
    if (name.size() > kMaxNameBytes) {
      return {EntryStatus::name_too_long,
              std::string(is_name ? "its name" : "its link text") + " is longer than this system allows (" +
                  std::to_string(name.size()) + " bytes, at most " + std::to_string(kMaxNameBytes) + ")"};
    }
    const std::size_t depth = is_name ? components(name).size() : 0;
    if (depth > kMaxNameDepth + 1) {
      return {EntryStatus::name_too_long, "it lies deeper than this system allows (" +
                                              std::to_string(depth - 1) + " folders on its way, at most " +
                                              std::to_string(kMaxNameDepth) + ")"};
    }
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

std::vector<EntryResult> examine_operations(const std::vector<Operation>& operations, OpenPatch& patch,
                                            Folder& root, bool decode_content) {
  const LinksMade links = links_made(operations);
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
                                             Examining{root, plan, false, decode_content, &links}, &found);
    }
    results.push_back(std::move(result));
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

namespace {

bool adds_name(OperationKind kind) {
  return kind == OperationKind::add_file || kind == OperationKind::add_folder ||
         kind == OperationKind::add_link || kind == OperationKind::move_file;
}

}  // namespace

EntryResult apply_operation(const Operation& operation, OpenPatch& patch, const ApplyContext& context,
                            Journal& journal, const LinksMade* links) {
  const std::string name = operation_name(operation);
  EntryResult result = within_limits(operation);
  const OperationKindOps* ops = operation_kind_ops(operation.kind);
  if (result.status == EntryStatus::ready && ops == nullptr) result = kUnknownKind;
  if (result.status == EntryStatus::ready) {
    const PlannedTree none;  // what the operations before it did stands in the tree
    Examined found;
    result = ops->examine(operation, patch, Examining{context.root, none, true, false, links}, &found);
    // Output lost before the commit: nothing is put in place.
    if (result.status == EntryStatus::ready && !context.out)
      return {EntryStatus::console_lost, "output lost"};
    Working at{context.root, journal};
    if (result.status == EntryStatus::ready) result = ops->commit(operation, patch, at, found);
    // Another run may have done the operation meanwhile: what now stands is
    // then what it makes.
    if ((result.status == EntryStatus::failed && !result.in_place) ||
        result.status == EntryStatus::name_taken) {
      found = Examined{};
      Examined again;
      const EntryResult now =
          ops->examine(operation, patch, Examining{context.root, none, false, false, links}, &again);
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
    context.out << "Patching " << shown_text(name, context.out) << " complete." << std::endl;
    if (!context.out) return {EntryStatus::console_lost, "output lost"};
  } else if ((result.status == EntryStatus::failed && result.reason != kChanged) ||
             result.status == EntryStatus::not_writable) {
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
  if (EntryResult limited = within_limits(operation); limited.status != EntryStatus::ready) return limited;
  Working at{root, journal};
  return ops->undo(operation, patch, at);
}

}  // namespace tessiver
