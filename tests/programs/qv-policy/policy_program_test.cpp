// qv-policy in a private root: export of what the managers made, in text
// and JSON, and check of policies with every kind of error at its place.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SPF_helper_functions.h"
#include "baseline_fragment.h"
#include "fault_loop.h"
#include "private_root.h"

namespace {

using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

// The names in a directory of ROOT, sorted, each followed by a blank.
std::string names_in(const PrivateRoot &root, const std::string &inside)
{
    // The names are joined into one string so that a test can compare a whole directory in one
    // check: entries a and b give "a b ", an empty directory gives "". A name too many or too few
    // shows up in the failure text beside the ones expected.
    std::string text;
    for (const std::string &name : root.entries(inside))
        text += name + " ";
    return text;
}

// googletest makes a new fixture object for each test, so each test starts from its own private
// root with freshly made databases. What one test applies or breaks is not there for the next, and
// no test may count on the order in which they run.
class Policy : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        root_ = std::make_unique<PrivateRoot>();
        // The host's units would put every program of the host's system
        // into the baselines here; its init, ways in and out stay.
        for (const char *units :
             {"/usr/lib/systemd/system", "/lib/systemd/system", "/etc/systemd/system"})
            ASSERT_TRUE(root_->hide(units));
        // The tests grant access to /srv/www and read fragments from /srv/policy.d. The second
        // starts empty, and several tests build on that: a fragment put here would join every
        // policy they read from the directory.
        ASSERT_TRUE(root_->mkdir("/srv/www"));
        ASSERT_TRUE(root_->mkdir("/srv/policy.d"));
        // The databases must exist before any test reads or compares them. A fatal failure in
        // SetUp keeps googletest from running the test body, so a failing qv-init is reported here
        // once and not as a string of wrong exports.
        ASSERT_EQ(run("qv-init", {}).status, 0);
    }

    // Runs PROGRAM inside the private root with ARGS after its own path and INPUT on its standard
    // input. It judges only whether the run could be set up; status and output are left to the
    // caller, since many tests want a failure.
    RunResult run(const std::string &program, const std::vector<std::string> &args,
                  const std::string &input = "")
    {
        Invocation inv;
        inv.stdin_data = input;
        inv.argv = {qvtest::program_path(program)};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.timeout_s = 20;
        RunResult r = root_->run(inv);
        // An EXPECT, because the ASSERT macros return without a value and so cannot stand in a
        // function that returns one. The result goes back even when the setup failed, and the
        // caller's own checks then fail too.
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    RunResult policy(const std::vector<std::string> &args) { return run("qv-policy", args); }

    // Null until SetUp has passed its check for root, which is why it is a pointer filled there
    // and not a plain member built with the fixture. It goes away with the fixture object at the
    // end of the test.
    std::unique_ptr<PrivateRoot> root_;
};

TEST_F(Policy, ExportSaysWhatTheManagersMade)
{
    // What qv-init leaves: the two settings and nothing else. Shims, backup roots and records are
    // not mentioned while there are none, not even by an empty heading or a blank line.
    RunResult fresh = policy({"export"});
    EXPECT_EQ(fresh.out, "monitor-state on\ncache-size 25\n");
    EXPECT_EQ(fresh.status, 0);

    // Each row is a program followed by its arguments. The first two rows add to the same program,
    // /usr/bin/true, and must end up in one record with three entries; -I makes the record of
    // /usr/bin/env one of an interpreter.
    for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
             {"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/true", "-d", "W/srv/www", "-f",
              "/etc/hosts"},
             {"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/true", "-n", "192.168.1.10"},
             {"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/env", "-I", "-n", "::1"},
             {"qv-shim-manager", "add", "-t", "PHP", "-i", "/usr/bin/php"},
             {"qv-backup-config-manager", "add", "-d", "/srv/www"},
             {"qv-monitor-state", "off"},
         }) {
        // The first element picks the program, the rest become its arguments. Every row gets YES
        // on standard input, as an answer for a manager that asks before it acts; ASSERT stops at
        // the first row that fails, since the texts below need all of them.
        RunResult r = run(command[0], {command.begin() + 1, command.end()}, "YES\n");
        ASSERT_EQ(r.status, 0) << command[0] << r.err;
    }
    RunResult text = policy({"export"});
    // The settings come first, then shims and backup roots, then a blank line before each record.
    // Inside a record read-file stands before write-dir although the command gave -d before -f, so
    // the order of the options is not what is exported.
    EXPECT_EQ(text.out, "monitor-state off\n"
                        "cache-size 25\n"
                        "shim PHP /usr/bin/php\n"
                        "backup-root /srv/www\n"
                        "\n"
                        "program /usr/bin/true\n"
                        "    read-file /etc/hosts\n"
                        "    write-dir /srv/www\n"
                        "    address 192.168.1.10\n"
                        "\n"
                        "interpreter /usr/bin/env\n"
                        "    address ::1\n");
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.status, 0);

    RunResult json = policy({"export", "--json"});
    // The layout is compared byte for byte, blanks and line ends included. The cache size is a
    // number but the monitor state a string, and each entry is an object with one key, held in an
    // array, so the order of the entries survives.
    EXPECT_EQ(json.out, "{\n"
                        "  \"monitor_state\": \"off\",\n"
                        "  \"cache_size\": 25,\n"
                        "  \"shims\": [\n"
                        "    {\"type\": \"PHP\", \"interpreter\": \"/usr/bin/php\"}\n"
                        "  ],\n"
                        "  \"backup_roots\": [\n"
                        "    \"/srv/www\"\n"
                        "  ],\n"
                        "  \"records\": [\n"
                        "    {\"program\": \"/usr/bin/true\", \"entries\": [{\"read-file\": "
                        "\"/etc/hosts\"}, {\"write-dir\": \"/srv/www\"}, {\"address\": "
                        "\"192.168.1.10\"}]},\n"
                        "    {\"interpreter\": \"/usr/bin/env\", \"entries\": [{\"address\": "
                        "\"::1\"}]}\n"
                        "  ]\n"
                        "}\n");

    // What was exported checks clean, and -o writes the same.
    ASSERT_TRUE(root_->write_file("/srv/exported.policy", text.out));
    RunResult check = policy({"check", "/srv/exported.policy"});
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.status, 0);
    // -o writes what standard output gets: into a file as the records are
    // read, to a device once all of them are.
    for (const RunResult *want : {&text, &json}) {
        // The output path stays the last argument: --json goes in at index 1, right after export,
        // and args.back() can then be exchanged for /dev/stdout in both forms.
        std::vector<std::string> args = {"export", "-o", "/srv/again.policy"};
        if (want == &json)
            args.insert(args.begin() + 1, "--json");
        EXPECT_EQ(policy(args).status, 0);
        EXPECT_EQ(root_->read_file("/srv/again.policy"), want->out);
        args.back() = "/dev/stdout";
        RunResult device = policy(args);
        EXPECT_EQ(device.status, 0) << device.err;
        EXPECT_EQ(device.out, want->out);
    }

    // A database that fails after its first record leaves the file as it
    // was, and nothing beside it; a FIFO is not opened (this one, with no
    // reader, would be refused).
    const std::string apo = root_->read_file("/.qv/sys/qv_app_perm_orders.spf");
    // Cutting four bytes off the end damages the tail and leaves the record of /usr/bin/true in
    // front readable. Export thus has text in hand before it meets the error, which is the case in
    // which a half-written output could come about.
    ASSERT_TRUE(
        root_->write_file("/.qv/sys/qv_app_perm_orders.spf", apo.substr(0, apo.size() - 4)));
    ASSERT_EQ(mkfifo(root_->host_path("/srv/fifo").c_str(), 0600), 0);
    for (const char *output : {"/srv/again.policy", "/dev/stdout", "/srv/fifo"}) {
        SCOPED_TRACE(output);
        RunResult broken = policy({"export", "-o", output});
        EXPECT_EQ(broken.status, 1);
        // The message has to name the database for each of the three outputs. With the FIFO this
        // tells the two failures apart: had export tried to open it first, the complaint would
        // have been about /srv/fifo.
        EXPECT_NE(broken.err.find("qv_app_perm_orders.spf"), std::string::npos) << broken.err;
        EXPECT_EQ(broken.out, "");
    }
    // The loop above ended with the JSON form, so json.out and not text.out is the last whole
    // content of the file.
    EXPECT_EQ(root_->read_file("/srv/again.policy"), json.out);
    // The complete listing is compared, so a further name left beside the output would make it
    // differ. The FIFO must still be there as well: a failed export may not put a regular file in
    // its place or remove it.
    EXPECT_EQ(names_in(*root_, "/srv"), "again.policy exported.policy fifo policy.d www ");
}

