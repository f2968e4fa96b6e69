#pragma once
// What the interoperability tests share when they run the npm clients and servers under
// testing/interop with node: whether they can run here, and a script run whose JSON lines
// are its results by operation. For tests only (it checks with GoogleTest).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"

namespace cv::testing {

// Why the scripts cannot run here (a package of `packages` missing under
// <interopDir>/node_modules, or no node); nullopt when they can.
inline std::optional<std::string> interopMissing(platform::ProcessRunner& runner, const std::string& interopDir,
                                                 const std::vector<std::string>& packages) {
  for (const auto& pkg : packages) {
    if (!fileExists(interopDir + "/node_modules/" + pkg + "/package.json"))
      return pkg + " is not installed: run scripts/setup (npm ci in testing/interop)";
  }
  auto version = runner.run(Context().withTimeout(std::chrono::seconds(30)), {.argv = {"node", "--version"}});
  if (!version) return "node is not installed: " + version.error().message();
  return std::nullopt;
}

// A script's output lines by operation: each JSON object line under its "kind", an error
// line ({"kind":"error","op":...}) under its "op". Other lines are skipped.
inline std::map<std::string, Json> resultsByOp(std::string_view output) {
  std::map<std::string, Json> out;
  for (const auto& line : split(output, '\n')) {
    auto j = parseJson(line);
    if (!j || !j->is_object() || !j->contains("kind")) continue;
    out[(*j)["kind"] == "error" ? j->value("op", "") : jsonString(*j, "kind")] = *j;
  }
  return out;
}

// Runs a script that takes its operations as a comma-separated list (bounded to 90 s) and
// expects it to succeed with a result line for each operation; the results by operation.
inline std::map<std::string, Json> runScriptOps(platform::ProcessRunner& runner, const platform::ProcessSpec& spec,
                                                const std::string& ops) {
  auto ran = runner.run(Context().withTimeout(std::chrono::seconds(90)), spec);
  EXPECT_TRUE(ran) << ran.error().message();
  if (!ran) return {};
  EXPECT_TRUE(ran->success()) << ran->output;
  auto out = resultsByOp(ran->output);
  for (const auto& op : split(ops, ','))
    EXPECT_TRUE(out.contains(op)) << "no result for " << op << ": " << ran->output;
  return out;
}

}  // namespace cv::testing
