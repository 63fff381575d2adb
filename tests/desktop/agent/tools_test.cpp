/*
 * Exercises the lookup of command-line agents and the building of the commands that start them,
 * against scripts and links in a temporary folder. The fixture hands the code under test a context
 * of callbacks, so PATH, variables, node folders and version answers come from its fields. A test
 * lays out files, sets those fields and then calls a finder; it may change the fields between two
 * calls, because the callbacks read them at call time. Version runs start no process: the program
 * is looked up in a map and the request is recorded, which lets a test check which programs were
 * probed.
 */
#include "desktop/agent/tools.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/log.h"
#include "base/paths.h"
#include "desktop/agent/agent_test_support.h"

namespace lunso::agent {
namespace {

using testing::make_dir;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A fixture tree and a context that reads it: the agent PATH, the variables and the answers of
// version runs by program.
class Tools : public ::testing::Test {
 protected:
  Tools() {
    // The lambdas capture this, so a test may assign path, node_bins or versions after
    // construction and the next lookup sees the new value.
    ctx.agent_path = [this](bool) { return path; };
    ctx.node_version_bins = [this] { return node_bins; };
    ctx.env = testing::env_of(vars);
    ctx.run_status = [this](base::ChildSpec cmd) -> StatusAnswer {
      // Recorded before the lookup, so a probe that gets no answer still shows up in runs.
      runs.push_back(cmd.argv);
      auto it = versions.find(cmd.program);
      if (it == versions.end()) return std::nullopt;
      return std::pair<bool, std::string>{true, it->second};
    };
  }

  std::string at(const std::string& rel) const { return tmp / rel; }
  std::string file(const std::string& rel, const std::string& content = "#!/bin/sh\n") const {
    make_dir(*base::parent_path(at(rel)));
    write_file(at(rel), content);
    return at(rel);
  }
  std::string link(const std::string& rel, const std::string& target) const {
    make_dir(*base::parent_path(at(rel)));
    // The target is stored as text and not checked: it may dangle, may be created later, and a
    // relative one counts from the link's own folder.
    fs::create_symlink(target, at(rel));
    return at(rel);
  }

  TempDir tmp;
  std::string path;
  std::vector<std::string> node_bins;
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> versions;  // program -> "--version" output
  std::vector<std::vector<std::string>> runs;
  ToolContext ctx;
};

TEST_F(Tools, ClaudeCandidatesInOrder) {
  path = at("a") + ":" + at("b") + ":" + at("c") + ":" + at("d");
  make_dir(at("a/claude"));                    // a folder: skipped
  link("b/claude", at("nowhere"));             // dangling: skipped
  std::string plain = file("c/claude");
  ::chmod(plain.c_str(), 0644);                // not executable: still found
  file("d/claude");
  // The folder in a and the dangling link in b are passed over, so c wins although its file has no
  // execute bit; d is never reached.
  EXPECT_EQ(find_claude(true, ctx), plain);

  // This PATH folder does not exist and no home variable is set yet, so there is nowhere left to
  // look.
  path = at("none");
  EXPECT_EQ(find_claude(true, ctx), std::nullopt);
  vars["HOME"] = at("home");
  std::string local = file("home/.claude/local/claude");
  EXPECT_EQ(find_claude(true, ctx), local);
  EXPECT_EQ(find_claude(false, ctx), local);
  std::string bin = file("home/.local/bin/claude");
  // .local/bin ranks above .claude/local, although its file was created later and the other one
  // still exists.
  EXPECT_EQ(find_claude(true, ctx), bin);
  // "USERPROFILE" comes before "HOME".
  vars["USERPROFILE"] = at("profile");
  // The profile folder holds nothing, and the files under HOME are not used as a second try: the
  // first variable that is set decides the home folder.
  EXPECT_EQ(find_claude(true, ctx), std::nullopt);
}

TEST_F(Tools, RelativeAnswersAreMadeAbsolute) {
  file("rel/claude");
  std::string cwd = fs::current_path().string();
  path = fs::relative(at("rel"), cwd).string();
  // Guards the premise: with an absolute PATH entry the checks below would pass without testing
  // anything.
  ASSERT_FALSE(base::is_absolute_path(path));
  auto found = find_claude(true, ctx);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(base::is_absolute_path(*found));
  // Both sides are made canonical, since the absolute answer may still contain ".." steps or a
  // linked temporary folder.
  EXPECT_EQ(fs::canonical(*found), fs::canonical(at("rel/claude")));
}

TEST_F(Tools, CodexAndOpencodeOnThePathOrBesideTheRealNode) {
  path = at("usr-local-bin");
  // The PATH folder holds only a link to node. The tools lie beside the link's target, so they are
  // found only if the link is resolved first.
  link("usr-local-bin/node", at("opt/node/bin/node"));
  file("opt/node/bin/node");
  EXPECT_EQ(find_codex(true, ctx), std::nullopt);
  std::string beside = file("opt/node/bin/codex");
  file("opt/node/bin/opencode");
  auto codex = find_codex(true, ctx);
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(codex->path, beside);
  // The plain script beside node is reported with no package, and the command built from it below
  // has no CODEX_MANAGED_ variable.
  EXPECT_EQ(codex->package, std::nullopt);
  EXPECT_EQ(find_opencode(true, ctx), at("opt/node/bin/opencode"));
  auto command = codex_command({"login", "status"}, true, ctx);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->argv, (std::vector<std::string>{beside, "login", "status"}));
  for (const auto& entry : *command->env) EXPECT_FALSE(entry.starts_with("CODEX_MANAGED_")) << entry;