TEST_F(Policy, ExportThatCannotBeWrittenWholeFails)
{
    // On Linux every write to /dev/full fails with ENOSPC. So short an export can sit in a
    // stream's buffer until it is flushed, so the error may come as late as the flush or the
    // close; status 0 would mean that it went unnoticed there.
    RunResult r = policy({"export", "-o", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qv-policy: /dev/full: No space left on device\n");
}

// export -o writes the file as it makes the text: whatever stops it, the
// file is the old one or the whole new one, and (unless the run is killed)
// nothing is left beside it.
TEST_F(Policy, ExportFaultsLeaveTheOldFileOrTheWholeNew)
{
    // Longer than the stream's buffer: it is written in more than one piece.
    std::string text = "monitor-state on\nprogram /usr/bin/true\n";
    for (int i = 0; i < 20000; i++)
        text += "    read-file /srv/www/a-file-that-is-not-there-yet-" + std::to_string(i) +
                "\n    address 10.0." + std::to_string(i % 250) + "." + std::to_string(i / 250) +
                "\n";
    text += "    address 2001:db8:85a3::8a2e:370:7334\n";  // a text too long to hold in place
    ASSERT_TRUE(root_->write_file("/srv/site.policy", text));
    // None of the 20000 files exists, and the apply must still end with 0: a permitted file that
    // is missing earns a warning and is kept as written. Missing directories would not do here, as
    // they are errors.
    ASSERT_EQ(policy({"apply", "--allow-lockout", "/srv/site.policy"}).status, 0);
    const std::string exported = policy({"export"}).out;
    // 3 << 19 is 1572864 bytes, one and a half MiB. The check guards the test itself: if the text
    // above were made shorter, the export might fit into one write and the faults between the
    // pieces would no longer be met.
    ASSERT_GT(exported.size(), size_t{3} << 19);
    // The output gets a directory of its own, so that whatever else turns up in it during the
    // faults comes from the export and not from the policy file or another test step.
    ASSERT_TRUE(root_->mkdir("/srv/out"));
    Invocation inv;
    inv.argv = {qvtest::program_path("qv-policy"), "export", "-o", "/srv/out/out.policy"};
    inv.timeout_s = 20;
    qvtest::expect_output_whole_under_faults(*root_, inv, "/srv/out/out.policy", exported, 1);
}

TEST_F(Policy, CheckNamesEveryErrorAtItsPlace)
{
    // One run of check over a directory that holds just these files. The expected text is all of
    // standard error, warnings included, so a text that is not empty can go with status 0; errors
    // give 1.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;  // under /srv/policy.d
        std::string err;
        int status;
    };
    const Case cases[] = {
        {"a good policy",
         {{"10.policy", "monitor-state off\nprogram /usr/bin/true\n  read-dir /srv\n"}},
         "",
         0},
        {"a program that is not there",
         {{"10.policy", "program /usr/bin/no-such-program\n"}},
         "/srv/policy.d/10.policy:1: program /usr/bin/no-such-program: does not exist\n",
         1},
        {"a relative path",
         {{"10.policy", "program usr/bin/true\n"}},
         "/srv/policy.d/10.policy:1: program usr/bin/true: not an absolute path\n",
         1},
        {"the same program in two fragments, one through a link",
         {{"10.policy", "program /usr/bin/true\n"}, {"20.policy", "\nprogram /bin/true\n"}},
         "/srv/policy.d/20.policy:2: the program /usr/bin/true is also at "
         "/srv/policy.d/10.policy:1\n",
         1},
        {"a directory below a permitted one",
         {{"10.policy", "program /usr/bin/true\nwrite-dir /srv\nread-dir /srv/www\n"}},
         "/srv/policy.d/10.policy:3: below the permitted directory /srv at "
         "/srv/policy.d/10.policy:2\n",
         1},
        {"a file that does not exist is kept, with a warning",
         {{"10.policy", "program /usr/bin/true\nwrite-file /srv/www/later.log\n"}},
         "/srv/policy.d/10.policy:2: warning: permitted file /srv/www/later.log does not exist; "
         "it is kept as written\n",
         0},
        {"a relative interpreter",
         {{"10.policy", "shim PERL perl\n"}},
         "/srv/policy.d/10.policy:1: the interpreter perl is not an absolute path\n",
         1},
        {"a shim type twice",
         {{"10.policy", "shim PERL /usr/bin/perl\n"}, {"20.policy", "shim PERL /usr/bin/perl\n"}},
         "/srv/policy.d/20.policy:1: the shim type PERL is also at /srv/policy.d/10.policy:1\n",
         1},
        {"a file that is no fragment is named and skipped; a hidden one is passed over",
         {{"10.policy", "program /usr/bin/true\n"},
          {"50-web.conf", "program /usr/bin/no-such-program\n"},
          {".10.policy.swp", "program /usr/bin/no-such-program\n"}},
         "/srv/policy.d/50-web.conf: warning: skipped: not a .policy fragment\n",
         0},
        {"a shim that would start a shim, by its name or through a link",
         {{"10.policy", "shim PYTHON3 /opt/quorvane/sbin/qv_python3\nshim PHP /srv/php\n"}},
         "/srv/policy.d/10.policy:1: the interpreter /opt/quorvane/sbin/qv_python3 is the "
         "qv_python3 shim itself, which would start itself again and again\n"
         "/srv/policy.d/10.policy:2: the interpreter /srv/php is the qv_perl shim, not an "
         "interpreter\n",
         1},
        {"the errors of lines and of paths, told in one run in the order of their places",
         {{"10.policy", "shim PERL perl\nprogram /usr/bin/no-such-program\naddress 10.0.0.300\n"},
          {"20.policy", "program /usr/bin/true\n  read-fle /srv\n  read-dir /nope\n"}},
         "/srv/policy.d/10.policy:1: the interpreter perl is not an absolute path\n"
         "/srv/policy.d/10.policy:2: program /usr/bin/no-such-program: does not exist\n"
         "/srv/policy.d/10.policy:3: not an IPv4 or IPv6 address: 10.0.0.300\n"
         "/srv/policy.d/20.policy:2: unknown item: read-fle\n"
         "/srv/policy.d/20.policy:3: permitted directory /nope: does not exist\n",
         1},
    };
    // A plain shell script outside the directory of the shims, yet the expected message calls it
    // the qv_perl shim. It is the file name, reached by resolving /srv/php, that counts, not the
    // place or the content of the file.
    ASSERT_TRUE(root_->write_file("/srv/qv_perl", "#!/bin/sh\n", 0755));
    // The link is made from outside, so its own path goes through host_path, but its target is
    // written as programs inside the private root see it. Passing the target through host_path as
    // well would make it dangle for them.
    ASSERT_EQ(symlink("/srv/qv_perl", root_->host_path("/srv/php").c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[name, text] : c.files)
            ASSERT_TRUE(root_->write_file("/srv/policy.d/" + name, text));
        RunResult r = policy({"check", "/srv/policy.d"});
        // These are EXPECTs so that a case that fails still reaches the removal below, and the
        // cases after it run with the directory as they need it.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, c.status);
        // The cases share a directory and reuse names. 10.policy would be overwritten by the next
        // case, but a 20.policy or a 50-web.conf left behind would be read as part of a case that
        // does not list it.
        for (const auto &[name, text] : c.files)
            unlink(root_->host_path("/srv/policy.d/" + name).c_str());
    }
}

// Apply: the plan, then only the files that change; the same policy again
// is in sync and writes nothing; --dry-run shows the plan, writes nothing
// and says by its status that changes are pending.
TEST_F(Policy, ApplyShowsItsPlanAndWritesOnlyWhatChanges)
{
    // The state is already on after qv-init, so its line is there to show that a value equal to
    // the present one does not appear in the plan.
    const std::string policy_text = "monitor-state on\n"
                                    "shim PHP /usr/bin/php\n"
                                    "backup-root /srv/www\n"
                                    "program /usr/bin/true\n"
                                    "    write-dir /srv/www\n"
                                    "    address 10.0.0.1\n"
                                    "interpreter /usr/bin/env\n";
    ASSERT_TRUE(root_->write_file("/srv/site.policy", policy_text));
    const std::string shim_before = root_->read_file("/.qv/sys/shim_config.spf");

    RunResult dry = policy({"apply", "--dry-run", "/srv/site.policy"});
    // The plan has its own order: records first, then shims and backup roots, although the policy
    // gives the shim and the backup root before the programs. New entries are indented below their
    // record, and an interpreter without entries is a single line.
    const std::string plan = "add program /usr/bin/true\n"
                             "    add write-dir /srv/www\n"
                             "    add address 10.0.0.1\n"
                             "add interpreter /usr/bin/env\n"
                             "add shim PHP /usr/bin/php\n"
                             "add backup-root /srv/www\n";
    EXPECT_EQ(dry.out, plan);
    // Status 2 means that changes are pending, which sets it apart from 0 for a configuration in
    // sync and from 1 for a policy that is refused. A script that asks only for zero or not zero
    // cannot tell the last two apart.
    EXPECT_EQ(dry.status, 2);
    EXPECT_EQ(root_->read_file("/.qv/sys/shim_config.spf"), shim_before);

    RunResult applied = policy({"apply", "/srv/site.policy"});
    // The real run must print the very plan that the dry run showed, so that an administrator can
    // rely on what was looked at before.
    EXPECT_EQ(applied.out, plan);
    EXPECT_EQ(applied.err, "");
    EXPECT_EQ(applied.status, 0);
    EXPECT_EQ(policy({"export"}).out, "monitor-state on\ncache-size 25\n"
                                      "shim PHP /usr/bin/php\n"
                                      "backup-root /srv/www\n"
                                      "\nprogram /usr/bin/true\n"
                                      "    write-dir /srv/www\n"
                                      "    address 10.0.0.1\n"
                                      "\ninterpreter /usr/bin/env\n");
    // What the managers read back is the same.
    EXPECT_EQ(run("qv-shim-manager", {"list"}).out.find("PHP         /usr/bin/php\n") !=
                  std::string::npos,
              true);

    const std::string apo = root_->read_file("/.qv/sys/qv_app_perm_orders.spf");
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"apply", "/srv/site.policy"}, {"apply", "--dry-run", "/srv/site.policy"}}) {
        RunResult again = policy(args);
        EXPECT_EQ(again.out, "in sync\n");
        // The dry run is in the loop for this line: with nothing to change it ends with 0 and not
        // with the 2 that it gave above.
        EXPECT_EQ(again.status, 0);
    }
    EXPECT_EQ(root_->read_file("/.qv/sys/qv_app_perm_orders.spf"), apo);

    // Exported, then applied: nothing changes.
    ASSERT_TRUE(root_->write_file("/srv/exported.policy", policy({"export"}).out));
    // Export writes the items in its own order, not that of site.policy. In sync here means that
    // this order and layout read back as the same configuration.
    EXPECT_EQ(policy({"apply", "/srv/exported.policy"}).out, "in sync\n");

    // The empty directory would leave no record: only meant, it is planned.
    RunResult json = policy({"apply", "--dry-run", "--json", "--allow-shrink", "/srv/policy.d"});
    // rfind with position 0 can match at the very start only, so comparing its result with 0 asks
    // whether the text begins this way. Just the opening is fixed: in_sync is false and the first
    // change removes the first record.
    EXPECT_EQ(json.out.rfind("{\"in_sync\": false, \"changes\": [\n  {\"action\": \"remove\", "
                             "\"item\": \"program\", \"value\": \"/usr/bin/true\"}",
                             0),
              0u)
        << json.out;
}

