// qv-package-hook as apt runs it: Debian's apt-get upgrades acme-demo from
// version 1 to 2 (or removes it) in a private root that qv-init, the APO manager,
// activate_QV and lockdown_QV set up, with the repository's apt
// configuration naming the built hook. What must hold afterwards: which
// version is installed, which files are frozen, whether a pending list is
// left, what apt's run says, and that the hook never made a kernel call.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "baseline_fragment.h"
#include "demo_packages.h"
#include "journal_listener.h"
#include "text_bytes.h"

using namespace hooktest;
using prottest::kFixedList;
using prottest::kNoFile;

namespace {

const std::string kRefuse = "Quorvane::Package-Upgrades=refuse";

class PackageHook : public AptRoot {
protected:
    void SetUp() override
    {
        AptRoot::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        hide_units();
    }

    // The host's units would make post's startup findings as long as the
    // host's system is large.
    void hide_units()
    {
        for (const char *units :
             {"/usr/lib/systemd/system", "/lib/systemd/system", "/etc/systemd/system"})
            ASSERT_TRUE(root().hide(units));
    }

    // Each case of a table in a root of its own: the first in the one that
    // SetUp made, each later one in a new one.
    void start_case()
    {
        if (started_) {
            fresh_root();
            lay_out_apt();
            hide_units();
        }
        started_ = true;
    }

    bool started_ = false;