  // A link on the PATH is returned as the link.
  std::string linked = link("usr-local-bin/codex", beside);
  // The PATH is asked before node's folder; resolving the link here would give the path in beside
  // instead.
  EXPECT_EQ(find_codex(true, ctx)->path, linked);

  path = at("empty");
  EXPECT_EQ(codex_command({}, true, ctx), std::unexpected(std::string("codex-not-found")));
}

TEST_F(Tools, DshEntryThroughNpmModuleFolders) {
  vars["HOME"] = at("home");
  std::string entry = file("home/.npm-global/lib/node_modules/@deepseek-ai/dsh/lib/bin.js");
  link("home/.npm-global/bin/dsh", "../lib/node_modules/@deepseek-ai/dsh/lib/bin.js");
  std::string modules = at("home/.npm-global/lib/node_modules");
  std::vector<std::string> dirs = {at("x"), at("home/.npm-global/bin")};
  // Only the folder that holds dsh contributes; x adds nothing. The same modules folder comes out
  // twice, so callers must accept duplicates.
  EXPECT_EQ(npm_module_dirs(dirs, "dsh", std::nullopt, std::nullopt), (std::vector<std::string>{modules, modules}));
  // The given folder "/w" and the one derived from node's path, /n/bin to /n/lib/node_modules, go
  // between the two entries found through dsh.
  EXPECT_EQ(npm_module_dirs(dirs, "dsh", "/n/bin/node", "/w"),
            (std::vector<std::string>{modules, "/w", "/n/lib/node_modules", modules}));
  path = at("x") + ":" + at("home/.npm-global/bin");
  EXPECT_EQ(find_dsh_entry(std::nullopt, true, ctx), entry);

  struct Case {
    const char* folder;
    const char* modules;
  } globals[] = {{"/usr/local/bin", "/usr/local/lib/node_modules"}, {"/", "/lib/node_modules"}, {"bin", "lib/node_modules"}};
  // The last path component is replaced by lib/node_modules. The root has none to drop, and a bare
  // "bin" stays relative.
  for (auto& g : globals) EXPECT_EQ(npm_global_modules(g.folder), g.modules) << g.folder;
}

TEST_F(Tools, NodeForDshByVersion) {
  // usr is the general node, first on the PATH. old22 is the one beside dsh, which is preferred
  // unless its version is known to be too old.
  std::string usr = file("usr/bin/node");
  std::string old22 = file("opt/node22/bin/node");
  file("opt/node22/bin/dsh");
  path = at("usr/bin") + ":" + at("opt/node22/bin");
  struct Case {
    const char* name;
    std::map<std::string, std::string> versions;
    std::string chosen;
  } cases[] = {
      {"beside too old, general new enough", {{old22, "v22.1.0\n"}, {usr, "v24.10.0\n"}}, usr},
      {"both too old", {{old22, "v22.1.0\n"}, {usr, "v20.0.0\n"}}, old22},
      {"beside gives no answer", {{usr, "v24.10.0\n"}}, old22},
      {"beside new enough", {{old22, "v24.9.0"}, {usr, "v25.0.0"}}, old22},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    versions = c.versions;
    // In the first case 22.1 is refused and 24.10 accepted, so usr is chosen. If the general node
    // is too old as well, or the beside node does not answer, the beside node stays.
    EXPECT_EQ(dsh_node(true, ctx), c.chosen);
  }
  // The general node is probed only when the beside node says no.
  runs.clear();
  dsh_node(true, ctx);
  // versions still holds the last case, where the beside node answers v24.9.0, so one probe
  // settles it.
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{old22, "--version"}}));

  // The first folder holding "dsh" has no node: the general node, no probe.
  file("first/dsh");
  path = at("first") + ":" + at("usr/bin") + ":" + at("opt/node22/bin");
  runs.clear();
  EXPECT_EQ(dsh_node(true, ctx), usr);
  EXPECT_TRUE(runs.empty());

  // Found together, or not at all.
  file("usr/lib/node_modules/@deepseek-ai/dsh/lib/bin.js");
  // No node lies beside first/dsh, so the general node is taken; the entry is in the
  // lib/node_modules next to that node's bin folder.
  versions = {{old22, "v20.0.0"}, {usr, "v24.9.0"}};
  auto found = find_dsh(ctx);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->node, usr);
  EXPECT_EQ(found->entry, at("usr/lib/node_modules/@deepseek-ai/dsh/lib/bin.js"));
  path = at("nothing");
  EXPECT_EQ(find_dsh(ctx), std::nullopt);
}