// The JSON of the plan and of export, read back by a JSON parser, says what
// the words say, paths with odd bytes included.
TEST_F(Policy, JsonSaysWhatTheWordsSay)
{
    // The name holds blanks, double quotes and one backslash. In the policy text below the
    // backslash is doubled, as the policy format escapes it, while blanks and quotes stand as they
    // are; a single backslash there would not name this directory.
    ASSERT_TRUE(root_->mkdir("/srv/a \"quoted\" \\dir"));
    ASSERT_TRUE(root_->write_file("/srv/p.policy", "program /usr/bin/true\n"
                                                   "read-dir /srv/a \"quoted\" \\\\dir\n"
                                                   "address 2001:db8::1\n"
                                                   "cache-size 40\n"));
    RunResult plan = policy({"apply", "--dry-run", "--json", "/srv/p.policy"});
    EXPECT_EQ(plan.status, 2) << plan.err;
    nlohmann::json doc = nlohmann::json::parse(plan.out);
    EXPECT_EQ(doc["in_sync"], false);
    // Two changes, the new record and the cache size. The two entries belong to the record's
    // change and are not counted by themselves, and the monitor state, which the policy does not
    // mention, is no change at all.
    ASSERT_EQ(doc["changes"].size(), 2u);
    EXPECT_EQ(doc["changes"][0]["action"], "add");
    EXPECT_EQ(doc["changes"][0]["item"], "program");
    EXPECT_EQ(doc["changes"][0]["value"], "/usr/bin/true");
    // After the parser has taken off JSON's own escaping there are still two backslashes before
    // dir. The value is thus the path as a policy writes it, ready to be pasted into one, and not
    // the bare name of the directory.
    EXPECT_EQ(doc["changes"][0]["entries"][0]["value"], "/srv/a \"quoted\" \\\\dir");
    EXPECT_EQ(doc["changes"][0]["entries"][1]["item"], "address");
    // The plan gives values as strings, "40" now and "25" before, because one field serves every
    // kind of item. Export gives the same setting as the number 40, as the check further down
    // shows.
    EXPECT_EQ(doc["changes"][1]["value"], "40");
    EXPECT_EQ(doc["changes"][1]["was"], "25");

    ASSERT_EQ(policy({"apply", "/srv/p.policy"}).status, 0);
    nlohmann::json exported = nlohmann::json::parse(policy({"export", "--json"}).out);
    EXPECT_EQ(exported["cache_size"], 40);
    EXPECT_EQ(exported["records"][0]["program"], "/usr/bin/true");
    EXPECT_EQ(exported["records"][0]["entries"][0]["read-dir"], "/srv/a \"quoted\" \\\\dir");
    EXPECT_EQ(exported["records"][0]["entries"][1]["address"], "2001:db8::1");
    EXPECT_EQ(nlohmann::json::parse(policy({"apply", "--json", "/srv/p.policy"}).out)["in_sync"],
              true);
}

