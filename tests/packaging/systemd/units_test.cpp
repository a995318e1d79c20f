// The services of the units run their commands with only what the units
// let them have, and the commands still do their work there: each command
// is run as its unit starts it, in the private root, with the unit's
// capability bounding set (setpriv), its system call filter and address
// families (confine, from the groups as systemd-analyze lists them), no
// new privileges, no network, a private /tmp, the file system read-only
// but for the unit's ReadWritePaths= and the home directories as the unit
// shows them. The units' own sandboxing is rated by systemd-analyze.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal_listener.h"
#include "private_root.h"

#ifndef QV_UNIT_SOURCE_DIR
#error "QV_UNIT_SOURCE_DIR must name the units' sources"
#endif
#ifndef QV_CONFINE_PATH
#error "QV_CONFINE_PATH must name the system call filter's runner"
#endif

namespace {

using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

// The settings of a unit's [Service] section, each with its values in the
// order they are given.
using Settings = std::map<std::string, std::vector<std::string>>;

Settings read_service(const std::string &unit)
{
    std::ifstream in(std::string(QV_UNIT_SOURCE_DIR) + "/" + unit + ".in");
    EXPECT_TRUE(in) << unit;
    Settings settings;
    bool service = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '[')
            service = line == "[Service]";
        size_t eq = line.find('=');
        if (service && !line.empty() && line[0] != '#' && eq != std::string::npos)
            settings[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return settings;
}

std::string last(const Settings &settings, const std::string &key)
{
    auto it = settings.find(key);
    return it == settings.end() ? "" : it->second.back();
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::string host_output(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr) << command;
    if (p == nullptr)
        return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    int st = pclose(p);
    if (status != nullptr)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The system calls of a name: a group as systemd-analyze lists it, with
// the groups it holds, or one call.
void add_calls(const std::string &name, std::set<std::string> *calls)
{
    if (name[0] != '@') {
        calls->insert(name);
        return;
    }
    std::istringstream lines(host_output("systemd-analyze syscall-filter " + name));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> w = words(line);
        if (!w.empty() && w[0][0] != '#' && w[0] != name)
            add_calls(w[0], calls);
    }
}

// What SystemCallFilter= lets through: the first list that is no "~" list
// is all there is, a "~" list takes calls out of it, another adds to it.
std::string allowed_calls(const Settings &unit)
{
    std::set<std::string> allowed;
    for (const std::string &value : unit.at("SystemCallFilter")) {
        bool deny = value[0] == '~';
        std::set<std::string> calls;
        for (const std::string &name : words(deny ? value.substr(1) : value))
            add_calls(name, &calls);
        for (const std::string &call : calls) {
            if (deny)
                allowed.erase(call);
            else
                allowed.insert(call);
        }
    }
    EXPECT_GT(allowed.size(), 100u) << "systemd-analyze listed no system calls";
    std::string text;
    for (const std::string &call : allowed)
        text += call + "\n";
    return text;
}

// RestrictAddressFamilies= as confine takes it.
std::string families(const Settings &unit)
{
    const std::map<std::string, int> numbers = {{"AF_UNIX", AF_UNIX},
                                                {"AF_INET", AF_INET},
                                                {"AF_INET6", AF_INET6},
                                                {"AF_NETLINK", AF_NETLINK}};
    std::string value = last(unit, "RestrictAddressFamilies");
    if (value == "none")
        return value;
    std::string list;
    for (const std::string &family : words(value)) {
        EXPECT_TRUE(numbers.count(family)) << family;
        if (!list.empty())
            list += ',';
        list += std::to_string(numbers.count(family) ? numbers.at(family) : -1);
    }
    return list;
}

// CapabilityBoundingSet= as setpriv takes it.
std::string bounding_set(const std::string &capabilities)
{
    std::string set = "-all";
    for (std::string cap : words(capabilities)) {
        cap = cap.substr(cap.rfind("CAP_", 0) == 0 ? 4 : 0);
        for (char &c : cap)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        set += ",+" + cap;
    }
    return set;
}

// ExecStart= with the unit's environment put in its place and the programs
// at their place in the build tree.
std::vector<std::string> command(const Settings &unit)
{
    std::map<std::string, std::string> environment;
    auto given = unit.find("Environment");
    for (const std::string &value :
         given == unit.end() ? std::vector<std::string>() : given->second) {
        std::string assignment = value.front() == '"' ? value.substr(1, value.size() - 2) : value;
        size_t eq = assignment.find('=');
        environment[assignment.substr(0, eq)] = assignment.substr(eq + 1);
    }
    std::vector<std::string> argv;
    for (const std::string &word : words(last(unit, "ExecStart"))) {
        if (word[0] == '$') {
            for (const std::string &w : words(environment[word.substr(1)]))
                argv.push_back(w);
        } else if (word.rfind("@QV_SBINDIR@/", 0) == 0) {
            argv.push_back(qvtest::program_path(word.substr(word.find('/') + 1)));
        } else {
            argv.push_back(word);
        }
    }
    return argv;
}

// Lays out the file system as the unit sees it, then drops into the
// unit's restrictions: $1 the writable paths, $2 ProtectHome=. The
// writable paths are bound to themselves first, so that they stay
// writable below the read-only binds of the directories that hold them.
const char *const kUnitView = R"(set -e
writable=$1 home=$2
shift 2
for path in $writable; do mount --bind "$path" "$path"; done
for dir in /.qv /var /srv /run; do
  [ -d "$dir" ] || continue
  mount --rbind "$dir" "$dir"
  mount -o remount,bind,ro "$dir"
done
case $home in
yes) mount -t tmpfs -o ro,mode=0755 home /home ;;
read-only) mount --rbind /home /home; mount -o remount,bind,ro /home ;;
esac
mount -t tmpfs -o mode=1777 tmp /tmp
exec "$@"
)";

