/*
 * Keeps a tree of the names that earlier operations settled, one node per path component, and
 * answers lookups from it before the real tree is consulted. plan_operation turns an operation
 * into the names it leaves and writes them through plan_name; planned_at and planned_children read
 * them back. Operations must be recorded in the order they run, since a later record at a name
 * replaces the earlier one and drops what was planned beneath it.
 */
#include "apply/planned_tree.h"

namespace tessiver {

namespace {

using Kind = PlannedName::Kind;

PlannedName planned(Kind kind) {
  PlannedName name;
  name.kind = kind;
  return name;
}

}  // namespace

Status planned_at(const PlannedTree& plan, const std::vector<std::string>& parts,
                  std::optional<PlannedName>* found) {
  found->reset();
  const PlannedNode* node = &plan.root;
  bool shadowed = false;  // beneath a planned folder: only planned names stand
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool leaf = i + 1 == parts.size();
    const auto at = node->children.find(parts[i]);
    const PlannedNode* child = at == node->children.end() ? nullptr : at->second.get();
    if (child != nullptr && child->planned) {
      const PlannedName& name = *child->planned;
      if (leaf) {
        *found = name;
        return {};
      }
      if (name.kind == Kind::absent) return Status::not_found("a folder on its way is gone");
      if (name.kind != Kind::folder) return Status::not_regular("a folder on its way is not a folder");
      shadowed = true;
    } else if (shadowed) {
      // With folder a planned and nothing recorded for a/b, a/b is reported absent, even if the
      // real tree has one.
      if (leaf) {
        *found = planned(Kind::absent);
        return {};
      }
      if (child == nullptr) return Status::not_found("a folder on its way is gone");
    } else if (child == nullptr) {
      return {};  // the real tree decides
    }
    node = child;
  }
  // Reached for empty parts, or for a name whose node exists only to lead to deeper ones: found
  // stays empty, so the real tree decides.
  return {};
}

PlannedChildren planned_children(const PlannedTree& plan, const std::vector<std::string>& parts) {
  PlannedChildren out;
  const PlannedNode* node = &plan.root;
  for (const std::string& part : parts) {
    const auto at = node->children.find(part);
    if (at == node->children.end()) return out;
    node = at->second.get();
    // One planned name on the way, the folder itself included, is enough to hide the real folder's
    // names.
    if (node->planned) out.real_counts = false;
  }
  for (const auto& [leaf, child] : node->children) {
    if (child->planned) out.names.emplace(leaf, *child->planned);
  }
  return out;
}

void plan_name(PlannedTree& plan, const std::vector<std::string>& parts, const PlannedName& name) {
  // The root itself can never be planned.
  if (parts.empty()) return;
  PlannedNode* node = &plan.root;
  bool shadowed = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::unique_ptr<PlannedNode>& child = node->children[parts[i]];
    if (!child) child = std::make_unique<PlannedNode>();
    node = child.get();
    if (i + 1 == parts.size()) break;
    // A folder on the way: made where the plan had something else there.
    if (node->planned) {
      // If a was removed and a/b is now recorded, a turns from absent into a folder holding only
      // b; its real names stay hidden.
      if (node->planned->kind != Kind::folder) {
        node->planned = planned(Kind::folder);
        node->children.clear();
      }
      shadowed = true;
    } else if (shadowed) {
      // Without a record of its own, this middle folder would be looked up as absent, like other
      // unrecorded names beneath a planned folder.
      node->planned = planned(Kind::folder);
    }
  }
  node->planned = name;
  // What was planned beneath a name that is gone, or made anew, is no more.
  node->children.clear();
}

void plan_operation(PlannedTree& plan, const Operation& op, const std::vector<std::string>& parts,
                    const std::vector<std::string>& to, bool folder_emptied) {
  if (parts.empty()) return;
  std::vector<std::string> backup = parts;
  // Only the last component changes: d/f is backed up as d/f.bak.
  backup.back() += ".bak";
  PlannedName file = planned(Kind::file);
  file.state = op.source;
  switch (op.kind) {
    case OperationKind::update_file:
      plan_name(plan, backup, file);
      file.state = op.result;
      // A result that sets no mode keeps the source's, so later operations compare against the
      // bits the file will have.
      if (file.state.mode == kModeUnset) file.state.mode = op.source.mode;
      plan_name(plan, parts, file);
      break;
    case OperationKind::remove_file:
      plan_name(plan, backup, file);
      plan_name(plan, parts, planned(Kind::absent));
      break;
    case OperationKind::move_file: {
      plan_name(plan, backup, file);
      plan_name(plan, parts, planned(Kind::absent));
      file.state = op.result;
      if (file.state.mode == kModeUnset) file.state.mode = op.source.mode;
      if (!to.empty()) plan_name(plan, to, file);
      break;
    }
    case OperationKind::add_file:
      file.state = op.result;
      plan_name(plan, parts, file);
      break;
    case OperationKind::set_mode:
      // The bytes stay those of the source and no backup is planned.
      file.state.mode = op.result.mode;
      plan_name(plan, parts, file);
      break;
    case OperationKind::add_folder:
      plan_name(plan, parts, planned(Kind::folder));
      break;
    case OperationKind::set_folder_mode:
      break;  // the folder stays; the plan keeps no folder's bits
    case OperationKind::remove_folder:
      if (!folder_emptied) plan_name(plan, backup, planned(Kind::folder));
      plan_name(plan, parts, planned(Kind::absent));
      break;
    case OperationKind::add_link:
    case OperationKind::remove_link: {
      PlannedName link = planned(Kind::link);
      // For a removal this is the text the backup link keeps.
      link.text = op.second;
      if (op.kind == OperationKind::add_link) {
        plan_name(plan, parts, link);
      } else {
        plan_name(plan, backup, link);
        plan_name(plan, parts, planned(Kind::absent));
      }
      break;
    }
  }
}

}  // namespace tessiver