// Applies of two policies at once: each runs whole under the update lock,
// so the configuration is all of one policy, never the records of one with
// the shims of the other; and an APO manager's add in between is never torn.
TEST_F(Policy, ConcurrentAppliesEachLandWhole)
{
    // The two policies differ in the shim and in the program. Were they to share one of these, a
    // mixture of both could look like a whole policy and the last check would not notice it.
    ASSERT_TRUE(root_->write_file("/srv/one.policy", "shim PHP /usr/bin/php\n"
                                                     "program /usr/bin/true\n"));
    ASSERT_TRUE(root_->write_file("/srv/two.policy", "shim PHP /usr/bin/php8\n"
                                                     "program /usr/bin/false\n"));
    std::string script;
    // Even rounds apply one.policy, odd rounds two.policy, each beside an add of /usr/bin/env. All
    // sixteen commands run in the background of one shell, and the wait keeps the private root in
    // use until the last has ended.
    for (int i = 0; i < 8; i++) {
        script += qvtest::program_path("qv-policy") + " apply " +
                  (i % 2 == 0 ? "/srv/one.policy" : "/srv/two.policy") + " >/dev/null & ";
        script += qvtest::program_path("qv-app-perm-orders-manager") + " add -x /usr/bin/env & ";
    }
    script += "wait";
    Invocation inv;
    inv.argv = {"/bin/sh", "-c", script};
    inv.timeout_s = 60;
    RunResult r = root_->run(inv);
    // How often the message comes depends on the timing: an add that follows another with no apply
    // in between finds the record already there. So any number of copies is accepted, but no other
    // text, such as a complaint about a damaged database.
    EXPECT_TRUE(qvtest::made_of(
        r.err, {"This record already exists; please use the modify command to change it\n"}))
        << r.err;
    // The last apply decides; an add after it leaves its record at the end.
    std::string now = policy({"export"}).out;
    // The text starts with the blank line that export puts before a record, so cutting it off
    // leaves the end of the record before it whole. The length is compared first because the
    // subtraction is unsigned and would wrap around for a shorter export.
    const std::string env = "\nprogram /usr/bin/env\n";
    if (now.size() > env.size() && now.compare(now.size() - env.size(), env.size(), env) == 0)
        now.erase(now.size() - env.size());
    // Just two results are right: php with /usr/bin/true or php8 with /usr/bin/false. Which one it
    // is depends on the apply that got the lock last; php together with /usr/bin/false would match
    // neither.
    EXPECT_TRUE(now == "monitor-state on\ncache-size 25\nshim PHP /usr/bin/php\n\n"
                       "program /usr/bin/true\n" ||
                now == "monitor-state on\ncache-size 25\nshim PHP /usr/bin/php8\n\n"
                       "program /usr/bin/false\n")
        << now;
}