TEST(ToolVersions, NodeRunsDsh) {
  struct Case {
    const char* text;
    Verdict verdict;
  } cases[] = {
      {"v24.9.0", Verdict::Yes}, {"24.8.1", Verdict::No},     {"v25.0.0\n", Verdict::Yes}, {"vv24.10", Verdict::Yes},
      {"25", Verdict::Unknown},  {"v24.x", Verdict::Unknown}, {"", Verdict::Unknown},      {" v+24.9 ", Verdict::Yes},
      {"4294967296.1", Verdict::Unknown}, {"v-24.9", Verdict::Unknown}, {"v1.2.3", Verdict::No},
  };
  // The limit lies between 24.8.1 and 24.9.0, and pieces compare as numbers, so 24.10 passes.
  // Blanks, repeated "v" and a plus sign are tolerated; a lone major, a minus sign or 4294967296,
  // one more than 32 bits hold, gives Unknown rather than No.
  for (auto& c : cases) EXPECT_EQ(node_runs_dsh(c.text), c.verdict) << c.text;
}

TEST_F(Tools, OpencodeMajorVersion) {
  std::string opencode = file("bin/opencode");
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint32_t> major;
  } cases[] = {
      {"1.2.3", 1}, {"v0.15.8\n", 0}, {"opencode 0.3.1", 0}, {"no digits here", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    versions.clear();
    if (c.text) versions[opencode] = *c.text;
    // Major 0 is a real answer and must stay distinct from no answer. Text before the number, as
    // in "opencode 0.3.1", is skipped.
    EXPECT_EQ(opencode_major(opencode, false, ctx), c.major) << c.text.value_or("(no answer)");
  }
}

