#include "installer/services/service_record.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "installer/services/units.hpp"
#include "support/sha256.hpp"
#include "test_support.hpp"

namespace orvane::installer {
namespace {

using support::FileSha256Hex;
using support::TextSha256Hex;
using testing_support::ScratchDir;

std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A scratch host for the start recorder of the tree: the script with its
// fixed directories moved under the scratch directory, a systemctl that
// answers the recorder's query as systemd would (and nothing else), and the
// shell and programs of one kind of host.
class RecorderHost {
 public:
  RecorderHost() {
    std::string script = contentOf(std::string(ORVANE_SOURCE_DIR) +
                                   "/pkg/collector-binary/internal/installer/services/start-recorder.sh");
    replaceAll(script, "/run/orvane-logging-agent", run_dir());
    replaceAll(script, "/etc/otel-collector", config_dir());
    replaceAll(script, "/opt/otel-collector", install_dir());
    writeFile(dir_ / "start-recorder.sh", script);
    std::filesystem::create_directories(dir_ / "bin");
  }

  std::string run_dir() const { return dir_ / "run"; }
  std::string config_dir() const { return dir_ / "etc"; }
  std::string install_dir() const { return dir_ / "opt"; }
  std::string unit_dir() const { return dir_ / "units"; }
  std::string path(const std::string& name) const { return dir_ / name; }

  // systemctl's answer to the recorder's query about `service`; `status` its exit status.
  void Answer(const std::string& service, const LoadedUnit& unit, int status = 0) const {
    // The paths of these tests hold no single quote. One line of the script
    // to a line, out of clang-format's way.
    // clang-format off
    writeFile(dir_ / "bin/systemctl",
              "#!/bin/sh\n"
              "[ \"$*\" = 'show --property=FragmentPath,DropInPaths,NeedDaemonReload " + service + "' ] || exit 99\n"
              "printf '%s\\n' 'FragmentPath=" + unit.fragment_path + "' 'DropInPaths=" + unit.drop_in_paths +
                  "' 'NeedDaemonReload=" + unit.need_daemon_reload + "'\n"
              "exit " + std::to_string(status) + "\n");
    // clang-format on
    std::filesystem::permissions(dir_ / "bin/systemctl", std::filesystem::perms::owner_all);
  }