TEST_F(Policy, ApplyRefusesWhatWouldHarm)
{
    // Twelve records, then a policy that keeps one of them.
    std::string many;
    // The number matters: keeping /usr/bin/true out of twelve records removes eleven, and the
    // message expected below counts them as 11 of the 12.
    for (const char *program :
         {"true", "false", "env", "cat", "ls", "cp", "mv", "rm", "ln", "id", "tr", "wc"})
        many += std::string("program /usr/bin/") + program + "\n";
    ASSERT_TRUE(root_->write_file("/srv/many.policy", many));
    ASSERT_EQ(policy({"apply", "/srv/many.policy"}).status, 0);
    const std::string apo = root_->read_file("/.qv/sys/qv_app_perm_orders.spf");
    ASSERT_TRUE(root_->write_file("/srv/one.policy", "program /usr/bin/true\n"));

    RunResult shrink = policy({"apply", "/srv/one.policy"});
    EXPECT_EQ(shrink.err, "qv-policy: the policy would remove 11 of the 12 APO records: is it cut "
                          "short or empty? --allow-shrink applies it all the same\n");
    EXPECT_EQ(shrink.status, 1);
    EXPECT_EQ(root_->read_file("/.qv/sys/qv_app_perm_orders.spf"), apo);

    // Every error, as check tells them.
    ASSERT_TRUE(root_->write_file("/srv/broken.policy",
                                  "program /usr/bin/true\nread-dir /nope\naddress nope\n"));
    RunResult broken = policy({"apply", "/srv/broken.policy"});
    EXPECT_EQ(broken.err, "/srv/broken.policy:2: permitted directory /nope: does not exist\n"
                          "/srv/broken.policy:3: not an IPv4 or IPv6 address: nope\n");
    EXPECT_EQ(broken.status, 1);

    ASSERT_TRUE(root_->set_immutable("/.qv/sys/qv_app_perm_orders.spf", true));
    // --allow-shrink is given so that the refusal for removing too many records, which one.policy
    // met above, is out of the way and the immutable file is what stops the run.
    RunResult locked = policy({"apply", "--allow-shrink", "/srv/one.policy"});
    EXPECT_EQ(locked.err, "qv-policy: /.qv/sys/qv_app_perm_orders.spf is immutable: the "
                          "protection is locked down; run qv-unlock-progs first\n");
    EXPECT_EQ(locked.status, 1);
    // The plan of a locked-down configuration is still shown, with what
    // must come first.
    RunResult planned = policy({"apply", "--dry-run", "--allow-shrink", "/srv/one.policy"});
    // The sentence that was an error for the real run is a warning here, and the run ends with 2,
    // the status for pending changes: a dry run does not need to write the file.
    EXPECT_EQ(planned.err, "qv-policy: warning: /.qv/sys/qv_app_perm_orders.spf is immutable: "
                           "the protection is locked down; run qv-unlock-progs first\n");
    EXPECT_EQ(planned.out.rfind("remove program /usr/bin/false\n", 0), 0u) << planned.out;
    EXPECT_EQ(planned.status, 2);
    // The flag must go before the next apply, which has to replace this file. The comparison after
    // it shows that neither the refused run nor the dry run changed the records.
    ASSERT_TRUE(root_->set_immutable("/.qv/sys/qv_app_perm_orders.spf", false));
    EXPECT_EQ(root_->read_file("/.qv/sys/qv_app_perm_orders.spf"), apo);

    RunResult allowed = policy({"apply", "--allow-shrink", "/srv/one.policy"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(policy({"export"}).out, "monitor-state on\ncache-size 25\n\nprogram /usr/bin/true\n");

    // A directory whose fragment is misnamed removes every record, however
    // few: refused, with the file that was passed over named.
    ASSERT_TRUE(root_->write_file("/srv/policy.d/50-web.conf", "program /usr/bin/true\n"));
    RunResult emptied = policy({"apply", "/srv/policy.d"});
    EXPECT_EQ(emptied.err, "/srv/policy.d/50-web.conf: warning: skipped: not a .policy fragment\n"
                           "qv-policy: the policy would remove 1 of the 1 APO records: is it cut "
                           "short or empty? --allow-shrink applies it all the same\n");
    EXPECT_EQ(emptied.status, 1);
    EXPECT_EQ(policy({"export"}).out, "monitor-state on\ncache-size 25\n\nprogram /usr/bin/true\n");

    // Status 255 stands for a command line that cannot be understood, here a missing policy and an
    // unknown option. It differs from the 1 of a policy that was read and refused.
    EXPECT_EQ(policy({"apply"}).status, 255);
    EXPECT_EQ(policy({"apply", "--force", "/srv/one.policy"}).status, 255);

    // A shim record that no policy can hold would be lost by a change.
    SPFNode *odd = SPFNode_new_meta_node(9, 0, nullptr);
    // The record is put together by hand and written straight into the shim database, since it has
    // to hold a type that a policy has no word for. 12 is the length of /usr/bin/odd without its
    // closing zero, so both must change together.
    odd->first_child = copy_data_and_create_node(1, 12, "/usr/bin/odd");
    ASSERT_EQ(write_SPFNodes(root_->host_path("/.qv/sys/shim_config.spf").c_str(), odd), 0);
    // The nodes are released once the file holds them. The bytes read next are then the state that
    // the refused apply must leave as it is.
    SPFNode_deleteSiblings(odd);
    const std::string shims = root_->read_file("/.qv/sys/shim_config.spf");
    ASSERT_TRUE(
        root_->write_file("/srv/php.policy", "program /usr/bin/true\nshim PHP /usr/bin/php\n"));
    RunResult lossy = policy({"apply", "/srv/php.policy"});
    // The program line of php.policy matches the record that is already there, so the shim is the
    // change that is wanted. Writing it would rewrite the shim database without record 1, and so
    // the run is refused before anything is written.
    EXPECT_EQ(lossy.err, "qv-policy: shim record 1: of the unknown type 9, which no policy can "
                         "hold\nqv-policy: applying would drop what no policy can hold; change "
                         "it with the managers first (qv-spf-dump shows the databases)\n");
    EXPECT_EQ(lossy.status, 1);
    EXPECT_EQ(root_->read_file("/.qv/sys/shim_config.spf"), shims);

    // Export says what it left out, once, after the whole of what it could
    // say is written; an output that cannot be written is said after it.
    const std::string loss =
        "qv-policy: shim record 1: of the unknown type 9, which no policy can hold\n";
    const std::string exported = "monitor-state on\ncache-size 25\n\nprogram /usr/bin/true\n";
    // The last argument has two uses below: it names the case in a failure, and it is the path
    // that is read back when a file is expected. An empty file field says that there is no file to
    // read, as for plain export and /dev/full.
    const struct {
        std::vector<std::string> args;
        std::string err, out, file;
    } exports[] = {
        {{"export"}, loss, exported, ""},
        {{"export", "-o", "/srv/lossy.policy"}, loss, "", exported},
        {{"export", "-o", "/dev/full"},
         loss + "qv-policy: /dev/full: No space left on device\n",
         "",
         ""},
    };
    for (const auto &e : exports) {
        SCOPED_TRACE(e.args.back());
        RunResult r = policy(e.args);
        EXPECT_EQ(r.err, e.err);
        EXPECT_EQ(r.out, e.out);
        // Status 1 even where the output was written whole: a script that saves the export must
        // learn that it does not hold everything the databases do.
        EXPECT_EQ(r.status, 1);
        if (!e.file.empty()) {
            EXPECT_EQ(root_->read_file(e.args.back()), e.file);
        }
    }
}

// What the databases hold was resolved when it was added: apply takes a
// path written as a record holds it as it is, even when it has since gone
// or become a link (a link is never followed anew into a wider grant);
// check still looks every path up, and a new path is resolved.
TEST_F(Policy, ApplyTakesWhatTheDatabasesHoldAsItIs)
{
    // Both paths exist for the first apply, so they are resolved and recorded in the ordinary way.
    // Afterwards the directory is removed and the file replaced, which leaves a record whose paths
    // no longer lead where they did.
    ASSERT_TRUE(root_->mkdir("/srv/www/site"));
    ASSERT_TRUE(root_->write_file("/srv/www/site.conf", ""));
    const std::string text = "program /usr/bin/true\n"
                             "    read-dir /srv/www/site\n"
                             "    read-file /srv/www/site.conf\n";
    ASSERT_TRUE(root_->write_file("/srv/site.policy", text));
    ASSERT_EQ(policy({"apply", "/srv/site.policy"}).status, 0);
    ASSERT_EQ(rmdir(root_->host_path("/srv/www/site").c_str()), 0);
    ASSERT_EQ(unlink(root_->host_path("/srv/www/site.conf").c_str()), 0);
    // A tempting target on purpose. If apply resolved the path again, the record would change from
    // /srv/www/site.conf to /etc/shadow, and the unchanged policy would grant more than its text
    // says.
    ASSERT_EQ(symlink("/etc/shadow", root_->host_path("/srv/www/site.conf").c_str()), 0);

    RunResult again = policy({"apply", "/srv/site.policy"});
    EXPECT_EQ(again.out, "in sync\n");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 0);
    RunResult checked = policy({"check", "/srv/site.policy"});
    // Check complains of the directory that is gone and of nothing else; the link that now stands
    // in place of site.conf draws no message.
    EXPECT_EQ(checked.err,
              "/srv/site.policy:2: permitted directory /srv/www/site: does not exist\n");
    EXPECT_EQ(checked.status, 1);

    ASSERT_EQ(symlink("/srv/policy.d", root_->host_path("/srv/link").c_str()), 0);
    ASSERT_TRUE(root_->write_file("/srv/site.policy", text + "    read-dir /srv/link\n"));
    RunResult wider = policy({"apply", "/srv/site.policy"});
    // The new line is resolved, so the plan names /srv/policy.d and not the link. The two old
    // entries are missing from the plan: they match the record as written and are left alone in
    // the same run.
    EXPECT_EQ(wider.out, "change program /usr/bin/true\n    add read-dir /srv/policy.d\n");
    EXPECT_EQ(wider.status, 0) << wider.err;
}

// A policy that leaves DENIAL state without a record for every program
// that the server needs is refused, naming each, unless --allow-lockout;
// with the baseline applied beside it, it applies, and qv-status finds
// nothing that would not start.
TEST_F(Policy, ApplyNeverLocksTheServerOut)
{
    ASSERT_EQ(policy({"baseline", "-o", "/srv/policy.d/00-baseline.policy"}).status, 0);
    // The list is taken from the system that the test runs on, so no program names are fixed here.
    // Each record with its reason becomes one line, in the order of the baseline, which is also
    // the order expected in the refusal.
    const std::string baseline = root_->read_file("/srv/policy.d/00-baseline.policy");
    std::vector<std::string> lacking;
    for (const auto &[path, reason] : qvtest::baseline_records(baseline))
        lacking.push_back("  " + path + ", " + reason + "\n");
    // Without a single program in the baseline the policy below would lock nothing out, and the
    // test would not show a refusal at all.
    ASSERT_FALSE(lacking.empty()) << "this system has no init, way in or out?\n" << baseline;
    const std::string site = "monitor-state off\nprogram /usr/bin/true\n";
    ASSERT_TRUE(root_->write_file("/srv/site.policy", site));
    const std::string apo = root_->read_file("/.qv/sys/qv_app_perm_orders.spf");

    std::string said = "qv-policy: in the DENIAL state that the policy leaves, these programs "
                       "that the server needs to start up, let an administrator in and shut "
                       "down would not start:\n";
    for (const std::string &l : lacking)
        said += l;
    said += "qv-policy: qv-policy baseline writes their records; --allow-lockout applies the "
            "policy all the same\n";
    // --json by itself is a real apply, not a dry one, so the comparison of the database after the
    // loop has something to prove. In both forms the refusal comes in place of the plan: standard
    // output stays empty.
    for (const char *dry : {"--dry-run", "--json"}) {
        RunResult refused = policy({"apply", dry, "/srv/site.policy"});
        EXPECT_EQ(refused.err, said);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.status, 1);
    }
    EXPECT_EQ(root_->read_file("/.qv/sys/qv_app_perm_orders.spf"), apo);

    RunResult forced = policy({"apply", "--allow-lockout", "/srv/site.policy"});
    EXPECT_EQ(forced.err, "");
    EXPECT_EQ(forced.status, 0);

    ASSERT_TRUE(root_->write_file("/srv/policy.d/50-site.policy", site));
    RunResult whole = policy({"apply", "/srv/policy.d"});
    EXPECT_EQ(whole.err, "");
    EXPECT_EQ(whole.status, 0);
    RunResult status = run("qv-status", {"-v"});
    EXPECT_EQ(status.out.find("would not start"), std::string::npos) << status.out;
    // The status must count every program of the baseline. With five of them, for example, the
    // line reads "5 of 5 have an APO record"; a smaller first number would mean that apply dropped
    // one.
    const std::string all = std::to_string(lacking.size());
    EXPECT_NE(status.out.find("  ok       " + all + " of " + all + " have an APO record\n"),
              std::string::npos)
        << status.out;
}

