// The collection quorvane.suite as a play uses it: ansible-playbook against
// localhost, in a private root where the suite's programs are on PATH and the
// collection is installed from this tree. Check mode, diff mode, idempotence,
// the refusals in qv-policy's words, the status module's failure, and the
// play for the fleet that README.md prints.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "private_root.h"

namespace {

using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

const char *const kApoDb = "/.qv/sys/qv_app_perm_orders.spf";
const char *const kCollection = "/srv/collections/ansible_collections/quorvane/suite";

class Collection : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        if (!std::filesystem::exists("/usr/bin/ansible-playbook"))
            GTEST_SKIP() << "ansible-playbook is missing (Debian: ansible-core)";
        root_ = std::make_unique<PrivateRoot>();
        for (const char *units :
             {"/usr/lib/systemd/system", "/lib/systemd/system", "/etc/systemd/system"})
            ASSERT_TRUE(root_->hide(units));
        // The collection, installed where the plays look for it.
        const std::filesystem::path source = QV_COLLECTION_DIR;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(source)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            const std::string inside =
                std::string(kCollection) + "/" + entry.path().lexically_relative(source).string();
            ASSERT_TRUE(root_->mkdir(inside.substr(0, inside.rfind('/'))));
            ASSERT_TRUE(root_->write_file(inside, bytes.str()));
        }
        for (const char *dir : {"/tmp/home", "/srv/www", "/srv/quorvane/policy.d"})
            ASSERT_TRUE(root_->mkdir(dir));
        ASSERT_TRUE(root_->write_file("/srv/ansible.cfg", ""));
        ASSERT_EQ(run({qvtest::program_path("qv-init")}).status, 0);
    }

    RunResult run(std::vector<std::string> argv)
    {
        Invocation inv;
        inv.argv = std::move(argv);
        const std::string programs = qvtest::program_path("qv-policy");
        inv.env = {"PATH=" + programs.substr(0, programs.rfind('/')) +
                       ":/usr/sbin:/usr/bin:/sbin:/bin",
                   "HOME=/tmp/home",
                   "LC_ALL=C.UTF-8",
                   "ANSIBLE_CONFIG=/srv/ansible.cfg",
                   "ANSIBLE_COLLECTIONS_PATH=/srv/collections",
                   "ANSIBLE_LOCAL_TEMP=/tmp/ansible-local",
                   "ANSIBLE_REMOTE_TEMP=/tmp/ansible-remote",
                   "ANSIBLE_STDOUT_CALLBACK=json",
                   "ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3",
                   "ANSIBLE_LOCALHOST_WARNING=False",
                   "ANSIBLE_INVENTORY_UNPARSED_WARNING=False",
                   "ANSIBLE_RETRY_FILES_ENABLED=False",
                   "ANSIBLE_NOCOLOR=True"};
        inv.timeout_s = 180;
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    // Runs the tasks as a play against localhost; the result of each task,
    // in order.
    std::vector<nlohmann::json> play(const std::string &tasks,
                                     const std::vector<std::string> &options = {})
    {
        EXPECT_TRUE(root_->write_file("/srv/play.yml", "- hosts: localhost\n"
                                                       "  connection: local\n"
                                                       "  gather_facts: false\n"
                                                       "  tasks:\n" +
                                                           tasks));
        std::vector<std::string> argv = {"-i", "localhost,"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("/srv/play.yml");
        const nlohmann::json report = playbook(argv);
        std::vector<nlohmann::json> results;
        for (const nlohmann::json &task : report["plays"][0]["tasks"])
            results.push_back(task["hosts"]["localhost"]);
        return results;
    }

    // ansible-playbook with these arguments; its JSON report.
    nlohmann::json playbook(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"/usr/bin/ansible-playbook"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run(argv);
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        if (!doc.is_discarded())
            return doc;
        ADD_FAILURE() << "not a JSON report:\n" << r.out << r.err;
        return {{"plays", {{{"tasks", nlohmann::json::array()}}}}};
    }

    RunResult shell(const std::string &script) { return run({"/bin/sh", "-c", script}); }

    std::unique_ptr<PrivateRoot> root_;
};

// The play of README.md's section on the collection, as it is printed there.
std::string readme_play()
{
    std::ifstream in(QV_README);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const size_t section = readme.find("\n## Many servers");
    const size_t open = readme.find("```yaml\n", section);
    const size_t close = readme.find("\n```\n", open);
    if (section == std::string::npos || open == std::string::npos || close == std::string::npos) {
        ADD_FAILURE() << QV_README << " has no play in its section on the collection";
        return "";
    }
    return readme.substr(open + 8, close + 1 - (open + 8));
}

// Each task of a play's report in a line: its name and how it ended.
std::string outline(const nlohmann::json &report)
{
    std::string lines;
    for (const nlohmann::json &task : report["plays"][0]["tasks"]) {
        const nlohmann::json &result = task["hosts"]["localhost"];
        lines += task["task"]["name"].get<std::string>() + ": " +
                 (result.value("failed", false)    ? "failed: " + result.value("msg", "")
                  : result.value("skipped", false) ? "skipped"
                  : result.value("changed", false) ? "changed"
                                                   : "ok") +
                 "\n";
    }
    return lines;
}

// The result of each task of a play's report, by the task's name.
std::map<std::string, nlohmann::json> by_name(const nlohmann::json &report)
{
    std::map<std::string, nlohmann::json> tasks;
    for (const nlohmann::json &task : report["plays"][0]["tasks"])
        tasks[task["task"]["name"]] = task["hosts"]["localhost"];
    return tasks;
}

// The first apply reports changed and shows the added records in its diff;
// check mode reports the same and writes nothing; the second apply is ok.
TEST_F(Collection, ApplyIsIdempotentWithCheckAndDiff)
{
    ASSERT_TRUE(root_->write_file("/srv/quorvane/policy.d/50-site.policy",
                                  "program /usr/bin/true\n    read-dir /srv/www\n"));
    const std::string task = "    - quorvane.suite.policy:\n"
                             "        src: /srv/quorvane/policy.d\n";
    const std::string before = root_->read_file(kApoDb);

    std::vector<nlohmann::json> checked = play(task, {"--check", "--diff"});
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0]["changed"], true) << checked[0].dump();
    EXPECT_EQ(checked[0]["plan"]["changes"][0]["value"], "/usr/bin/true");
    EXPECT_EQ(root_->read_file(kApoDb), before);

    std::vector<nlohmann::json> applied = play(task, {"--diff"});
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]["changed"], true) << applied[0].dump();
    const nlohmann::json &diff = applied[0]["diff"];
    EXPECT_EQ(diff["before"], "monitor-state on\ncache-size 25\n");
    EXPECT_EQ(diff["after"],
              "monitor-state on\ncache-size 25\n\nprogram /usr/bin/true\n    read-dir /srv/www\n");
    // What check mode said the result would be is what it is.
    EXPECT_EQ(checked[0]["diff"]["after"], diff["after"]);
    EXPECT_NE(root_->read_file(kApoDb), before);

    std::vector<nlohmann::json> again = play(task + "    - quorvane.suite.policy:\n"
                                                    "        content: |\n"
                                                    "          program /usr/bin/true\n"
                                                    "              read-dir /srv/www\n");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["changed"], false) << again[0].dump();
    EXPECT_EQ(again[1]["changed"], false) << again[1].dump();
    EXPECT_EQ(again[0]["plan"]["in_sync"], true);
}