  // Runs the recorder for `service` under `shell`, with `path` after our
  // systemctl, as systemd runs it for a start (INVOCATION_ID set, or not).
  int Run(const std::string& shell, const std::string& path, const std::string& service,
          const std::optional<std::string>& invocation) const {
    const std::string search = dir_ / "bin" + ":" + path;
    const std::string script = dir_ / "start-recorder.sh";
    const pid_t child = ::fork();
    if (child == 0) {
      ::clearenv();
      if (invocation) ::setenv("INVOCATION_ID", invocation->c_str(), 1);
      ::setenv("PATH", search.c_str(), 1);
      ::execl(shell.c_str(), shell.c_str(), script.c_str(), service.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  }

  std::string Record(const std::string& service) const { return contentOf(run_dir() + "/" + service); }

 private:
  ScratchDir dir_;
};

struct Shell {
  std::string name, program, path;
};

// The shells and programs hosts have: dash or bash with coreutils, and
// BusyBox for all of them.
std::vector<Shell> shells(const RecorderHost& host) {
  std::vector<Shell> found = {{"dash", "/bin/sh", "/usr/bin:/bin"}, {"bash", "/bin/bash", "/usr/bin:/bin"}};
  if (::access("/bin/busybox", X_OK) == 0) {
    const std::string applets = host.path("busybox");
    std::filesystem::create_directory(applets);
    for (const char* applet : {"sh", "sha256sum", "mkdir", "mv", "head"}) {
      std::filesystem::create_symlink("/bin/busybox", applets + "/" + applet);
    }
    found.push_back({"busybox", applets + "/sh", applets});
  }
  return found;
}

// The record the recorder writes at a start must be, byte for byte, the
// record the deployer expects for the same invocation, loaded unit and file
// contents: for each service (so the recorder's list of what each service
// reads is the deployer's), with a drop-in whose name systemctl quotes, and
// a file the service reads that is missing.
TEST(StartRecord, TheRecorderWritesExactlyWhatTheDeployerExpects) {
  RecorderHost host;
  writeFile(host.config_dir() + "/otel-collector.env", "GATEWAY_TOKEN=tok\n");
  writeFile(host.config_dir() + "/config.yaml", "receivers: {}\n");
  writeFile(host.install_dir() + "/custom-metrics-server.sh", "#!/bin/bash\n");
  writeFile(host.install_dir() + "/process-metrics-logger.sh", "#!/bin/bash\n# logger\n");
  // The collector program is missing: its line says so.
  for (const Shell& shell : shells(host)) {
    for (const std::string service : {"otel-collector", "otel-custom-metrics", "otel-process-metrics"}) {
      const std::string fragment = host.unit_dir() + "/" + service + ".service";
      writeFile(fragment, "[Service]\nExecStart=/bin/true\n# " + service + "\n");
      const std::string drop_ins = fragment + ".d";
      writeFile(drop_ins + "/zz admin.conf", "[Service]\nEnvironment=A=1\n");
      writeFile(drop_ins + "/e2e.conf", "[Service]\nEnvironment=B=1\n");
      std::string quoted = "\"";
      quoted += drop_ins + "/zz admin.conf\" ";
      quoted += drop_ins + "/e2e.conf";
      const LoadedUnit unit{fragment, quoted, "no"};
      host.Answer(service, unit);
      std::filesystem::remove_all(host.run_dir());
      const int status = host.Run(shell.program, shell.path, service, "4f1c0de");
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shell.name << " " << service;
      const std::optional<std::string> expected =
          ExpectedStartRecord("4f1c0de", unit, ServiceStartInputs(service, host.install_dir(), host.config_dir()));
      ASSERT_TRUE(expected) << service;
      EXPECT_EQ(host.Record(service), *expected) << shell.name << " " << service;
      EXPECT_EQ(std::filesystem::status(host.run_dir()).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all)
          << shell.name;
      if (service != "otel-collector") continue;
      // What the record says, for a reader: the collector's, in full.
      const std::string unit_dir = host.unit_dir();
      // One line of the record to a line, out of clang-format's way.
      // clang-format off
      EXPECT_EQ(host.Record(service),
                "invocation 4f1c0de\n"
                "unit " + *FileSha256Hex(fragment) + " " + fragment + "\n"
                "drop-in " + *TextSha256Hex("[Service]\nEnvironment=A=1\n") + " " + drop_ins + "/zz admin.conf\n"
                "drop-in " + *TextSha256Hex("[Service]\nEnvironment=B=1\n") + " " + drop_ins + "/e2e.conf\n"
                "reads " + *TextSha256Hex("GATEWAY_TOKEN=tok\n") + " " + host.config_dir() + "/otel-collector.env\n"
                "reads " + *TextSha256Hex("receivers: {}\n") + " " + host.config_dir() + "/config.yaml\n"
                "reads - " + host.install_dir() + "/bin/otelcol-contrib\n")
          << shell.name;
      // clang-format on
    }
  }
}

// A start that cannot be sure what it runs on records "unknown", and the
// deployer expects no record at all in the same states: whatever the record,
// the service is restarted.
TEST(StartRecord, AStartThatCannotBeSureRecordsUnknown) {
  RecorderHost host;
  const std::string fragment = host.unit_dir() + "/otel-process-metrics.service";
  writeFile(fragment, "[Service]\nExecStart=/bin/true\n");
  const std::vector<std::string> files =
      ServiceStartInputs("otel-process-metrics", host.install_dir(), host.config_dir());
  struct Case {
    const char* label;
    LoadedUnit unit;
    int status;
    std::optional<std::string> invocation;
    const char* recorded;
    bool deployer_knows;  // a failed query is the deployer's own to handle
  };
  const std::vector<Case> cases = {
      {"loaded unit older than its files",
       {fragment, "", "yes"},
       0,
       "id1",
       "unknown: NeedDaemonReload=yes, the unit systemd has loaded is older than its files\n",
       true},
      {"systemctl fails", {fragment, "", "no"}, 1, "id1", "unknown: systemctl show failed: ", false},
      {"no invocation ID",
       {fragment, "", "no"},
       0,
       std::nullopt,
       "unknown: systemd gave this start no invocation ID\n",
       true},
      {"no unit file named", {"", "", "no"}, 0, "id1", "unknown: systemd names no unit file\n", true},
  };
  for (const Shell& shell : shells(host)) {
    for (const Case& c : cases) {
      host.Answer("otel-process-metrics", c.unit, c.status);
      std::filesystem::remove_all(host.run_dir());
      host.Run(shell.program, shell.path, "otel-process-metrics", c.invocation);
      const std::string record = host.Record("otel-process-metrics");
      EXPECT_EQ(record.substr(0, record.find('\n') + 1), "invocation " + c.invocation.value_or("") + "\n")
          << shell.name << ": " << c.label;
      EXPECT_TRUE(record.substr(record.find('\n') + 1).starts_with(c.recorded))
          << shell.name << ": " << c.label << ": " << record;
      if (c.deployer_knows) {
        EXPECT_FALSE(ExpectedStartRecord(c.invocation.value_or(""), c.unit, files)) << c.label;
      }
    }
  }
}

// Every way the loaded unit can differ from what the running instance
// started from makes another record: any line of the unit, a drop-in added,
// removed or changed, a file the service reads, another instance. A unit
// file that cannot be read now leaves nothing to expect.
TEST(StartRecord, EveryDifferenceInWhatSystemdLoadedIsAnotherRecord) {
  ScratchDir dir;
  writeFile(dir / "unit.service", "[Service]\nExecStart=/bin/true\nEnvironment=K=1\n");
  writeFile(dir / "a.conf", "[Service]\nEnvironment=A=1\n");
  writeFile(dir / "input", "input\n");
  const std::vector<std::string> files = {dir / "input"};
  const LoadedUnit unit{dir / "unit.service", dir / "a.conf", "no"};
  const std::optional<std::string> started = ExpectedStartRecord("id1", unit, files);
  ASSERT_TRUE(started);

  EXPECT_NE(ExpectedStartRecord("id2", unit, files), started);
  EXPECT_NE(ExpectedStartRecord("id1", {dir / "unit.service", "", "no"}, files), started);
  writeFile(dir / "b.conf", "[Service]\nEnvironment=B=1\n");
  EXPECT_NE(ExpectedStartRecord("id1", {dir / "unit.service", dir / "a.conf " + dir / "b.conf", "no"}, files), started);
  writeFile(dir / "a.conf", "[Service]\nEnvironment=A=2\n");
  EXPECT_NE(ExpectedStartRecord("id1", unit, files), started);
  writeFile(dir / "a.conf", "[Service]\nEnvironment=A=1\n");
  EXPECT_EQ(ExpectedStartRecord("id1", unit, files), started);
  writeFile(dir / "unit.service", "[Service]\nExecStart=/bin/true\nEnvironment=K=2\n");
  EXPECT_NE(ExpectedStartRecord("id1", unit, files), started);
  writeFile(dir / "unit.service", "[Service]\nExecStart=/bin/true\nEnvironment=K=1\n");
  writeFile(dir / "input", "changed\n");
  EXPECT_NE(ExpectedStartRecord("id1", unit, files), started);

  EXPECT_FALSE(ExpectedStartRecord("id1", {dir / "missing.service", "", "no"}, files));
  EXPECT_FALSE(ExpectedStartRecord("id1", {dir / "unit.service", dir / "missing.conf", "no"}, files));
  EXPECT_FALSE(ExpectedStartRecord("id1", {dir / "unit.service", dir / "a.conf", ""}, files));
}

TEST(StartRecord, DropInPathsAsSystemctlPrintsThem) {
  using Paths = std::vector<std::string>;
  EXPECT_EQ(DropInPathsOf(""), Paths{});
  EXPECT_EQ(DropInPathsOf("/a.conf /b.conf"), (Paths{"/a.conf", "/b.conf"}));
  EXPECT_EQ(DropInPathsOf("\"/d/a b.conf\" /d/c.conf"), (Paths{"/d/a b.conf", "/d/c.conf"}));
  EXPECT_EQ(DropInPathsOf("/d/c.conf \"/d/a  b.conf\""), (Paths{"/d/c.conf", "/d/a  b.conf"}));
  // Quoting this reading cannot be sure of: no paths at all, not wrong ones.
  for (const char* value : {"\"/d/open", "\"/d/a\\\"b.conf\"", "$'/d/a\\nb.conf'", "/d/a\\b.conf", "/d/a'b"}) {
    EXPECT_FALSE(DropInPathsOf(value)) << value;
  }
}

}  // namespace
}  // namespace orvane::installer