// The files of an apply go in place one by one. Whatever stops it in
// between, the server is never in DENIAL state with the records it needs
// to start missing: leaving DENIAL state, the state goes first; entering
// it, the records do.
TEST_F(Policy, ApplyFaultsNeverDenyWithoutTheBaseline)
{
    const char *const apo = "/.qv/sys/qv_app_perm_orders.spf";
    const char *const state = "/.qv/sys/qv_monitor_state.bin";
    ASSERT_EQ(policy({"baseline", "-o", "/srv/policy.d/00-baseline.policy"}).status, 0);
    ASSERT_TRUE(root_->write_file("/srv/policy.d/50-site.policy", "monitor-state off\n"));
    ASSERT_TRUE(root_->write_file("/srv/monitor.policy", "monitor-state on\n"));
    const std::string without = root_->read_file(apo);
    ASSERT_EQ(policy({"apply", "/srv/policy.d"}).status, 0);
    const std::string with = root_->read_file(apo);
    // If the two were the same, the records could not be missing at any moment and the checks
    // under faults would pass without proving a thing.
    ASSERT_NE(with, without);
    // One byte of value zero, built by count: a literal "\0" handed to std::string would end at
    // once and give an empty string, which does not equal the content of the state file.
    const std::string denial(1, '\0');
    struct Case {
        const char *what;
        const char *policy;
        std::string old_apo, old_state;
    };
    // Each direction starts from the other's end. Leaving begins with the baseline recorded and
    // the state at DENIAL, entering with neither. In the first, writing the records first would
    // open the gap; in the second, writing the state first would.
    for (const Case &c : {Case{"leaving DENIAL state", "/srv/monitor.policy", with, denial},
                          Case{"entering DENIAL state", "/srv/policy.d", without, "\x07"}}) {
        SCOPED_TRACE(c.what);
        Invocation inv;
        // monitor.policy names no program, so applying it removes every record. Without
        // --allow-shrink it would be refused before any file is written, and there would be no
        // order to test.
        inv.argv = {qvtest::program_path("qv-policy"), "apply", "--allow-shrink", c.policy};
        inv.timeout_s = 20;
        // Puts both files back directly, without qv-policy, so that each faulted run starts from
        // the same pair. An ASSERT in a lambda leaves just the lambda, which is why it returns
        // nothing.
        auto restore = [&] {
            ASSERT_TRUE(root_->write_file(apo, c.old_apo, 0664));
            ASSERT_TRUE(root_->write_file(state, c.old_state));
        };
        // The result of the run is ignored: failing, being killed and succeeding are all allowed.
        // What counts is the pair of files left on disk, and it is wrong in one combination only,
        // DENIAL state together with records other than the full set.
        auto check = [&](const RunResult &) {
            if (root_->read_file(state) == denial) {
                EXPECT_EQ(root_->read_file(apo), with) << "DENIAL state without the baseline";
            }
        };
        for (qvtest::Fault fault :
             {qvtest::Fault::NoSpace, qvtest::Fault::IoError, qvtest::Fault::Kill}) {
            SCOPED_TRACE(qvtest::fault_name(fault));
            RunResult clean;
            // The helper returns how many faults were met. Zero would mean that the check ran on
            // undisturbed applies alone, so it counts as a failure.
            EXPECT_GT(qvtest::run_with_each_fault(*root_, inv, fault, restore, check, &clean), 0);
            EXPECT_EQ(clean.status, 0) << clean.err;
            // After the last run, the one without a fault, both files must have changed. That
            // proves that each direction really writes the two of them, so that there was a moment
            // in between to be caught.
            EXPECT_NE(root_->read_file(state), c.old_state);
            EXPECT_NE(root_->read_file(apo), c.old_apo);
        }
    }
}

// A link target longer than a name can be.
const std::string kLongNameText(300, 'x');
// ImageFile holds plain pointers, so the string above must live as long as the tables do. It is
// defined first in the same file and is therefore built before this pointer is taken from it.
const char *const kLongName = kLongNameText.c_str();

// An image of a system being prepared, as baseline reads it with --root:
// files, and links that lead within the image (absolute ones too).
struct ImageFile {
    // The path starts at the root of the image, with a slash, and make_image puts the image's
    // directory in front. When a link target is set, the text is not used.
    const char *path;
    const char *text;  // a program when empty
    const char *link = nullptr;
};

// Builds the files in the order given, making the parent directories on the way. The tables name
// each file by its real path and not through one of the image's links: an absolute link would lead
// out of the image here, since nothing resolves it within the image while the files are made.
void make_image(qvtest::PrivateRoot &root, const std::string &image,
                const std::vector<ImageFile> &files)
{
    for (const ImageFile &f : files) {
        const std::string inside = image + f.path;
        ASSERT_TRUE(root.mkdir(inside.substr(0, inside.rfind('/'))));
        // A link may be made before its target or without one, as symlink does not look at it.
        // Anything else is a regular file: with empty text it gets mode 0755 and passes for a
        // program, with text it is an ordinary file of mode 0644.
        if (f.link != nullptr)
            ASSERT_EQ(symlink(f.link, root.host_path(inside).c_str()), 0) << inside;
        else
            ASSERT_TRUE(root.write_file(inside, f.text, *f.text == '\0' ? 0755 : 0644));
    }
}