class Units : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        root_ = std::make_unique<PrivateRoot>();
        root_->kstub_fast_sleep(true);
        ASSERT_EQ(run({qvtest::program_path("qv-init")}).status, 0);
    }

    PrivateRoot &root() { return *root_; }
    std::string host(const std::string &inside) { return root_->host_path(inside); }

    RunResult run(const std::vector<std::string> &argv)
    {
        Invocation inv;
        inv.argv = argv;
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // Runs the unit's command with the unit's restrictions; capabilities
    // stands in for its CapabilityBoundingSet= where given.
    RunResult run_confined(const Settings &unit, const std::string *capabilities = nullptr)
    {
        EXPECT_EQ(last(unit, "ProtectSystem"), "strict");
        EXPECT_EQ(last(unit, "NoNewPrivileges"), "yes");
        EXPECT_EQ(last(unit, "PrivateNetwork"), "yes");
        EXPECT_EQ(last(unit, "SystemCallErrorNumber"), "EPERM");
        EXPECT_TRUE(root_->write_file("/.unit-calls", allowed_calls(unit)));
        std::string writable;
        for (const std::string &paths : unit.at("ReadWritePaths"))
            writable += paths + " ";
        Invocation inv;
        inv.argv = {
            "/bin/sh",
            "-c",
            kUnitView,
            "sh",
            writable,
            last(unit, "ProtectHome"),
            "/usr/bin/unshare",
            "--net",
            "--",
            "/usr/bin/setpriv",
            "--no-new-privs",
            "--bounding-set",
            bounding_set(capabilities ? *capabilities : last(unit, "CapabilityBoundingSet")),
            "--inh-caps",
            "-all",
            "--",
            QV_CONFINE_PATH,
            "/.unit-calls",
            std::to_string(EPERM),
            families(unit)};
        for (const std::string &word : command(unit))
            inv.argv.push_back(word);
        inv.umask = static_cast<mode_t>(std::stoul(last(unit, "UMask"), nullptr, 8));
#ifdef QV_SANITIZED
        // LeakSanitizer stops the program with ptrace to look for leaks, which
        // a service's filter does not let through; the programs' own suites
        // look for their leaks.
        const char *asan = std::getenv("ASAN_OPTIONS");
        inv.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0:detect_leaks=0");
#endif
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // A home directory of uid 1000 that only its owner may enter.
    void make_home_of_user(const std::vector<std::pair<std::string, std::string>> &files)
    {
        for (const auto &[path, content] : files)
            ASSERT_TRUE(root_->write_file(path, content, 0700));
        ASSERT_EQ(std::system(("chown -R 1000:1000 '" + host("/home/u") + "' && chmod 0700 '" +
                               host("/home/u") + "'")
                                  .c_str()),
                  0);
    }

private:
    std::unique_ptr<PrivateRoot> root_;
};

// The rating of each service's sandboxing: systemd-analyze's overall
// exposure, from 0 (safe) to 10.
TEST_F(Units, SandboxingIsRatedSafe)
{
    for (const char *service : {"quorvane-prune.service", "quorvane-status.service"}) {
        std::string unit = host("/") + "/" + service;
        ASSERT_EQ(
            std::system(("sed 's|@QV_SBINDIR@|/usr/sbin|' '" + std::string(QV_UNIT_SOURCE_DIR) +
                         "/" + service + ".in' >'" + unit + "'")
                            .c_str()),
            0);
        int status;
        std::string out = host_output(
            "systemd-analyze security --offline=yes --no-pager '" + unit + "' 2>&1", &status);
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(out, m, std::regex("Overall exposure level for [^:]*: ([0-9.]+)")))
            << out;
        EXPECT_LE(std::stod(m[1]), 2.5) << service << "\n" << out;
    }
}