// Check mode's diff says what the apply then does, whatever kind of item
// changes: entries removed, added and kept in their places, a program that
// becomes an interpreter, shims changed, added and removed, backup roots,
// settings; and a locked-down configuration still shows its plan, with no
// warning, as check mode needs no unlock, but saying that applying it does.
TEST_F(Collection, CheckModeSaysWhatApplyDoes)
{
    for (const char *dir : {"/srv/a", "/srv/b"})
        ASSERT_TRUE(root_->mkdir(dir));
    ASSERT_TRUE(root_->write_file("/srv/first.policy", "shim PHP /usr/bin/php\n"
                                                       "shim PERL /usr/bin/perl\n"
                                                       "backup-root /srv/a\n"
                                                       "program /usr/bin/true\n"
                                                       "    address 10.0.0.1\n"
                                                       "    read-dir /srv/www\n"
                                                       "    read-file /srv/gone.conf\n"
                                                       "program /usr/bin/false\n"));
    Invocation first;
    first.argv = {qvtest::program_path("qv-policy"), "apply", "/srv/first.policy"};
    ASSERT_EQ(root_->run(first).status, 0);
    ASSERT_TRUE(root_->write_file("/srv/second.policy", "cache-size 40\n"
                                                        "shim PHP /usr/bin/php8\n"
                                                        "shim PYTHON3 /usr/bin/python3\n"
                                                        "backup-root /srv/b\n"
                                                        "interpreter /usr/bin/true\n"
                                                        "    write-file /srv/new.log\n"
                                                        "    read-dir /srv/www\n"
                                                        "    address 10.0.0.1\n"
                                                        "    address ::1\n"
                                                        "program /usr/bin/env\n"));
    const std::string task = "    - quorvane.suite.policy:\n"
                             "        src: /srv/second.policy\n";
    std::vector<nlohmann::json> checked = play(task, {"--check", "--diff"});
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0]["changed"], true) << checked[0].dump();
    EXPECT_EQ(checked[0]["unlock_needed"], false);
    std::vector<nlohmann::json> applied = play(task, {"--diff"});
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]["changed"], true) << applied[0].dump();
    EXPECT_EQ(checked[0]["diff"]["after"], applied[0]["diff"]["after"]);
    EXPECT_EQ(checked[0]["diff"]["before"], applied[0]["diff"]["before"]);
    // The warning of the missing permitted file is the task's.
    EXPECT_NE(applied[0]["warnings"].dump().find("/srv/new.log does not exist"), std::string::npos)
        << applied[0].dump();

    ASSERT_TRUE(root_->set_immutable(kApoDb, true));
    std::vector<nlohmann::json> locked = play("    - quorvane.suite.policy:\n"
                                              "        src: /srv/first.policy\n"
                                              "      check_mode: true\n");
    ASSERT_TRUE(root_->set_immutable(kApoDb, false));
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_EQ(locked[0]["changed"], true) << locked[0].dump();
    EXPECT_EQ(locked[0].value("failed", false), false);
    EXPECT_EQ(locked[0]["unlock_needed"], true) << locked[0].dump();
    EXPECT_EQ(locked[0].dump().find("qv-unlock-progs"), std::string::npos) << locked[0].dump();
    EXPECT_FALSE(locked[0]["plan"]["in_sync"]);
}

