// A private root in which Debian's own apt-get and dpkg install packages:
// its own dpkg database under /var/lib/dpkg, apt's state, cache and log
// under /var, and apt's configuration read from /qvapt only (never the
// host's /etc/apt), so the hooks that run are the ones a test names.
// Packages are built in the root with dpkg-deb, owned by root, and install
// under /opt, so nothing of the host's /usr is ever written.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_root.h"
#include "protection_fixture.h"

#ifndef QV_SOURCE_DIR
#error "QV_SOURCE_DIR must name the source tree"
#endif

namespace hooktest {

inline const char *const kAptConfig = "/qvapt/apt.conf";
inline const char *const kAptParts = "/qvapt/apt.conf.d";
inline const char *const kPending = "/.qv/sys/qv_package_pending";
// The hook as the repository's apt configuration names it, in the
// directory of the programs that installation fills in, and where the
// package installs it.
inline const char *const kRepositoryHook = "@QV_SBINDIR@/qv-package-hook";
inline const char *const kInstalledHook = "/usr/sbin/qv-package-hook";

struct DebFile {
    std::string path;  // absolute, where dpkg installs it
    std::string content;
    mode_t mode = 0755;
};

struct Package {
    std::string name;
    std::string version;
    std::vector<DebFile> files;
    // What tar is given in the tree for the data member: "." for dpkg-deb's
    // own "./" and "./opt/...", "./opt" for members named with "./" but no
    // "./" of their own, "opt" for bare "opt/..." names. Other than ".", or
    // with a compression (the member's extension: ".xz", ".zst", ...), the
    // archive is put together by hand, as other tools than dpkg-deb do.
    std::string members = ".";
    std::string compression = "";
    std::vector<std::string> conffiles = {};  // of the files
};

// The command that compresses data.tar into data.tar<extension> in place;
// an extension that dpkg takes no compressor from gets gzip's bytes.
inline std::string compress_command(const std::string &extension)
{
    if (extension.empty())
        return "true";
    if (extension == ".xz")
        return "xz data.tar";
    if (extension == ".zst")
        return "zstd -q --rm data.tar";
    if (extension == ".bz2")
        return "bzip2 data.tar";
    if (extension == ".lzma")
        return "xz --format=lzma data.tar";
    if (extension == ".gz")
        return "gzip -n data.tar";
    return "gzip -n data.tar && mv data.tar.gz data.tar" + extension;
}

// What a file of the repository holds; "" (and a test failure) when it
// cannot be read.
inline std::string source_file(const std::string &relative)
{
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + relative, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << relative << " in the source tree";
        return "";
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The lines of a version 3 hook input that name packages: what follows the
// configuration's closing empty line.
inline std::string package_lines(const std::string &input)
{
    size_t end = input.find("\n\n");
    return end == std::string::npos ? "" : input.substr(end + 2);
}

class AptRoot : public prottest::ProtectionTest {
protected:
    void SetUp() override
    {
        ProtectionTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lay_out_apt();
    }

    void lay_out_apt()
    {
        for (const char *dir :
             {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers",
              "/var/lib/apt/lists/partial", "/var/cache/apt/archives/partial", "/var/log/apt",
              "/opt", "/qvapt/apt.conf.d", "/tmp/debs"})
            ASSERT_TRUE(root().mkdir(dir));
        ASSERT_TRUE(root().write_file("/var/lib/dpkg/status", ""));
        ASSERT_TRUE(root().write_file("/var/lib/dpkg/available", ""));
        // APT_CONFIG is read before the parts directory, so it can move
        // that away from the host's /etc/apt/apt.conf.d. The local .deb is
        // read as root: the sandbox user could not reach the root's /tmp.
        ASSERT_TRUE(root().write_file(kAptConfig, "Dir::Etc::Parts \"/qvapt/apt.conf.d\";\n"
                                                  "Dir::Etc::main \"/dev/null\";\n"
                                                  "APT::Sandbox::User \"root\";\n"
                                                  "Dpkg::Use-Pty \"0\";\n"));
    }

    // The repository's apt configuration, with the hook's path replaced by
    // the build's, as the only configuration part.
    void use_repository_hooks(const std::string &after = "")
    {
        const std::string conf = repository_hooks(qvtest::program_path("qv-package-hook"));
        ASSERT_NE(conf, "");
        ASSERT_TRUE(root().write_file(std::string(kAptParts) + "/80quorvane", conf + after));
    }

    // The repository's apt configuration naming the hook at HOOK, or ""
    // when it does not name it where installation fills in the directory.
    static std::string repository_hooks(const std::string &hook)
    {
        std::string conf = source_file("packaging/apt/80quorvane");
        if (conf.find(kRepositoryHook) == std::string::npos)
            return "";
        for (size_t at; (at = conf.find(kRepositoryHook)) != std::string::npos;)
            conf.replace(at, std::string(kRepositoryHook).size(), hook);
        return conf;
    }

    void use_hooks(const std::string &conf)
    {
        ASSERT_TRUE(root().write_file(std::string(kAptParts) + "/80quorvane", conf));
    }

    // Builds the package as /tmp/debs/<name>_<version>.deb and returns that path.
    std::string build(const Package &p)
    {
        const std::string tree = "/tmp/tree/" + p.name + "_" + p.version;
        for (const DebFile &f : p.files)
            EXPECT_TRUE(root().write_file(tree + f.path, f.content, f.mode));
        std::string conffiles;
        for (const std::string &path : p.conffiles)
            conffiles += path + "\n";
        if (!conffiles.empty()) {
            EXPECT_TRUE(root().write_file(tree + "/DEBIAN/conffiles", conffiles));
        }
        EXPECT_TRUE(root().write_file(tree + "/DEBIAN/control",
                                      "Package: " + p.name + "\nVersion: " + p.version +
                                          "\nArchitecture: all\n"
                                          "Maintainer: Test <test@example.invalid>\n"
                                          "Description: test package\n"));
        const std::string deb = "/tmp/debs/" + p.name + "_" + p.version + ".deb";
        qvtest::RunResult r =
            p.members == "." && p.compression.empty()
                ? shell("dpkg-deb --root-owner-group -Znone --build " + tree + " " + deb +
                        " >/dev/null && rm -rf " + tree)
                : shell("set -e; w=" + tree + ".ar; mkdir $w; cd " + tree +
                        "; tar --owner=0 --group=0 --numeric-owner --sort=name -cf $w/data.tar " +
                        p.members +
                        "; cd DEBIAN; tar --owner=0 --group=0 -cf $w/control.tar "
                        "./control; cd $w; echo 2.0 > debian-binary; " +
                        compress_command(p.compression) + "; rm -f " + deb + "; ar rcD " + deb +
                        " debian-binary control.tar data.tar" + p.compression + "; rm -rf " + tree +
                        " $w");
        EXPECT_EQ(r.status, 0) << r.err;
        return deb;
    }

    // apt-get in the root, from /tmp/debs, its configuration ours only.
    qvtest::RunResult apt_get(const std::vector<std::string> &args)
    {
        qvtest::Invocation inv;
        inv.argv = {"/usr/bin/apt-get", "-y", "-q"};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.cwd = "/tmp/debs";
        inv.env = {std::string("APT_CONFIG=") + kAptConfig, "DEBIAN_FRONTEND=noninteractive",
                   "LC_ALL=C.UTF-8"};
        inv.timeout_s = 120;
        qvtest::RunResult r = root().run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    // The package installed through apt with no hook configured, the
    // protection set up with a record for each of the programs, and locked
    // down.
    void install_locked_down(const Package &installed, const std::vector<std::string> &recorded)
    {
        build(installed);
        qvtest::RunResult r =
            apt_get({"install", "./" + installed.name + "_" + installed.version + ".deb"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(run("qv-init").status, 0);
        for (const std::string &program : recorded)
            ASSERT_EQ(run("qv-app-perm-orders-manager", {"add", "-x", program}).err, "");
        ASSERT_EQ(run("lockdown_QV").status, 0);
    }

    // The installed version of a package, "" when it is not installed.
    std::string installed_version(const std::string &package)
    {
        qvtest::RunResult r =
            shell("dpkg-query -W -f '${db:Status-Abbrev}${Version}' " + package + " 2>/dev/null");
        return r.out.rfind("ii ", 0) == 0 ? r.out.substr(3) : "";
    }
};

}  // namespace hooktest
