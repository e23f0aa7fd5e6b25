// What a caller of the binary sees from the command framework: the help
// listing, the option diagnostics with their exit statuses, the document in
// both layouts for each failure kind, and a failed write to standard output.
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "golden_listings.h"
#include "process.h"
#include "scratch_dir.h"
#include "system_calls.h"

namespace {

// A fixed program name keeps the usage line equal to the stored listing wherever the binary was
// built.
ProcessOptions AsOptTool() {
  ProcessOptions options;
  options.argv0 = "/opt/tool";
  return options;
}

TEST(Cli, HelpListingWhenNoCommandMatches) {
  // An unknown name is not an error: the listing goes to standard output with status 0. Names
  // match by exact case, and what follows an unmatched name is not diagnosed, so "---x" is bad
  // syntax after a known command but passes unnoticed here.
  const std::vector<std::string> cases[] = {
      {},
      {"-p"},
      {"--bogus"},
      {"-h"},
      {"--pretty", "--help"},
      {"--path", "/x", "fs.getDiskUsage"},  // "/x" is taken as the name
      {"", "fs.getDiskUsage"},
      {"FS.getDiskUsage"},
      {"fs.getdiskusage", "-h", "--bogus", "---x"},
  };
  for (const auto& args : cases) {
    ProcessResult r = RunFsops(args, AsOptTool());
    std::string where = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 0) << where;
    EXPECT_EQ(r.out, kHelpListing) << where;
    EXPECT_EQ(r.err, "") << where;
  }
}

TEST(Cli, HelpListingNamesTheProgramAsInvoked) {
  ProcessResult r = RunFsops({});
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 can match only at the start, so this compares the first
  // line and leaves the rest of the listing to the test above.
  EXPECT_EQ(r.out.rfind(std::string("Usage: ") + FsopsBinary() + " [GLOBAL_ARGUMENTS] COMMAND\n", 0), 0u);

  ProcessOptions bare;
  bare.empty_argv = true;
  r = RunFsops({}, bare);
  EXPECT_EQ(r.status, 0);
  // The stored listing begins "Usage: /opt/tool": 7 characters, then a name of 9. Replacing those
  // 9 gives the text expected when the process is started without even an argv[0], where the name
  // falls back to "fsops".
  EXPECT_EQ(r.out, std::string(kHelpListing).replace(7, 9, "fsops"));
}

struct DiagnosticCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};