// baseline reads a systemd image as systemd would boot it: the init, the
// units of the default target and the enabled ones with every Exec form,
// drop-ins, templates, links resolved within the image; masked, disabled
// and missing ones left out, each missing one said. A SysV image gives its
// init and /etc/inittab's programs.
TEST_F(Policy, BaselineOfAnImage)
{
    // Several entries are traps. /usr/bin/disabled exists but is named by a masked and a disabled
    // unit alone. /usr/bin/b and /usr/bin/c follow an escaped and a quoted semicolon, so they are
    // arguments; they are not in the image, and taking them for commands would put them in the
    // list of what is not there.
    std::vector<ImageFile> systemd = {
        {"/bin", "", "usr/bin"},
        {"/sbin", "", "usr/sbin"},
        {"/usr/sbin/init", "", "/lib/systemd/systemd"},
        {"/lib/systemd/systemd", ""},
        {"/usr/sbin/sshd", ""},
        {"/usr/sbin/agetty", ""},
        {"/usr/bin/login", ""},
        {"/usr/bin/su", ""},
        {"/usr/bin/kill", ""},
        {"/usr/bin/bash", ""},
        {"/usr/bin/systemctl", ""},
        {"/usr/bin/early", ""},
        {"/usr/bin/old-web", ""},
        {"/usr/bin/disabled", ""},
        {"/opt/web/bin/web-1.2", ""},
        {"/usr/local/bin/web", "", "../../../opt/web/bin/web-1.2"},
        {"/usr/sbin/shutdown", "", "/usr/bin/systemctl"},
        {"/usr/sbin/reboot", "", "/usr/bin/systemctl"},
        {"/etc/shells", "# login shells\n/bin/bash\n/usr/bin/bash\n"},
        {"/lib/systemd/system/multi-user.target", "[Unit]\nRequires=basic.target\n"},
        {"/lib/systemd/system/basic.target", "[Unit]\nDescription=Basic\n"},
        {"/lib/systemd/system/basic.target.wants/early.service", "", "../early.service"},
        {"/lib/systemd/system/early.service", "[Service]\nExecStart=:/usr/bin/early\n"},
        {"/lib/systemd/system/ssh.service",
         "[Unit]\nDescription=OpenBSD Secure Shell server\n\n[Service]\n"
         "ExecStartPre=/usr/sbin/sshd -t\n"
         "ExecStart=-/usr/sbin/sshd -D $SSHD_OPTS\n"
         "ExecReload=+@/usr/sbin/sshd sshd -t\n"
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "ExecStop=$STOPPER --now\n"},
        {"/lib/systemd/system/web.service", "[Service]\nExecStart=/usr/bin/old-web\n"},
        {"/etc/systemd/system/web.service.d/10-port.conf",
         "[Service]\n# the packaged one is replaced\nExecStart=\n"
         "ExecStart=/usr/local/bin/web \\\n    --port 80\n"},
        {"/lib/systemd/system/gone.service", "[Service]\nExecStartPost=/usr/bin/not-installed\n"},
        {"/lib/systemd/system/masked.service", "[Service]\nExecStart=/usr/bin/disabled\n"},
        {"/lib/systemd/system/disabled.service", "[Service]\nExecStart=/usr/bin/disabled\n"},
        {"/lib/systemd/system/getty@.service",
         "[Service]\nExecStart=-/sbin/agetty -o '-p -- \\\\u' --noclear %I $TERM\n"},
        {"/etc/systemd/system/default.target", "", "/lib/systemd/system/multi-user.target"},
        {"/etc/systemd/system/masked.service", "", "/dev/null"},
        {"/etc/systemd/system/multi-user.target.wants/ssh.service", "",
         "/lib/systemd/system/ssh.service"},
        {"/etc/systemd/system/multi-user.target.wants/web.service", "",
         "/lib/systemd/system/web.service"},
        {"/etc/systemd/system/multi-user.target.wants/gone.service", "",
         "/lib/systemd/system/gone.service"},
        {"/etc/systemd/system/multi-user.target.wants/masked.service", "",
         "/lib/systemd/system/masked.service"},
        {"/etc/systemd/system/getty.target.wants/getty@tty1.service", "",
         "/lib/systemd/system/getty@.service"},
        // Commands parted by a bare ";" only, every Exec key, a socket's own
        // commands, an instance linked to its template, a link too long to
        // lead anywhere, and a unit name that would climb out of the image.
        {"/usr/bin/cond", ""},
        {"/usr/bin/second", ""},
        {"/usr/bin/find", ""},
        {"/usr/bin/echo", ""},
        {"/usr/bin/sockpre", ""},
        {"/usr/bin/worker-one", ""},
        {"/usr/bin/long", "", kLongName},
        {"/lib/systemd/system/tools.service",
         "[Unit]\nWants=../../../../../../../../srv/evil.service\n[Service]\n"
         "ExecCondition=/usr/bin/cond\n"
         "ExecStartPre=/usr/bin/early ; /usr/bin/second\n"
         "ExecStartPost=/usr/bin/find /tmp -exec /usr/bin/b {} \\; -delete\n"
         "ExecStop=/usr/bin/echo \";\" /usr/bin/c\n"
         "ExecStopPost=/usr/bin/long\n"},
        {"/lib/systemd/system/web.socket", "[Socket]\nExecStartPre=/usr/bin/sockpre\n"},
        {"/lib/systemd/system/worker@.service", "[Service]\nExecStart=/usr/bin/worker-%i\n"},
        {"/etc/systemd/system/multi-user.target.wants/tools.service", "",
         "/lib/systemd/system/tools.service"},
        {"/etc/systemd/system/sockets.target.wants/web.socket", "",
         "/lib/systemd/system/web.socket"},
        {"/etc/systemd/system/multi-user.target.wants/worker@one.service", "",
         "/lib/systemd/system/worker@.service"},
    };
    // This file lies outside the image, where the Wants= of tools.service would end up if its dots
    // were followed. As it leads to /dev/null, following it would add a second name to the list of
    // masked units, which the exact comparison would catch.
    ASSERT_EQ(symlink("/dev/null", root_->host_path("/srv/evil.service").c_str()), 0);
    make_image(*root_, "/srv/image", systemd);
    RunResult r = policy({"baseline", "--root", "/srv/image"});
    // Programs that are missing are told in the text itself, as comment lines, and not as
    // warnings. The result stays a policy that can be applied, and the status stays 0.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string header = "# The programs that the system in %s needs to start up, to let an\n"
                               "# administrator in, and to shut down, as qv-policy baseline found "
                               "them.\n"
                               "# In DENIAL state a program without an APO record does not run.\n";
    // Fills the image's path in for the two characters %s. It works on a copy, so the header can
    // serve for the second image as well.
    auto header_of = [&](const std::string &root) {
        std::string h = header;
        return h.replace(h.find("%s"), 2, root);
    };
    EXPECT_EQ(r.out, header_of("/srv/image") +
                         "\n# the init, /sbin/init\nprogram /lib/systemd/systemd\n"
                         "\n# started by getty@tty1.service\n"
                         "# a way in for an administrator: agetty\nprogram /usr/sbin/agetty\n"
                         "\n# started by ssh.service\n# run to reload ssh.service\n"
                         "# a way in for an administrator: sshd\nprogram /usr/sbin/sshd\n"
                         "\n# run to reload ssh.service\nprogram /usr/bin/kill\n"
                         "\n# started by tools.service\nprogram /usr/bin/cond\n"
                         "\n# started by tools.service\n# started by early.service\n"
                         "program /usr/bin/early\n"
                         "\n# started by tools.service\nprogram /usr/bin/second\n"
                         "\n# started by tools.service\nprogram /usr/bin/find\n"
                         "\n# run to stop tools.service\nprogram /usr/bin/echo\n"
                         "\n# started by web.service\nprogram /opt/web/bin/web-1.2\n"
                         "\n# started by worker@one.service\nprogram /usr/bin/worker-one\n"
                         "\n# started by web.socket\nprogram /usr/bin/sockpre\n"
                         "\n# a way in for an administrator: login\nprogram /usr/bin/login\n"
                         "\n# a way in for an administrator: su\nprogram /usr/bin/su\n"
                         "\n# a login shell of /etc/shells: /bin/bash\n"
                         "# a login shell of /etc/shells: /usr/bin/bash\nprogram /usr/bin/bash\n"
                         "\n# the way out: systemctl\n# the way out: shutdown\n"
                         "# the way out: reboot\nprogram /usr/bin/systemctl\n"
                         "\n# Not there, so left out:\n"
                         "#   /usr/bin/not-installed (started by gone.service)\n"
                         "#   $STOPPER (run to stop ssh.service, a program named by an environment "
                         "variable)\n"
                         "#   /usr/bin/long (run to stop tools.service)\n"
                         "#   sudo (a way in for an administrator: sudo)\n"
                         "#   poweroff (the way out: poweroff)\n"
                         "#   halt (the way out: halt)\n"
                         "\n# Masked, so left out:\n#   masked.service\n");
    // -o replaces a file with the same, whole.
    ASSERT_TRUE(root_->write_file("/srv/image.policy", "old\n"));
    EXPECT_EQ(policy({"baseline", "--root", "/srv/image", "-o", "/srv/image.policy"}).status, 0);
    // Compared with what standard output got, so nothing of the old content remains and the two
    // ways of writing agree.
    EXPECT_EQ(root_->read_file("/srv/image.policy"), r.out);

    make_image(*root_, "/srv/sysv",
               {{"/sbin/init", ""},
                {"/sbin/getty", ""},
                {"/bin/login", ""},
                {"/etc/inittab", "# runlevel\nid:2:initdefault:\n"
                                 "1:2345:respawn:/sbin/getty 38400 tty1\n"
                                 "ca:12345:ctrlaltdel:/sbin/shutdown -t1 -a -r now\n"}});
    r = policy({"baseline", "--root", "/srv/sysv"});
    EXPECT_EQ(r.status, 0);
    // The entry id has no command and yields nothing. shutdown is missing twice for two reasons:
    // as the path /sbin/shutdown that inittab names, and as a name looked for among the ways out.
    // /sbin/getty does not stand in for agetty, which is still listed as not there.
    EXPECT_EQ(r.out, header_of("/srv/sysv") +
                         "\n# the init, /sbin/init\nprogram /sbin/init\n"
                         "\n# started by /etc/inittab (1)\nprogram /sbin/getty\n"
                         "\n# a way in for an administrator: login\nprogram /bin/login\n"
                         "\n# Not there, so left out:\n"
                         "#   /sbin/shutdown (started by /etc/inittab (ca))\n"
                         "#   sshd (a way in for an administrator: sshd)\n"
                         "#   agetty (a way in for an administrator: agetty)\n"
                         "#   su (a way in for an administrator: su)\n"
                         "#   sudo (a way in for an administrator: sudo)\n"
                         "#   systemctl (the way out: systemctl)\n"
                         "#   shutdown (the way out: shutdown)\n"
                         "#   reboot (the way out: reboot)\n"
                         "#   poweroff (the way out: poweroff)\n"
                         "#   halt (the way out: halt)\n");

    // The image's own links lead within it, on the way to its units too:
    // its /etc/systemd masks what /lib/systemd would start.
    make_image(*root_, "/srv/linked",
               {{"/sbin/init", ""},
                {"/usr/bin/foo", ""},
                {"/etc/systemd", "", "/opt/sd"},
                {"/opt/sd/system/foo.service", "", "/dev/null"},
                {"/opt/sd/system/multi-user.target.wants/foo.service", "",
                 "/lib/systemd/system/foo.service"},
                {"/lib/systemd/system/foo.service", "[Service]\nExecStart=/usr/bin/foo\n"}});
    r = policy({"baseline", "--root", "/srv/linked"});
    // /etc/systemd leads to /opt/sd of the image, where foo.service is a link to /dev/null. Taking
    // the absolute link from the root of the running system would miss this mask, and /usr/bin/foo
    // would be listed as started.
    EXPECT_NE(r.out.find("\n# Masked, so left out:\n#   foo.service\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("program /usr/bin/foo"), std::string::npos) << r.out;

    // Three command lines that are refused with the usage status: a root that is not absolute, a
    // root given twice, and a root that is a file and not a directory.
    EXPECT_EQ(policy({"baseline", "--root", "srv/sysv"}).status, 255);
    EXPECT_EQ(policy({"baseline", "--root", "/srv/sysv", "--root", "/srv/image"}).status, 255);
    EXPECT_EQ(policy({"baseline", "--root", "/srv/sysv/etc/inittab"}).status, 255);
}

// Every allocation and every write-side call failing, or the process
// killed there: each file is its old or its new self, a failure says so in
// words, and nothing is left beside the databases but what a kill leaves
// for the next change to remove.
TEST_F(Policy, ApplyFaultsLeaveEachFileOldOrNew)
{
    // The position in this array ties each path to its old and new bytes below, so all three are
    // walked with the same index. The four files are those that site.policy changes.
    const char *files[] = {"/.qv/sys/qv_app_perm_orders.spf", "/.qv/sys/shim_config.spf",
                           "/.qv/sys/qv_backup_config.spf", "/.qv/sys/qv_monitor_state.bin"};
    ASSERT_TRUE(root_->write_file("/srv/site.policy", "monitor-state off\n"
                                                      "shim PHP /usr/bin/php\n"
                                                      "backup-root /srv/www\n"
                                                      "program /usr/bin/true\n"
                                                      "    write-dir /srv/www\n"));
    std::vector<std::string> old_bytes, new_bytes;
    for (const char *f : files)
        old_bytes.push_back(root_->read_file(f));
    // One undisturbed apply gives the bytes that count as new. The later runs are measured against
    // them, so an apply of the same policy to the same old files has to give the same bytes each
    // time.
    ASSERT_EQ(policy({"apply", "--allow-lockout", "/srv/site.policy"}).status, 0);
    for (const char *f : files)
        new_bytes.push_back(root_->read_file(f));
    // What lies in /.qv/sys beside the databases, the settings and the lock.
    auto strays = [&] {
        std::string found;
        DIR *dir = opendir(root_->host_path("/.qv/sys").c_str());
        // A directory that cannot be opened is tested in the loop's condition, so readdir is not
        // called on null. The name is copied at once because the next readdir may reuse the entry.
        for (struct dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != ".qv_update.lock" && name[0] == '.')
                found += name + " ";
        }
        if (dir != nullptr)
            closedir(dir);
        return found;
    };
    // Puts back the four databases and nothing else. A file that a killed run left beside them
    // stays for the next run to meet, and that is how its removal gets tested.
    auto restore = [&] {
        for (size_t i = 0; i < std::size(files); i++)
            ASSERT_TRUE(root_->write_file(files[i], old_bytes[i]));
    };
    Invocation inv;
    inv.argv = {qvtest::program_path("qv-policy"), "apply", "--allow-lockout", "/srv/site.policy"};
    inv.timeout_s = 20;
    // Alloc takes part here although the tests above leave it out: a failed allocation must also
    // end in words and status 1, not in a crash.
    for (qvtest::Fault fault : {qvtest::Fault::Alloc, qvtest::Fault::NoSpace,
                                qvtest::Fault::IoError, qvtest::Fault::Kill}) {
        SCOPED_TRACE(qvtest::fault_name(fault));
        RunResult clean;
        auto check = [&](const RunResult &r) {
            for (size_t i = 0; i < std::size(files); i++) {
                // Each file is judged alone. Some may be new and others still old after a fault,
                // since they go in place one by one; a file that is neither is torn.
                std::string now = root_->read_file(files[i]);
                EXPECT_TRUE(now == old_bytes[i] || now == new_bytes[i]) << files[i];
            }
            // A killed process has no status or message of its own to judge, and it may leave a
            // file behind. The checks below hold for runs that reached their own end.
            if (fault == qvtest::Fault::Kill)
                return;
            // Status 0 is allowed because a fault can hit a call that the run can do without.
            // Status 1 has to come with a message, and any other status is wrong.
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
            if (r.status == 1) {
                EXPECT_NE(r.err, "");
            }
            EXPECT_EQ(strays(), "");
        };
        int faults = qvtest::run_with_each_fault(*root_, inv, fault, restore, check, &clean);
        EXPECT_GT(faults, 0);
        EXPECT_EQ(clean.status, 0) << clean.err;
        // After the killed runs this is the proof that the next successful change removes what
        // they left; for the other faults it repeats the check made after each run.
        EXPECT_EQ(strays(), "") << "after the run that met no fault";
        for (size_t i = 0; i < std::size(files); i++)
            EXPECT_EQ(root_->read_file(files[i]), new_bytes[i]) << files[i];
    }
}

}  // namespace
