// Runs the interpreter shims in a private root and tells how each run
// started its interpreter, in the kernel stand-in's notation:
//   452 "app.py" ["/srv/bin/fake","app.py","a"]    call 452, with its script
//   452 NULL ["/srv/bin/fake","-m"]                call 452, no script
//   execve ["/srv/bin/fake","-c","code"]           plain execve
// The shim's configuration names /srv/bin/fake, a link to a fake
// interpreter that writes out its arguments and environment; call 452 is
// answered by the stand-in without executing anything, unless a test asks
// for it.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "shim_fixture.h"

namespace shimstest {

inline const char *const kFake = "/srv/bin/fake";

// The outcome of a scan table's row: plain execve, or call 452 with a null
// script; any other text is the script given to call 452.
inline const char *const kExecve = "<execve>";
inline const char *const kNullScript = "<null>";

struct ScanCase {
    const char *what;
    std::vector<std::string> args;  // after the shim's name
    const char *script;             // kExecve, kNullScript or the script
};

// A string as the stand-in logs it.
inline std::string quote(const std::string &s)
{
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            q += hex;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

inline std::string vector_text(const std::vector<std::string> &v)
{
    std::string text = "[";
    for (size_t i = 0; i < v.size(); i++)
        text.append(i > 0 ? "," : "").append(quote(v[i]));
    return text + "]";
}

// The fields of one logged call, as they are written: a quoted string or
// NULL, or a bracketed vector; fields are separated by one blank.
inline std::vector<std::string> log_fields(const std::string &line)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i <= line.size()) {
        size_t start = i;
        bool quoted = false;
        int depth = 0;
        for (; i < line.size(); i++) {
            char c = line[i];
            if (quoted) {
                if (c == '\\')
                    i++;
                else if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '[') {
                depth++;
            } else if (c == ']') {
                depth--;
            } else if (c == ' ' && depth == 0) {
                break;
            }
        }
        fields.push_back(line.substr(start, i - start));
        i++;
    }
    return fields;
}

// What the fake interpreter wrote: its arguments and its environment.
struct FakeRun {
    std::vector<std::string> argv, env;
};

inline bool parse_fake_output(const std::string &out, FakeRun *run)
{
    size_t newline = out.find('\n');
    if (newline == std::string::npos)
        return false;
    size_t argc = std::stoul(out.substr(0, newline));
    for (size_t pos = newline + 1; pos < out.size();) {
        size_t end = out.find('\0', pos);
        if (end == std::string::npos)
            return false;
        (run->argv.size() < argc ? run->argv : run->env).push_back(out.substr(pos, end - pos));
        pos = end + 1;
    }
    return run->argv.size() == argc;
}

class ShimsTest : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        root_ = std::make_unique<qvtest::PrivateRoot>();
        ASSERT_TRUE(root_->mkdir("/srv/bin"));
        ASSERT_EQ(symlink(QV_FAKE_INTERPRETER, root_->host_path(kFake).c_str()), 0);
    }

    qvtest::PrivateRoot &root() { return *root_; }

    // The shim configuration from the shim manager tests' notation.
    void put_config(const std::string &text)
    {
        SPFNode *first = shimtest::parse_shims(text);
        ASSERT_EQ(write_SPFNodes(root_->host_path(shimtest::kDb).c_str(), first), 0);
        SPFNode_deleteSiblings(first);
    }

    void put_raw_config(const std::string &bytes)
    {
        unlink(root_->host_path(shimtest::kDb).c_str());
        if (!bytes.empty()) {
            ASSERT_TRUE(root_->write_file(shimtest::kDb, bytes, 0664));
        }
    }

    std::string raw_config() { return root_->read_file(shimtest::kDb); }

    qvtest::RunResult run(const std::string &shim, const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {},
                          const std::string &stdin_data = "", const std::string &cwd = "/srv")
    {
        root_->kstub_clear_log();
        qvtest::Invocation inv;
        inv.argv.push_back(qvtest::program_path(shim));
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.env = env;
        inv.stdin_data = stdin_data;
        inv.cwd = cwd;
        qvtest::RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    // How the run started its interpreter (see the top), then anything
    // else that it wrote and its exit status when not 0. The interpreter
    // that call 452 names must be the first argument that it passes.
    std::string outcome(const qvtest::RunResult &r)
    {
        std::string text;
        std::string log = root_->kstub_log();
        for (size_t pos = 0, end; pos < log.size(); pos = end + 1) {
            end = log.find('\n', pos);
            std::string line = log.substr(pos, end - pos);
            std::vector<std::string> f = log_fields(line);
            bool named_first = f.size() == 5 && f[3].starts_with("[" + f[2]) &&
                               (f[3][f[2].size() + 1] == ',' || f[3][f[2].size() + 1] == ']');
            text += f[0] == "452" && named_first ? "452 " + f[1] + " " + f[3] + "\n"
                                                 : "log: " + line + "\n";
        }
        FakeRun fake;
        if (parse_fake_output(r.out, &fake))
            text += "execve " + vector_text(fake.argv) + "\n";
        else if (!r.out.empty())
            text += "out: " + r.out;
        if (!r.err.empty())
            text += "err: " + r.err;
        if (r.status != 0)
            text += "status " + std::to_string(r.status) + "\n";
        return text;
    }

    // Runs each row through the shim, configured with the fake interpreter.
    void run_scan_table(const std::string &shim, const std::vector<ScanCase> &cases)
    {
        for (const ScanCase &c : cases) {
            SCOPED_TRACE(shim + ": " + c.what);
            std::vector<std::string> argv = {kFake};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::string script = c.script;
            std::string expected = script == kExecve
                                       ? "execve " + vector_text(argv) + "\n"
                                       : "452 " + (script == kNullScript ? "NULL" : quote(script)) +
                                             " " + vector_text(argv) + "\n";
            EXPECT_EQ(outcome(run(shim, c.args)), expected);
        }
    }

private:
    std::unique_ptr<qvtest::PrivateRoot> root_;
};

}  // namespace shimstest