TEST(Cli, OptionDiagnosticsEndTheProcess) {
  // Parsing ends at the first fault or help request, so "-help" before "--bogus" gives status 0.
  // Help on a known command goes to standard error, unlike the general listing. In the row with
  // "--path" and "-p", the latter is taken as the global option wherever it stands, which leaves
  // the path without its argument.
  const DiagnosticCase cases[] = {
      {{"fs.getDiskUsage", "--bogus"}, 2, std::string("flag provided but not defined: -bogus\n") + kDiskUsageUsage},
      {{"fs.getDiskUsage", "--path", "-p"}, 2, std::string("flag needs an argument: -path\n") + kDiskUsageUsage},
      {{"fs.getDiskUsage", "--path"}, 2, std::string("flag needs an argument: -path\n") + kDiskUsageUsage},
      {{"fs.getDiskUsage", "---path", "x"}, 2, std::string("bad flag syntax: ---path\n") + kDiskUsageUsage},
      {{"--pretty=true", "fs.getDisksInfo"}, 2,
       std::string("flag provided but not defined: -pretty\n") + kDisksUsage},
      {{"fs.getDisksInfo", "--all=yes"}, 2,
       std::string("invalid boolean value \"yes\" for -all: parse error\n") + kDisksUsage},
      {{"fs.getDisksInfo", "--all=\"x\n"}, 2,
       std::string("invalid boolean value \"\\\"x\\n\" for -all: parse error\n") + kDisksUsage},
      {{"fs.ensureDirWritable", "-=x"}, 2, std::string("bad flag syntax: -=x\n") + kEnsureUsage},
      {{"fs.grantWriteAccess", "--recursive", "--Path", "missing"}, 2,
       std::string("flag provided but not defined: -Path\n") + kGrantUsage},
      {{"fs.ensureDirWritable", "--help"}, 0, kEnsureUsage},
      {{"fs.getDisksInfo", "-h"}, 0, kDisksUsage},
      {{"-p", "fs.getDiskUsage", "--h=1"}, 0, kDiskUsageUsage},
      {{"fs.grantWriteAccess", "-h"}, 0, kGrantUsage},
      {{"fs.grantWriteAccess", "--path", "missing", "-help", "--bogus"}, 0, kGrantUsage},
  };
  for (const DiagnosticCase& c : cases) {
    ProcessResult r = RunFsops(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << where;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_EQ(r.err, c.err) << where;
  }
}

// Both texts are kept without the final newline, which the test adds when it compares.
struct DocumentCase {
  std::vector<std::string> args;
  std::string compact;
  std::string indented;
};

TEST(Cli, DocumentsInBothLayouts) {
  ScratchDir dir;
  const std::string file = dir.path() + "/f";
  ASSERT_EQ(RunProgram({"/usr/bin/touch", file}).status, 0);
  const DocumentCase cases[] = {
      {{"fs.ensureDirWritable", "--path", dir.path() + "/new"},
       R"({"result":null,"error":null,"success":true})",
       "{\n  \"result\": null,\n  \"error\": null,\n  \"success\": true\n}"},
      {{"fs.ensureDirWritable", "--path", file + "/d"},  // a message failure
       R"({"result":null,"error":{},"success":false})",
       "{\n  \"result\": null,\n  \"error\": {},\n  \"success\": false\n}"},
      {{"fs.getDiskUsage", "--path", dir.path() + "/missing"},  // an errno failure
       R"({"result":null,"error":2,"success":false})",
       "{\n  \"result\": null,\n  \"error\": 2,\n  \"success\": false\n}"},
      {{"fs.grantWriteAccess", "--path", dir.path() + "/missing", "--username", "root"},  // a path failure
       R"({"result":null,"error":{"Op":"chown","Path":")" + dir.path() + R"(/missing","Err":2},"success":false})",
       "{\n  \"result\": null,\n  \"error\": {\n    \"Op\": \"chown\",\n    \"Path\": \"" + dir.path() +
           "/missing\",\n    \"Err\": 2\n  },\n  \"success\": false\n}"},
  };
  // Each case runs five times on the same scratch directory: once compact, then two spellings in
  // two places. Its outcome must therefore not depend on what an earlier run left behind.
  for (const DocumentCase& c : cases) {
    std::string where = ::testing::PrintToString(c.args);
    ProcessResult r = RunFsops(c.args);
    // A failed operation is told in the document alone; the exit status stays 0 and standard error
    // stays empty.
    EXPECT_EQ(r.status, 0) << where;
    EXPECT_EQ(r.err, "") << where;
    EXPECT_EQ(r.out, c.compact + "\n") << where;

    // The global spelling works before the name, after it, and at the end.
    std::vector<std::vector<std::string>> pretty_forms;
    for (const char* spelling : {"-p", "--pretty"}) {
      std::vector<std::string> front{spelling};
      front.insert(front.end(), c.args.begin(), c.args.end());
      std::vector<std::string> back = c.args;
      back.push_back(spelling);
      pretty_forms.push_back(front);
      pretty_forms.push_back(back);
    }
    for (const auto& args : pretty_forms) {
      r = RunFsops(args);
      EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
      EXPECT_EQ(r.out, c.indented + "\n") << ::testing::PrintToString(args);
    }
  }
}

TEST(Cli, PermissionRefusedIsAPathFailure) {
  // Root is needed twice: to start the child under another account, and to make the file belong to
  // root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another account";
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ScratchDir dir;
  const std::string file = dir.path() + "/x";
  ASSERT_EQ(RunProgram({"/usr/bin/touch", file}).status, 0);
  // The other account must be able to search the directory. Otherwise the path lookup would fail
  // with errno 13 and the expected 1 (EPERM), the refusal of the ownership change itself, would
  // never be reached.
  ASSERT_TRUE(Succeeds(chmod(dir.path().c_str(), 0755)));
  ProcessOptions as_nobody;
  as_nobody.uid = static_cast<int>(nobody->pw_uid);
  as_nobody.gid = static_cast<int>(nobody->pw_gid);
  ProcessResult r = RunFsops({"fs.grantWriteAccess", "--path", file, "--username", "nobody"}, as_nobody);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"result":null,"error":{"Op":"chown","Path":")" + file + R"(","Err":1},"success":false})"
                   "\n");
  struct stat st;
  ASSERT_TRUE(Succeeds(stat(file.c_str(), &st)));
  // The refused call must also have left the owner as it was.
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(Cli, FailedWriteOfTheDocumentIsNotSuccess) {
  ProcessOptions broken;
  broken.stdout_broken_pipe = true;
  // Writing to a pipe without a reader raises SIGPIPE or fails with EPIPE; the tool has to end
  // with its own status 1 in this case.
  EXPECT_EQ(RunFsops({"fs.getDiskUsage", "--path", "/"}, broken).status, 1);

  // The skip stands after the pipe check, so that check still runs where the device is absent.
  // Writes to /dev/full fail with ENOSPC, and buffered output may meet that only when it is
  // flushed, so the status has to take the flush into account. The empty argument list covers the
  // help listing too.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full (Linux's always-full device) here";
  ProcessOptions full;
  full.stdout_path = "/dev/full";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"fs.getDiskUsage", "--path", "/"}}) {
    EXPECT_EQ(RunFsops(args, full).status, 1) << ::testing::PrintToString(args);
  }
}

TEST(Cli, DiagnosticToAPipeNobodyReadsStillEndsWithItsStatus) {
  ProcessOptions broken;
  broken.stderr_broken_pipe = true;
  // Losing the diagnostic text does not change the status, in contrast to a lost document: 2 for
  // the bad option, 0 for the help request.
  EXPECT_EQ(RunFsops({"fs.getDiskUsage", "--bogus"}, broken).status, 2);
  EXPECT_EQ(RunFsops({"fs.getDiskUsage", "-h"}, broken).status, 0);
}

}  // namespace