// A refusal fails the task with qv-policy's words: an error of the policy
// at its FILE:LINE, and a configuration that is locked down.
TEST_F(Collection, RefusalsFailInQvPolicysWords)
{
    ASSERT_TRUE(root_->write_file("/srv/broken.policy", "program /usr/bin/true\nread-dir /nope\n"));
    std::vector<nlohmann::json> broken = play("    - quorvane.suite.policy:\n"
                                              "        src: /srv/broken.policy\n");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0]["failed"], true);
    EXPECT_EQ(broken[0]["msg"], "/srv/broken.policy:2: permitted directory /nope: does not exist");

    ASSERT_TRUE(root_->set_immutable(kApoDb, true));
    std::vector<nlohmann::json> locked = play("    - quorvane.suite.policy:\n"
                                              "        content: \"program /usr/bin/true\\n\"\n");
    ASSERT_TRUE(root_->set_immutable(kApoDb, false));
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_EQ(locked[0]["failed"], true);
    EXPECT_EQ(locked[0]["msg"], "qv-policy: /.qv/sys/qv_app_perm_orders.spf is immutable: the "
                                "protection is locked down; run qv-unlock-progs first");
}

// The status module returns qv-status's document and fails on a problem,
// so that a play stops there.
TEST_F(Collection, StatusFailsOnAProblem)
{
    const std::string tasks = "    - quorvane.suite.status:\n"
                              "    - ansible.builtin.command: /bin/true\n";
    std::vector<nlohmann::json> sound = play(tasks);
    ASSERT_EQ(sound.size(), 2u) << sound[0].dump();
    EXPECT_EQ(sound[0]["changed"], false);
    EXPECT_EQ(sound[0].value("failed", false), false) << sound[0].dump();
    EXPECT_EQ(sound[0]["report"]["problems"], 0);
    EXPECT_TRUE(sound[0]["report"]["groups"].contains("apo_records"));

    ASSERT_EQ(chmod(root_->host_path("/.qv/sys").c_str(), 0777), 0);
    std::vector<nlohmann::json> broken = play(tasks);
    ASSERT_EQ(broken.size(), 1u) << "the play goes on after a problem";
    EXPECT_EQ(broken[0]["failed"], true);
    EXPECT_EQ(broken[0]["exit_status"], 2);
    EXPECT_NE(broken[0]["msg"].get<std::string>().find(
                  "problem: /.qv/sys/: writable by every user (mode 0777)"),
              std::string::npos)
        << broken[0]["msg"];
}

