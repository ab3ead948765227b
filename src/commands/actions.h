// The actions of the subcommands that take a nested subcommand (checkpoint,
// mcp, skill, audit, memory), as the command line gives them to their
// handlers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kiv::actions {

struct CheckpointList {
  bool operator==(const CheckpointList&) const = default;
};
struct CheckpointRollback {
  std::string id;
  bool operator==(const CheckpointRollback&) const = default;
};
using CheckpointAction = std::variant<CheckpointList, CheckpointRollback>;

struct McpList {
  bool operator==(const McpList&) const = default;
};
struct McpAdd {
  std::string name;
  std::string command;
  std::vector<std::string> env;   // "K=V" texts, one per --env, in order
  std::vector<std::string> args;  // possibly empty
  bool operator==(const McpAdd&) const = default;
};
struct McpRemove {
  std::string name;
  bool operator==(const McpRemove&) const = default;
};
struct McpImport {
  std::string path;
  bool operator==(const McpImport&) const = default;
};
using McpAction = std::variant<McpList, McpAdd, McpRemove, McpImport>;

struct SkillList {
  bool operator==(const SkillList&) const = default;
};
struct SkillAdd {
  std::string source;
  bool operator==(const SkillAdd&) const = default;
};
using SkillAction = std::variant<SkillList, SkillAdd>;

struct AuditList {
  uint64_t last = 20;
  bool operator==(const AuditList&) const = default;
};
struct AuditVerify {
  bool operator==(const AuditVerify&) const = default;
};
struct AuditExport {
  std::string path;
  bool verifiable = false;
  bool operator==(const AuditExport&) const = default;
};
using AuditAction = std::variant<AuditList, AuditVerify, AuditExport>;

struct MemoryShow {
  bool operator==(const MemoryShow&) const = default;
};
struct MemoryAdd {
  std::vector<std::string> text;  // possibly empty
  bool operator==(const MemoryAdd&) const = default;
};
struct MemoryEdit {
  bool operator==(const MemoryEdit&) const = default;
};
using MemoryAction = std::variant<MemoryShow, MemoryAdd, MemoryEdit>;

}  // namespace kiv::actions
