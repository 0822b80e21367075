// Small delta patches built by hand for the tests of the delta operations.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "delta/encode.h"
#include "patchfile/delta_section.h"

namespace tessiver {

inline std::array<std::uint8_t, 32> sha256_of(const std::string& bytes) {
  Sha256 hash;
  hash.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  Sha256Digest digest{};
  EXPECT_TRUE(hash.finish(&digest).ok());
  return digest;
}

inline FileState state(const std::string& bytes, std::uint32_t mode = kModeUnset) {
  return {bytes.size(), sha256_of(bytes), mode};
}

inline EncodedStream stored(const std::string& bytes) { return {Codec::stored, bytes.size(), bytes}; }

inline OperationToWrite op(OperationKind kind, std::string path, std::string second = "") {
  OperationToWrite o;
  o.kind = kind;
  o.path = std::move(path);
  o.second = std::move(second);
  return o;
}

inline OperationToWrite with_file(OperationToWrite o, const std::string& before, const std::string& after) {
  o.source = before.empty() && o.kind == OperationKind::add_file ? FileState{} : state(before);
  o.result = state(after);
  return o;
}

// "old contents here" to "old contents, and more here": a delta that keeps
// 12 bytes, adds 10 new ones and keeps the last 5.
inline OperationToWrite update_a() {
  OperationToWrite o =
      with_file(op(OperationKind::update_file, "a.txt"), "old contents here", "old contents, and more here");
  o.content = ContentKind::delta;
  const std::string extra = ", and more";
  o.streams = {stored(encode_steps({{12, extra.size(), 0}, {5, 0, 0}})), stored(std::string(17, '\0')),
               stored(extra)};
  return o;
}

// One of each kind, in the order the maker writes them; then a folder that
// goes with what it holds, which leaves its backups in it.
inline std::vector<OperationToWrite> every_kind() {
  std::vector<OperationToWrite> ops;
  ops.push_back(with_file(op(OperationKind::remove_file, "gone.txt"), "to be removed", "to be removed"));
  ops.push_back(op(OperationKind::remove_link, "oldlink", "a.txt"));
  ops.push_back(op(OperationKind::remove_folder, "empty"));
  ops.push_back(op(OperationKind::add_folder, "made"));
  ops.push_back(with_file(op(OperationKind::move_file, "old/m.txt", "new/m.txt"), "moved", "moved"));
  ops.push_back(update_a());
  OperationToWrite add = with_file(op(OperationKind::add_file, "add/deep/b.txt"), "", "brand new");
  add.content = ContentKind::whole;
  add.streams = {stored("brand new")};
  add.result.mode = 0640;
  ops.push_back(add);
  ops.push_back(op(OperationKind::add_link, "sub/ln", "../a.txt"));
  OperationToWrite mode = with_file(op(OperationKind::set_mode, "run.sh"), "#!/bin/sh\n", "#!/bin/sh\n");
  mode.source.mode = 0644;
  mode.result.mode = 0755;
  ops.push_back(mode);
  ops.push_back(with_file(op(OperationKind::remove_file, "full/y.txt"), "why", "why"));
  ops.push_back(with_file(op(OperationKind::remove_file, "full/sub/x.txt"), "ex", "ex"));
  ops.push_back(op(OperationKind::remove_folder, "full/sub"));
  ops.push_back(op(OperationKind::remove_folder, "full"));
  return ops;
}

inline std::string delta_patch(const std::vector<OperationToWrite>& ops) {
  std::string bytes = encode_patch({"", "9", "", 0}, {guard_entry()}, obfuscation_key());
  std::ostringstream section;
  EXPECT_TRUE(write_delta_section(section, ops));
  return bytes + section.str();
}

// `ops` as a patch in format 3, read in one forward pass: each operation's
// streams framed into its payload, no signature.
inline std::string forward_delta_patch(std::vector<OperationToWrite> ops) {
  std::vector<std::string> payloads(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    OperationToWrite& o = ops[i];
    if (o.streams.empty()) continue;
    EXPECT_TRUE(frame_payload(o.content, &o.streams, 3, &payloads[i]).ok());
    o.framed = true;
    o.payload_at = i;  // here, the payload's place in `payloads`
    o.payload_size = payloads[i].size();
    o.payload_sha256 = sha256_of(payloads[i]);
  }
  const PutPayload put = [&](std::ostream& out, const OperationToWrite& o) {
    return static_cast<bool>(out << payloads[o.payload_at]);
  };
  std::ostringstream section;
  EXPECT_TRUE(write_delta_head(section, ops, 0) && write_delta_payloads(section, ops, put));
  return encode_patch({"", "9", "", 0}, {guard_entry()}, obfuscation_key()) + section.str();
}

inline OpenPatch open_delta(const std::string& bytes) {
  return open_patch_stream(std::make_unique<std::istringstream>(bytes), bytes.size(), obfuscation_key());
}

}  // namespace tessiver