// The play for the fleet as README.md prints it, against this host as the
// one server of its group. /etc and /usr get layers of the root's own, so
// that the play writes its policy there and lockdown_QV freezes the
// baseline's programs there. The first run sets the server up and locks it
// down; the second finds nothing to do and unlocks nothing; one in check
// mode shows the plan of a change and unlocks nothing. Then a user
// turns the directory of her recorded program into a link while the site
// changes its policy: that run fails at the status after the apply and
// locks the server down all the same, and the runs after it stop at the
// status before, without unlocking.
TEST_F(Collection, ReadmePlaySettlesAndNeverLeavesTheServerUnlocked)
{
    const char *const unlock = "Unlock first";
    const char *const status_before =
        "The status before, in full, to tell whether the server is locked down";
    const char *const status_after = "Stop here unless the status has no problem";
    const char *const lockdown = "Lock it down, last, whatever failed since the unlock";
    ASSERT_TRUE(root_->overlay("/etc"));
    ASSERT_TRUE(root_->overlay("/usr"));
    ASSERT_TRUE(root_->write_file("/srv/site.yml", readme_play()));
    ASSERT_TRUE(
        root_->write_file("/srv/inventory", "[servers]\nlocalhost ansible_connection=local\n"));
    const std::string fragment = "/srv/policy.d/50-site.policy.j2";
    const std::string policy =
        "monitor-state on\nprogram /home/anna/bin/tool\n    read-dir /srv/www\n";
    ASSERT_TRUE(root_->write_file(fragment, policy));
    ASSERT_EQ(shell("mkdir -p /home/anna/bin && printf '#!/bin/sh\\n' >/home/anna/bin/tool && "
                    "chmod 755 /home/anna/bin/tool && chown -R 1000:1000 /home/anna")
                  .status,
              0);
    const std::vector<std::string> site = {"-i", "/srv/inventory", "/srv/site.yml"};
    // The text of qv-status's lockdown group that says how far it is locked down.
    auto lockdown_state = [this] {
        RunResult r = run({qvtest::program_path("qv-status"), "-v", "--json"});
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        return doc.is_discarded() ? r.out + r.err
                                  : doc["groups"]["lockdown"][0]["text"].get<std::string>();
    };
    // Clearing or setting the attribute changes the file's ctime.
    auto changed_at = [this] {
        struct stat st = {};
        EXPECT_EQ(stat(root_->host_path(kApoDb).c_str(), &st), 0);
        return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };

    nlohmann::json first = playbook(site);
    EXPECT_EQ(first["stats"]["localhost"]["failures"], 0) << outline(first);
    EXPECT_EQ(by_name(first)[unlock]["changed"], true);
    EXPECT_TRUE(lockdown_state().ends_with(": locked down")) << lockdown_state();
    EXPECT_TRUE(root_->is_immutable(kApoDb));
    EXPECT_EQ(root_->kstub_log(), "451 7 25\n453\n");

    const auto frozen = changed_at();
    root_->kstub_clear_log();
    nlohmann::json second = playbook(site);
    EXPECT_EQ(second["stats"]["localhost"]["failures"], 0) << outline(second);
    EXPECT_EQ(second["stats"]["localhost"]["changed"], 0) << outline(second);
    for (const auto &[name, result] : by_name(second))
        EXPECT_EQ(result.value("changed", false), false) << name << ": " << result.dump();
    EXPECT_EQ(by_name(second)[unlock].value("skipped", false), true);
    EXPECT_EQ(changed_at(), frozen) << "unlocked and locked down again";
    EXPECT_EQ(root_->kstub_log(), "");

    // Check mode on the locked-down server, with a fragment of the
    // server's own that changes the policy: the plan, and no task that
    // tells to unlock, as nothing is written.
    const char *const local = "/etc/quorvane/policy.d/60-local.policy";
    ASSERT_EQ(shell(std::string("printf 'program /usr/bin/env\\n' >") + local).status, 0);
    std::vector<std::string> checking = {"--check", "--diff"};
    checking.insert(checking.end(), site.begin(), site.end());
    nlohmann::json checked = playbook(checking);
    EXPECT_EQ(checked["stats"]["localhost"]["failures"], 0) << outline(checked);
    const nlohmann::json planned = by_name(checked)["Apply the policy"];
    EXPECT_EQ(planned["unlock_needed"], true) << planned.dump();
    EXPECT_NE(planned["plan"].dump().find("/usr/bin/env"), std::string::npos) << planned.dump();
    EXPECT_EQ(checked.dump().find("run qv-unlock-progs"), std::string::npos) << checked.dump(2);
    EXPECT_EQ(changed_at(), frozen) << "unlocked in check mode";
    EXPECT_EQ(root_->kstub_log(), "");
    ASSERT_EQ(shell(std::string("rm ") + local).status, 0);

    ASSERT_EQ(shell("cd /home/anna && setpriv --reuid 1000 --regid 1000 --clear-groups "
                    "sh -c 'mv bin bin.old && ln -s bin.old bin'")
                  .status,
              0);
    ASSERT_TRUE(root_->write_file(fragment, policy + "    read-dir /tmp\n"));
    root_->kstub_clear_log();
    nlohmann::json third = playbook(site);
    std::map<std::string, nlohmann::json> tasks = by_name(third);
    EXPECT_EQ(third["stats"]["localhost"]["failures"], 1) << outline(third);
    EXPECT_EQ(tasks[unlock]["changed"], true);
    EXPECT_EQ(tasks[status_after]["failed"], true);
    const std::string linked = "program /home/anna/bin/tool is reached through a symbolic link";
    EXPECT_NE(tasks[status_after]["msg"].dump().find(linked), std::string::npos)
        << tasks[status_after].dump();
    EXPECT_EQ(tasks[lockdown]["rc"], 0) << tasks[lockdown].dump();
    EXPECT_TRUE(lockdown_state().ends_with(": locked down")) << lockdown_state();
    EXPECT_TRUE(root_->is_immutable(kApoDb));
    EXPECT_EQ(root_->kstub_log(), "453\n");

    const auto locked = changed_at();
    root_->kstub_clear_log();
    nlohmann::json fourth = playbook(site);
    tasks = by_name(fourth);
    EXPECT_EQ(fourth["stats"]["localhost"]["failures"], 1) << outline(fourth);
    EXPECT_EQ(fourth["stats"]["localhost"]["changed"], 0) << outline(fourth);
    EXPECT_EQ(tasks[status_before]["failed"], true);
    EXPECT_NE(tasks[status_before]["msg"].dump().find(linked), std::string::npos)
        << tasks[status_before].dump();
    EXPECT_FALSE(tasks.contains(unlock));
    EXPECT_EQ(changed_at(), locked) << "unlocked and locked down again";
    EXPECT_EQ(root_->kstub_log(), "");
}

