// A throw-away root for running one program invocation at a time.
//
// Each run happens in a child that has its own mount namespace and is
// chrooted into <tmp>/qvtest-XXXXXX/root. The host's system directories and
// the build tree are bound read-only (and checked to be so before the program
// starts), or, where a test asks for it, /etc or /usr gets a writable layer
// kept in the temporary directory; so a program under test can write only
// inside the temporary directory. Its /.qv is the root's own. The kernel stand-in is always
// preloaded, so no program run here can make a real 451-454 call.
//
// Failures of the harness itself are reported as gtest failures (helpers)
// or in RunResult::setup_error (runs); nothing here throws.
#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qvtest {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;          // exit status, or 128+signal; -1 if it never ran
    std::string setup_error;  // non-empty: the root could not be set up, the program did not run
    bool timed_out = false;   // killed after Invocation::timeout_s (also a test failure)
    bool operator==(const RunResult &) const = default;
};
void PrintTo(const RunResult &r, std::ostream *os);

struct Invocation {
    std::vector<std::string> argv;  // argv[0]: absolute path of the binary inside the root
    std::string stdin_data;
    std::string cwd = "/";
    mode_t umask = 022;
    std::string tz = "UTC";
    std::vector<std::string> env;  // extra "NAME=value"; replaces a default of the same
                                   // name, except LD_PRELOAD, which is appended after the stand-in
    int timeout_s = 60;            // then the program is killed; 0: no limit
};

class PrivateRoot {
public:
    PrivateRoot();
    ~PrivateRoot();
    PrivateRoot(const PrivateRoot &) = delete;
    PrivateRoot &operator=(const PrivateRoot &) = delete;

    const std::string &path() const { return root_; }
    // Lexical host path of a path inside the root; "" (and a test failure) for
    // a relative path or one with a ".." component.
    std::string host_path(std::string_view inside) const;

    // These resolve symbolic links as the program would see them (inside the
    // root), so a link left by a program can never make them reach the host.
    bool write_file(std::string_view inside, std::string_view content, mode_t mode = 0644);
    std::string read_file(std::string_view inside) const;
    bool exists(std::string_view inside) const;
    // The names in a directory, sorted, without . and ..
    std::vector<std::string> entries(std::string_view inside) const;
    bool mkdir(std::string_view inside, mode_t mode = 0755);
    bool set_immutable(std::string_view inside, bool on);
    bool is_immutable(std::string_view inside) const;

    // Shows an empty directory in the place of a host directory that the
    // root binds in (a system's units, say), for the runs that follow; a
    // directory the host does not have is left as it is.
    bool hide(std::string_view host_directory);

    // Lets the runs that follow write into a host directory that the root
    // binds in read-only (/etc, /usr), through a layer of the root's own laid
    // over it: what they add, change or make immutable there lands in the
    // temporary directory, and the host's directory stays as it was. For a
    // program that sets up a system, writing its configuration under /etc or
    // freezing its programs under /usr. The helpers above do not see the
    // layer; a run does. The build tree is never overlaid.
    bool overlay(std::string_view host_directory);

    RunResult run(const Invocation &inv);

    // Kernel stand-in configuration, applied to every later run.
    void kstub_result(int call, long value);
    void kstub_exec_452(bool on) { kstub_exec_452_ = on; }
    void kstub_fast_sleep(bool on) { kstub_fast_sleep_ = on; }
    std::string kstub_log() const;  // "" if nothing was logged yet
    void kstub_clear_log();

    static constexpr const char *kKstubLog = "/.kstub.log";

    // The audit records the runs since the last call sent ("TYPE res=0|1
    // MESSAGE" lines): the stand-in takes them, never the host's kernel.
    std::string take_audit_log();
    static constexpr const char *kAuditLog = "/.audit.log";

private:
    bool lay_out();
    bool make_dirs(std::string_view inside, mode_t mode);
    std::vector<std::string> environment(const Invocation &inv) const;
    int open_inside(std::string_view inside, int flags, mode_t mode = 0) const;

    std::string base_;  // the temporary directory
    std::string root_;  // base_/root
    std::string io_;    // base_/io: the program's standard streams, outside the root
    int root_fd_ = -1;  // O_PATH descriptor of root_, the anchor of the *_inside helpers
    std::vector<std::string> ro_dirs_;  // host directories bound read-only at the same path
    std::vector<std::string> hidden_;   // of those, directories an empty one is bound over
    std::vector<std::string> layered_;  // of ro_dirs_, those with a writable layer over them
    std::map<int, long> kstub_results_;
    bool kstub_exec_452_ = false;
    bool kstub_fast_sleep_ = false;
};

std::string
program_path(const std::string &name);  // the built binary, <build>/programs/[<name>/]<name>
std::string build_dir();
std::string kstub_path();   // the stand-in shared library
std::string faults_path();  // the fault-injection library (tests/cross-cutting/faults)
bool running_as_root();

}  // namespace qvtest

#define QV_REQUIRE_ROOT()                                                                          \
    do {                                                                                           \
        if (!::qvtest::running_as_root())                                                          \
            GTEST_SKIP() << "needs root: private root uses mount namespaces and chroot";           \
    } while (0)