TEST_F(Tools, OwnNodeFolderFirst) {
  std::string own = at("opt/t/bin");
  std::string program = file("opt/t/bin/claude");
  file("opt/t/bin/node");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> bins;
    std::string result;
  } cases[] = {
      {"missing: first", "/usr/bin", {}, own + ":/usr/bin"},
      {"present, trailing slash", "/usr/bin:" + own + "/", {}, "/usr/bin:" + own + "/"},
      {"a node version folder", "/usr/bin:" + own, {"/x", own}, own + ":/usr/bin:" + own},
  };
  // A folder already on the PATH is left in place, and a trailing slash does not make it a
  // different one. A node version folder is put first even then, and its later occurrence stays.
  for (auto& c : cases) EXPECT_EQ(with_own_node(program, c.path, c.bins), c.result) << c.name;
  std::string bare = file("opt/u/bin/claude");
  // No node lies beside this program, so the PATH is unchanged.
  EXPECT_EQ(with_own_node(bare, "/usr/bin", {}), "/usr/bin");

  path = "/usr/bin";
  base::ChildSpec command = agent_command(program, true, ctx);
  EXPECT_EQ(command.program, program);
  EXPECT_EQ(command.argv, std::vector<std::string>{program});
  EXPECT_EQ(base::env_value(*command.env, "PATH"), own + ":/usr/bin");
  // The changed PATH must replace the inherited entry; with two entries it would be up to the
  // reader which one counts.
  EXPECT_EQ(std::count_if(command.env->begin(), command.env->end(),
                          [](const std::string& e) { return e.starts_with("PATH="); }),
            1);
}

TEST_F(Tools, DshHomeAndReadJson) {
  EXPECT_EQ(dsh_home(ctx), std::nullopt);
  vars["HOME"] = "/home/u";
  EXPECT_EQ(dsh_home(ctx), "/home/u/.dsh");
  vars["DSH_HOME"] = "";
  // Once DSH_HOME is set it is returned as it is, with no ".dsh" added, and HOME no longer
  // matters.
  EXPECT_EQ(dsh_home(ctx), "");

  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<base::Json> value;
  } cases[] = {
      {"object and a line end", "{\"a\": 1}\n", base::Json{{"a", 1}}},
      {"junk after it", "{} x", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "\"\xFF\"", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
      {"one byte past the bound", "[" + std::string(62, ' ') + "]\n", std::nullopt},
      {"as long as the bound", "[" + std::string(61, ' ') + "]\n", base::Json::array()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(at("f.json").c_str());
    // The file of the previous case is removed first, so the "missing" case really has none.
    if (c.content) write_file(at("f.json"), *c.content);
    // The bound counts the whole file, line end included: 1 + 62 + 2 = 65 bytes is refused, 1 + 61
    // + 2 = 64 is read.
    EXPECT_EQ(read_json(at("f.json"), 64), c.value);
  }
}

TEST_F(Tools, LogFoundRecordsOnlyChanges) {
  std::vector<std::string> records;
  base::log::set_sink([&](base::log::Level, std::string_view text) { records.emplace_back(text); });
  path = at("bin");
  std::string node = file("bin/node");
  log_found(ctx);
  // Nothing changed since the call before, so this one must stay silent; the next call finds
  // claude and logs again.
  log_found(ctx);
  std::string claude = file("bin/claude");
  log_found(ctx);
  // The sink refers to the local records, so it is removed before the assertions, which may leave
  // the test early.
  base::log::set_sink({});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "[agent-path] found claude=- codex=- node=" + node + " opencode=- dsh=-");
  EXPECT_EQ(records[1], "[agent-path] found claude=" + claude + " codex=- node=" + node + " opencode=- dsh=-");
}

} // namespace
} // namespace lunso::agent