// The README's play in check mode on a fresh server, with nothing under
// /etc/quorvane yet: each task says what it would do (the directory it
// would make, the fragment it would write, the records the policy would
// add), none fails, and nothing is written, unlocked or locked.
TEST_F(Collection, ReadmePlayInCheckModeOnAFreshServerTellsItsPlan)
{
    ASSERT_TRUE(root_->overlay("/etc"));
    ASSERT_TRUE(root_->write_file("/srv/site.yml", readme_play()));
    ASSERT_TRUE(
        root_->write_file("/srv/inventory", "[servers]\nlocalhost ansible_connection=local\n"));
    ASSERT_TRUE(root_->write_file("/srv/policy.d/50-site.policy.j2",
                                  "program /usr/bin/true\n    read-dir /srv/www\n"));
    const std::string before = root_->read_file(kApoDb);
    nlohmann::json report =
        playbook({"--check", "--diff", "-i", "/srv/inventory", "/srv/site.yml"});
    std::map<std::string, nlohmann::json> tasks = by_name(report);
    EXPECT_EQ(report["stats"]["localhost"]["failures"], 0) << outline(report);
    const nlohmann::json &directory = tasks["The directory of the policy"];
    EXPECT_EQ(directory["changed"], true);
    EXPECT_EQ(directory["diff"]["after"]["state"], "directory") << directory.dump();
    const nlohmann::json &fragments = tasks["The site's fragments, from git"];
    EXPECT_EQ(fragments["changed"], true);
    EXPECT_NE(fragments.dump().find("program /usr/bin/true\\n    read-dir /srv/www"),
              std::string::npos)
        << fragments.dump();
    for (const char *name : {"What the policy would change, checked before anything is unlocked",
                             "Apply the policy"}) {
        EXPECT_EQ(tasks[name]["changed"], true) << name << ": " << tasks[name].dump();
        EXPECT_EQ(tasks[name]["msg"], "/etc/quorvane/policy.d is not there yet (a task before "
                                      "this one would make it); it would be applied");
    }
    EXPECT_EQ(tasks["Unlock first"].value("skipped", false), true);
    EXPECT_FALSE(root_->exists("/etc/quorvane"));
    EXPECT_EQ(root_->read_file(kApoDb), before);
    EXPECT_EQ(root_->kstub_log(), "");
}

// The documentation of both modules renders, and the collection packs.
TEST_F(Collection, DocumentedAndPacked)
{
    for (const char *module : {"quorvane.suite.policy", "quorvane.suite.status"}) {
        RunResult doc = run({"/usr/bin/ansible-doc", module});
        EXPECT_EQ(doc.status, 0) << doc.err;
        EXPECT_NE(doc.out.find("EXAMPLES"), std::string::npos) << doc.out;
        EXPECT_NE(doc.out.find("RETURN VALUES"), std::string::npos) << doc.out;
    }
    RunResult built = run({"/usr/bin/ansible-galaxy", "collection", "build", kCollection,
                           "--output-path", "/tmp/packed"});
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    EXPECT_TRUE(root_->exists("/tmp/packed/quorvane-suite-1.0.0.tar.gz")) << built.out;
}

}  // namespace
