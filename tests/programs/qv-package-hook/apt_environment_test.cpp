// The ground the hook's tests stand on: in AptRoot, Debian's apt-get
// installs a locally built package with dpkg, calls a Pre-Install-Pkgs hook
// with the version 3 input that the recorded fixture holds, runs
// Post-Invoke after dpkg, and runs no dpkg at all when a Pre-Install-Pkgs
// hook fails. If apt changed any of this, the hook's tests would be
// testing something apt no longer does.
#include "apt_root.h"
#include "demo_packages.h"

using namespace hooktest;
using prottest::kNoFile;

namespace {

const char *const kRecorder = "#!/bin/sh\n"
                              "case \"$1\" in\n"
                              "pre) cat > /tmp/hook-input ;;\n"
                              "post) echo post >> /tmp/post-invoked ;;\n"
                              "esac\n";

class AptEnvironment : public AptRoot {};

TEST_F(AptEnvironment, HooksSeeVersion3InputAndRunAroundDpkg)
{
    ASSERT_TRUE(root().write_file("/qvapt/hook", kRecorder, 0755));
    use_hooks("DPkg::Pre-Install-Pkgs { \"/qvapt/hook pre\"; };\n"
              "DPkg::Tools::Options::/qvapt/hook::Version \"3\";\n"
              "DPkg::Post-Invoke { \"/qvapt/hook post\"; };\n");
    build(demo_1());
    build(demo_2());

    qvtest::RunResult r = apt_get({"install", "./acme-demo_1.deb"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(installed_version("acme-demo"), "1");
    EXPECT_EQ(content(kDemoOld), "#!/bin/sh\necho old\n");

    r = apt_get({"install", "./acme-demo_2.deb"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(installed_version("acme-demo"), "2");
    EXPECT_EQ(content(kDemo), "#!/bin/sh\necho demo 2\n");
    EXPECT_EQ(content(kDemoOld), kNoFile) << "dpkg removes what the new version drops";
    EXPECT_EQ(content("/tmp/post-invoked"), "post\npost\n");

    const std::string input = content("/tmp/hook-input");
    EXPECT_EQ(input.rfind("VERSION 3\n", 0), 0u) << input;
    EXPECT_NE(input.find("\nDir::State::status=/var/lib/dpkg/status\n"), std::string::npos);
    const std::string recorded = source_file(kUpgradeInput);
    EXPECT_EQ(package_lines(input), package_lines(recorded))
        << "the recorded input is no longer what apt gives; record it again:\n"
        << input;
}

// So a symbolic link at the path that a hook is given was put there after
// apt looked.
TEST_F(AptEnvironment, LocalArchiveIsNamedByItsRealPath)
{
    ASSERT_TRUE(root().write_file("/qvapt/hook", kRecorder, 0755));
    use_hooks("DPkg::Pre-Install-Pkgs { \"/qvapt/hook pre\"; };\n"
              "DPkg::Tools::Options::/qvapt/hook::Version \"3\";\n");
    build(demo_1());
    ASSERT_EQ(symlink("acme-demo_1.deb", root().host_path("/tmp/debs/link.deb").c_str()), 0);
    ASSERT_EQ(symlink("debs", root().host_path("/tmp/linked").c_str()), 0);
    for (const char *named : {"./link.deb", "/tmp/linked/acme-demo_1.deb"}) {
        SCOPED_TRACE(named);
        qvtest::RunResult r = apt_get({"install", "--reinstall", named});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string lines = package_lines(content("/tmp/hook-input"));
        EXPECT_NE(lines.find(" /tmp/debs/acme-demo_1.deb\n"), std::string::npos) << lines;
    }
}

TEST_F(AptEnvironment, FailingPreInstallHookStopsBeforeDpkg)
{
    ASSERT_TRUE(root().write_file("/qvapt/hook", kRecorder, 0755));
    build(demo_1());
    build(demo_2());
    ASSERT_EQ(apt_get({"install", "./acme-demo_1.deb"}).status, 0);
    use_hooks("DPkg::Pre-Install-Pkgs { \"/bin/false\"; };\n"
              "DPkg::Post-Invoke { \"/qvapt/hook post\"; };\n");

    qvtest::RunResult r = apt_get({"install", "./acme-demo_2.deb"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(installed_version("acme-demo"), "1");
    EXPECT_EQ(content(kDemo), "#!/bin/sh\necho demo 1\n");
    EXPECT_EQ(content("/tmp/post-invoked"), kNoFile) << "no dpkg run, no Post-Invoke";
}

}  // namespace