    // acme-demo 1 installed (before any hook is configured) and the shell
    // script run, the protection set up with a record for each of the
    // programs, activated and, if asked, locked down; then the repository's
    // hooks, and more after them.
    void set_up(const std::vector<std::string> &recorded, bool locked,
                const std::string &more_hooks = "", const Package &from = demo_1(),
                const Package &to = demo_2(), const std::string &script = "")
    {
        build(from);
        build(to);
        qvtest::RunResult r = apt_get({"install", "./acme-demo_1.deb"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        if (!script.empty()) {
            r = shell(script);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        ASSERT_EQ(run("qv-init").status, 0);
        for (const std::string &program : recorded) {
            r = run("qv-app-perm-orders-manager", {"add", "-x", program});
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(r.err, "");
        }
        ASSERT_EQ(run("activate_QV").status, 0);
        if (locked) {
            r = run("lockdown_QV");
            ASSERT_EQ(r.status, 0) << r.err;
        }
        use_repository_hooks(more_hooks);
        root().kstub_clear_log();
    }

    // Those of the paths that are immutable, in the order given.
    std::vector<std::string> frozen(const std::vector<std::string> &paths)
    {
        std::vector<std::string> out;
        for (const std::string &p : paths)
            if (root().exists(p) && root().is_immutable(p))
                out.push_back(p);
        return out;
    }

    // The files of the fixed list that qv-init made, which lockdown_QV freezes.
    std::vector<std::string> fixed_list()
    {
        std::vector<std::string> out;
        for (const std::string &p : kFixedList)
            if (root().exists(p))
                out.push_back(p);
        return out;
    }

    std::vector<std::string> watched()
    {
        std::vector<std::string> all = {kDemo, kDemoOld, kDemoData};
        for (const std::string &p : fixed_list())
            all.push_back(p);
        return all;
    }

    std::vector<std::string> with_fixed_list(std::vector<std::string> paths)
    {
        for (const std::string &p : fixed_list())
            paths.push_back(p);
        return paths;
    }

    static std::vector<std::string> entries_with(std::vector<std::string> names,
                                                 const std::string &name)
    {
        names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The findings of the lockdown group of qv-status's JSON document.
    std::string lockdown_findings()
    {
        qvtest::RunResult r = run("qv-status", {"--json"});
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
        if (doc.is_discarded())
            return "";
        std::string out;
        for (const nlohmann::json &f : doc.at("groups").at("lockdown"))
            out +=
                f.at("severity").get<std::string>() + ": " + f.at("text").get<std::string>() + "\n";
        return out;
    }
};

// One upgrade each, from a fresh root, through apt-get with the hooks.
TEST_F(PackageHook, UpgradesThroughApt)
{
    const struct {
        const char *what;
        std::vector<std::string> recorded;
        bool locked;
        std::vector<std::string> apt_args;
        std::string more_hooks;
        std::string version_after;              // of acme-demo; "" when removed
        std::vector<std::string> frozen_after;  // besides the fixed list, when locked down
        std::vector<std::string> says;          // in apt's output, each
        bool pending_left;
        std::vector<std::string> recorded_as;  // "QV_EVENT QV_RESULT" of each journal entry
    } cases[] = {
        {"locked down, the program recorded: unfrozen for dpkg, frozen again",
         {kDemo},
         true,
         {"install", "./acme-demo_2.deb"},
         "",
         "2",
         {kDemo},
         {},
         false,
         {"package-pre done", "package-post done"}},
        {"locked down, nothing of the package recorded: nothing to do",
         {},
         true,
         {"install", "./acme-demo_2.deb"},
         "",
         "2",
         {},
         {},
         false,
         {}},
        {"refused: apt stops before dpkg, naming the file, its package and ways on",
         {kDemo},
         true,
         {"-o", kRefuse, "install", "./acme-demo_2.deb"},
         "",
         "1",
         {kDemo},
         {kDemo, "acme-demo", "qv-unlock-progs", "Quorvane::Package-Upgrades"},
         false,
         {"package-pre refused"}},
        {"a recorded program that the upgrade removes is named by its record",
         {kDemo, kDemoOld},
         true,
         {"install", "./acme-demo_2.deb"},
         "",
         "2",
         {kDemo},
         {"record 2: /opt/demo/bin/demo-old was removed by the upgrade"},
         false,
         {"package-pre done", "package-post done"}},
        {"another Pre-Install-Pkgs hook fails after this one: the pending list stays",
         {kDemo},
         true,
         {"install", "./acme-demo_2.deb"},
         "DPkg::Pre-Install-Pkgs:: \"/bin/false\";\n",
         "1",
         {},
         {},
         true,
         {"package-pre done"}},
        {"a recorded program whose package is removed is named by its record",
         {kDemo},
         true,
         {"remove", "acme-demo"},
         "",
         "",
         {},
         {"record 1: /opt/demo/bin/demo was removed by the upgrade"},
         false,
         {"package-pre done", "package-post done"}},
        {"not locked down: nothing is unfrozen, frozen or written",
         {kDemo},
         false,
         {"install", "./acme-demo_2.deb"},
         "",
         "2",
         {},
         {},
         false,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        set_up(c.recorded, c.locked, c.more_hooks);
        if (HasFatalFailure())
            return;
        const std::vector<std::string> before = frozen(watched());
        qvtest::JournalListener journal(root());
        std::vector<std::string> sys_after = entries("/.qv/sys");
        if (c.pending_left)
            sys_after = entries_with(sys_after, "qv_package_pending");

        qvtest::RunResult r = apt_get(c.apt_args);
        const std::string said = r.out + r.err;
        const bool ran = c.version_after != "1";  // dpkg ran and did its part
        EXPECT_EQ(r.status == 0, ran) << said;
        EXPECT_EQ(installed_version("acme-demo"), c.version_after) << said;
        EXPECT_EQ(content(kDemo), c.version_after == "" ? kNoFile
                                  : ran                 ? "#!/bin/sh\necho demo 2\n"
                                                        : "#!/bin/sh\necho demo 1\n");
        for (const std::string &words : c.says)
            EXPECT_NE(said.find(words), std::string::npos) << "no \"" << words << "\" in:\n"
                                                           << said;

        std::vector<std::string> expected =
            c.locked ? with_fixed_list(c.frozen_after) : std::vector<std::string>{};
        if (!ran && !c.pending_left)
            expected = before;  // dpkg never ran, nothing was changed
        EXPECT_EQ(frozen(watched()), expected) << said;
        EXPECT_EQ(root().exists(kPending), c.pending_left) << said;
        EXPECT_EQ(entries("/.qv/sys"), sys_after) << "no other file left in /.qv/sys";
        if (c.pending_left) {
            // Exactly what it left unfrozen, each path ended by a NUL.
            EXPECT_EQ(content(kPending), std::string(kDemo) + '\0');
        }
        EXPECT_EQ(root().kstub_log(), "") << "the hook makes no kernel call";
        std::vector<std::string> recorded;
        for (const qvtest::JournalEntry &e : journal.take())
            recorded.push_back(e.at("QV_EVENT") + " " + e.at("QV_RESULT"));
        EXPECT_EQ(recorded, c.recorded_as) << said;
    }
}

Package with_members(Package p, const std::string &members)
{
    p.members = members;
    return p;
}

// Upgrades of packages that tools other than dpkg-deb made, and of one
// whose program the administrator diverted, while locked down: dpkg
// replaces what the hook unfroze, and nothing else.
TEST_F(PackageHook, UnfreezesWhatDpkgReplaces)
{
    const std::string real = "/opt/demo/bin/demo.real";
    const std::string tool = "/opt/demo/bin/tool";
    const auto with_tool = [&](Package p) {
        p.files.push_back({tool, "#!/bin/sh\necho tool\n"});
        return p;
    };
    const std::string local = "#!/bin/sh\necho local\n";
    const struct {
        const char *what;
        Package from, to;
        std::string script;  // after version 1 is installed
        std::vector<std::string> recorded;
        std::vector<std::pair<std::string, std::string>> contents;  // after the upgrade
    } cases[] = {
        {"archives without ./: dpkg lists no /. for the package",
         with_members(demo_1(), "./opt"),
         with_members(demo_2(), "./opt"),
         "",
         {kDemo},
         {{kDemo, "#!/bin/sh\necho demo 2\n"}}},
        {"members named without ./, one new at a recorded program's path",
         demo_1(),
         with_members(with_tool(demo_2()), "opt"),
         "printf 'mine\\n' > " + tool + " && chmod 755 " + tool,
         {kDemo, tool},
         {{kDemo, "#!/bin/sh\necho demo 2\n"}, {tool, "#!/bin/sh\necho tool\n"}}},
        {"the program diverted, the local one in its place recorded too",
         demo_1(),
         demo_2(),
         "dpkg-divert --local --rename --divert " + real + " " + kDemo + " && printf '" +
             "#!/bin/sh\\necho local\\n' > " + kDemo + " && chmod 755 " + kDemo,
         {real, kDemo},
         {{real, "#!/bin/sh\necho demo 2\n"}, {kDemo, local}}},
        {"a diversion by the package itself, whose own file stays where it is",
         demo_1(),
         demo_2(),
         "dpkg-divert --package acme-demo --no-rename --divert " + real + " " + kDemo,
         {kDemo},
         {{kDemo, "#!/bin/sh\necho demo 2\n"}, {real, prottest::kNoFile}}},
        {"another path diverted whose name holds the program's and \" to /\"",
         demo_1(),
         demo_2(),
         "dpkg-divert --local --no-rename --divert /opt/demo/keep '" + std::string(kDemo) +
             " to /opt/demo/elsewhere'",
         {kDemo},
         {{kDemo, "#!/bin/sh\necho demo 2\n"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        set_up(c.recorded, true, "", c.from, c.to, c.script);
        if (HasFatalFailure())
            return;
        qvtest::RunResult r = apt_get({"install", "./acme-demo_2.deb"});
        const std::string said = r.out + r.err;
        EXPECT_EQ(r.status, 0) << said;
        EXPECT_EQ(installed_version("acme-demo"), "2") << said;
        for (const auto &[path, bytes] : c.contents)
            EXPECT_EQ(content(path), bytes) << path;
        EXPECT_EQ(frozen(c.recorded), c.recorded) << said;
        EXPECT_FALSE(root().exists(kPending)) << said;
    }
}

// On a locked-down server, what a transaction installs of the lockdown set
// is frozen after it, whether or not it was frozen before: post says in
// one line what it froze and told. Where nothing of the lockdown is
// touched, neither pre nor post says anything.
TEST_F(PackageHook, FreezesWhatTheTransactionInstalls)
{
    const std::string tool = "/opt/demo/bin/tool";
    Package with_tool = demo_2();
    with_tool.files.push_back({tool, "#!/bin/sh\necho tool\n"});
    const std::vector<std::string> remove = {"remove", "acme-demo"},
                                   install = {"install", "./acme-demo_2.deb"};
    const struct {
        const char *what;
        std::vector<std::string> recorded;
        bool locked;
        Package to;
        std::vector<std::vector<std::string>> apt_runs;
        std::vector<std::string> frozen_after;
        std::string last_says;  // of the hook in the last run; "" for nothing
    } cases[] = {
        {"a recorded program removed, then installed again",
         {kDemo},
         true,
         demo_2(),
         {remove, install},
         {kDemo},
         "qv-package-hook: froze again 1 file of the lockdown that the upgrade replaced or "
         "installed; 0 findings told\n"},
        {"a program new in its package, whose record was there before it",
         {kDemo, tool},
         true,
         with_tool,
         {install},
         {kDemo, tool},
         "qv-package-hook: 1 file of the lockdown unfrozen for the upgrade; qv-package-hook "
         "post freezes it again\n"
         "qv-package-hook: froze again 2 files of the lockdown that the upgrade replaced or "
         "installed; 0 findings told\n"},
        {"the removal of a recorded program is told, and nothing frozen",
         {kDemo},
         true,
         demo_2(),
         {remove},
         {},
         "qv-package-hook: 1 file of the lockdown unfrozen for the upgrade; qv-package-hook "
         "post freezes it again\n"
         "qv-package-hook: record 1: /opt/demo/bin/demo was removed by the upgrade\n"
         "qv-package-hook: froze again 0 files of the lockdown that the upgrade replaced or "
         "installed; 1 finding told\n"},
        {"nothing of the lockdown in the transaction", {}, true, demo_2(), {install}, {}, ""},
        {"not locked down: what comes back stays changeable",
         {kDemo},
         false,
         demo_2(),
         {remove, install},
         {},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        // The tool is the administrator's, recorded, and gone by the time
        // the package brings its own.
        set_up(c.recorded, c.locked, "", demo_1(), c.to,
               "printf '#!/bin/sh\\n' > " + tool + " && chmod 755 " + tool);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(root().set_immutable(tool, false));
        ASSERT_EQ(unlink(root().host_path(tool).c_str()), 0);
        qvtest::RunResult r;
        for (const std::vector<std::string> &args : c.apt_runs) {
            r = apt_get(args);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        std::string hook_said;
        for_each_line(r.out + r.err, [&](std::string_view line) {
            if (line.find("qv-package-hook") != std::string_view::npos)
                hook_said.append(line).push_back('\n');
        });
        EXPECT_EQ(hook_said, c.last_says) << r.out << r.err;
        EXPECT_EQ(frozen({kDemo, tool}), c.frozen_after);
        EXPECT_FALSE(root().exists(kPending));
    }
}

// What post tells of a removal, word for word: the recorded program and the
// shim interpreters that it took away, in the order of the shims' records,
// and, when the next activation uses DENIAL state, each program the server
// needs that has no record, with the first reason that qv-policy baseline
// gives for it.
TEST_F(PackageHook, PostTellsWhatTheRemovalTookAway)
{
    const struct {
        const char *what;
        const char *monitor_state;                               // for qv-monitor-state
        std::vector<std::pair<std::string, std::string>> shims;  // type, interpreter; as added
    } cases[] = {
        {"the next activation in monitor state", "on", {{"PYTHON3", kDemo}}},
        {"the next activation in DENIAL state, two shims recorded against their codes' order",
         "off",
         {{"PERL", kDemoOld}, {"PYTHON3", kDemo}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_case();
        build(demo_1());
        qvtest::RunResult r = apt_get({"install", "./acme-demo_1.deb"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(run("qv-init").status, 0);
        qvtest::Invocation state;  // turning monitor state off is confirmed
        state.argv = {qvtest::program_path("qv-monitor-state"), c.monitor_state};
        state.stdin_data = "YES\n";
        r = root().run(state);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<std::string>> setup = {
            {"qv-app-perm-orders-manager", "add", "-x", kDemo}};
        for (const auto &[type, interpreter] : c.shims)
            setup.push_back({"qv-shim-manager", "add", "-t", type, "-i", interpreter});
        setup.push_back({"activate_QV"});
        setup.push_back({"lockdown_QV"});
        for (const std::vector<std::string> &args : setup) {
            r = run(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
            ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
        }
        const bool denial = c.monitor_state == std::string("off");
        std::vector<std::pair<std::string, std::string>> needed;
        if (denial) {
            r = run("qv-policy", {"baseline"});
            ASSERT_EQ(r.status, 0) << r.err;
            needed = qvtest::baseline_records(r.out);
        }
        use_repository_hooks();

        r = apt_get({"remove", "acme-demo"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string hook_said;
        for_each_line(r.out + r.err, [&](std::string_view line) {
            if (line.find("qv-package-hook") != std::string_view::npos)
                hook_said.append(line).push_back('\n');
        });
        std::string expected =
            "qv-package-hook: 1 file of the lockdown unfrozen for the upgrade; qv-package-hook "
            "post freezes it again\n"
            "qv-package-hook: record 1: /opt/demo/bin/demo was removed by the upgrade\n";
        for (const auto &[type, interpreter] : c.shims)
            expected +=
                "qv-package-hook: shim " + type + ": interpreter " + interpreter + " is gone\n";
        for (const auto &[path, reason] : needed)
            expected +=
                "qv-package-hook: would not start in DENIAL state: " + path + ", " + reason + "\n";
        expected += "qv-package-hook: froze again 0 files of the lockdown that the upgrade "
                    "replaced or installed; " +
                    std::to_string(1 + c.shims.size() + needed.size()) + " findings told\n";
        EXPECT_EQ(hook_said, expected) << r.out << r.err;
    }
}

// An upgrade cut short after pre, on a server that the administrator then
// unlocks: qv-unlock-progs ends the list, and no later apt run locks the
// server again; post freezes what a list names, never more.
TEST_F(PackageHook, InterruptedUpgradeNeverLocksAnUnlockedServer)
{
    set_up({kDemo, kDemoOld}, true, "DPkg::Pre-Install-Pkgs:: \"/bin/false\";\n");
    if (HasFatalFailure())
        return;
    EXPECT_NE(apt_get({"install", "./acme-demo_2.deb"}).status, 0);
    ASSERT_TRUE(root().exists(kPending));

    qvtest::RunResult r = run("qv-unlock-progs");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "qv-unlock-progs: removed /.qv/sys/qv_package_pending, left by a package "
                     "upgrade that did not end: its 2 files are unlocked with the rest\n");
    EXPECT_FALSE(root().exists(kPending));
    EXPECT_EQ(frozen(watched()), std::vector<std::string>{});
    r = run("qv-unlock-progs");
    EXPECT_EQ(r.err, "") << "no list, nothing said";

    use_repository_hooks();
    r = apt_get({"install", "./acme-demo_2.deb"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(frozen(watched()), std::vector<std::string>{}) << r.out << r.err;

    ASSERT_TRUE(root().write_file(kPending, std::string(kDemo) + '\0', 0600));
    qvtest::Invocation post;
    post.argv = {qvtest::program_path("qv-package-hook"), "post"};
    r = root().run(post);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(frozen(watched()), std::vector<std::string>{kDemo}) << r.err;
    EXPECT_FALSE(root().exists(kPending));
}

// The suite's apt configuration stays when the suite is removed, as a
// conffile does: apt goes on working through removal, another package's
// installation, reinstallation and purge, and while the program is there
// its hooks still get apt's version 3 input and can still stop apt. The
// suite is stood in for by a package of the program and that file.
TEST_F(PackageHook, AptWorksWhateverStateTheSuiteIsIn)
{
    ASSERT_TRUE(root().overlay("/usr"));
    const std::string conf = repository_hooks(kInstalledHook);
    ASSERT_NE(conf, "");
    const std::string conf_path = std::string(kAptParts) + "/80quorvane";
    std::ifstream in(qvtest::program_path("qv-package-hook"), std::ios::binary);
    std::stringstream program;
    program << in.rdbuf();
    Package suite{"quorvane", "2.0", {{kInstalledHook, program.str()}, {conf_path, conf, 0644}}};
    suite.conffiles = {conf_path};
    build(suite);
    build({"acme-other", "1", {{"/opt/other/bin/other", "#!/bin/sh\n"}}});
    // demo-old, which version 2 drops, is found only in the installed files
    // that version 3 input names.
    set_up({kDemo, kDemoOld}, true);
    if (HasFatalFailure())
        return;
    unlink(root().host_path(conf_path).c_str());

    const auto apt_works = [&](const std::vector<std::string> &args) {
        qvtest::RunResult r = apt_get(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("qv-package-hook"), std::string::npos) << r.out << r.err;
    };
    apt_works({"install", "./quorvane_2.0.deb"});
    ASSERT_EQ(content(conf_path), conf);
    qvtest::RunResult r = apt_get({"-o", kRefuse, "install", "./acme-demo_2.deb"});
    EXPECT_NE(r.status, 0) << "the program refused";
    EXPECT_NE(r.err.find("the upgrade is refused"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(installed_version("acme-demo"), "1");
    r = apt_get({"install", "./acme-demo_2.deb"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(installed_version("acme-demo"), "2") << r.out << r.err;
    EXPECT_EQ(frozen({kDemo}), std::vector<std::string>{kDemo});

    apt_works({"remove", "quorvane"});
    EXPECT_EQ(content(kInstalledHook), prottest::kNoFile);
    EXPECT_EQ(content(conf_path), conf) << "a conffile stays";
    apt_works({"install", "./acme-other_1.deb"});
    apt_works({"install", "./quorvane_2.0.deb"});
    EXPECT_EQ(installed_version("quorvane"), "2.0");
    apt_works({"purge", "quorvane"});
    EXPECT_EQ(content(conf_path), prottest::kNoFile);
    apt_works({"remove", "acme-other"});
}

// A pending list left behind is a problem that qv-status reports until
// post freezes its files again, or lockdown_QV the whole set, and clears it.
TEST_F(PackageHook, PendingListIsReportedUntilFrozenAgain)
{
    const struct {
        const char *what;
        std::string program;
    } remedies[] = {
        {"post", qvtest::program_path("qv-package-hook")},
        {"lockdown_QV", qvtest::program_path("lockdown_QV")},
    };
    for (const auto &remedy : remedies) {
        SCOPED_TRACE(remedy.what);
        start_case();
        set_up({kDemo}, true, "DPkg::Pre-Install-Pkgs:: \"/bin/false\";\n");
        if (HasFatalFailure())
            return;
        EXPECT_NE(apt_get({"install", "./acme-demo_2.deb"}).status, 0);
        ASSERT_TRUE(root().exists(kPending));
        EXPECT_EQ(frozen({kDemo}), std::vector<std::string>{});

        qvtest::RunResult status = run("qv-status");
        EXPECT_NE(status.out.find("a package upgrade left 1 file unfrozen since "),
                  std::string::npos)
            << status.out;
        EXPECT_NE(status.out.find("run qv-package-hook post"), std::string::npos) << status.out;
        const std::string findings = lockdown_findings();
        EXPECT_NE(findings.find("problem: a package upgrade left 1 file unfrozen since "),
                  std::string::npos)
            << findings;

        qvtest::Invocation inv;
        inv.argv = {remedy.program};
        if (remedy.what == std::string("post"))
            inv.argv.push_back("post");
        qvtest::RunResult r = root().run(inv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(root().exists(kPending));
        EXPECT_EQ(frozen(watched()), with_fixed_list({kDemo}));
        EXPECT_EQ(lockdown_findings().find("package upgrade"), std::string::npos);
    }
}

}  // namespace