// The prune of a file with more versions than the keep rules keep, under
// a home directory that the unit hides: it reads and writes the mirror
// only, with no capability, and records its run in the journal.
TEST_F(Units, PruneWorksWithItsUnitsRestrictions)
{
    Settings unit = read_service("quorvane-prune.service");
    EXPECT_EQ(last(unit, "CapabilityBoundingSet"), "");
    EXPECT_EQ(last(unit, "ProtectHome"), "yes");
    const std::string file = "/home/u/notes";
    for (int v = 0; v < 24; v++) {
        ASSERT_TRUE(root().write_file(file, "version " + std::to_string(v) + "\n"));
        const time_t when = 1646985600 + 60 * v;  // a minute apart on 2022-03-11
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, host(file).c_str(), times, 0), 0);
        ASSERT_EQ(run({qvtest::program_path("qv-backup"), file}).status, 0) << v;
    }
    qvtest::JournalListener journal(root());
    RunResult r = run_confined(unit);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("pruned 4 versions of 1 file, ")) << r.out;
    EXPECT_EQ(root().read_file("/.qv/b" + file + ".versions").size(), 20u * 14);
    std::vector<qvtest::JournalEntry> entries = journal.take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["MESSAGE_ID"], "ea5a8f3cba47428a897bc0d6e45110e1");
    EXPECT_EQ(entries[0]["QV_RESULT"], "done");
    EXPECT_EQ(entries[0]["QV_VERSIONS_PRUNED"], "4");
}

// The status of a server whose APO record names a program in a home
// directory that only its owner may enter: confined, qv-status writes the
// same metrics as with every capability, where without its one capability
// it could not look at the program.
TEST_F(Units, StatusWorksWithItsUnitsRestrictions)
{
    Settings unit = read_service("quorvane-status.service");
    EXPECT_EQ(last(unit, "CapabilityBoundingSet"), "CAP_DAC_READ_SEARCH");
    make_home_of_user({{"/home/u/bin/tool", "#!/bin/sh\n"}});
    ASSERT_EQ(run({qvtest::program_path("qv-app-perm-orders-manager"), "add", "-x",
                   "/home/u/bin/tool", "-d", "W/tmp"})
                  .status,
              0);
    const std::string textfile = "/var/lib/prometheus/node-exporter/quorvane.prom";
    ASSERT_TRUE(root().mkdir("/var/lib/prometheus/node-exporter"));
    // The metrics without what changes between runs: the time of the run
    // and the room left on a disk that others write too.
    auto metrics = [&] {
        std::string text = root().read_file(textfile);
        text =
            std::regex_replace(text, std::regex("timestamp_seconds [0-9]+"), "timestamp_seconds T");
        return std::regex_replace(text, std::regex("free_ratio [0-9.e-]+"), "free_ratio R");
    };
    std::vector<std::string> argv = command(unit);
    RunResult free_run = run(argv);
    ASSERT_LE(free_run.status, 2) << free_run.err;
    const std::string expected = metrics();
    ASSERT_NE(expected.find("quorvane_apo_records 1\n"), std::string::npos) << expected;
    ASSERT_TRUE(root().write_file(textfile, ""));

    RunResult confined = run_confined(unit);
    EXPECT_EQ(confined, free_run);
    EXPECT_EQ(metrics(), expected);

    const std::string none;
    RunResult without = run_confined(unit, &none);
    EXPECT_NE(metrics(), expected) << "the fixture needs no capability to be looked at";
    EXPECT_NE(without.out, free_run.out);
}

}  // namespace
