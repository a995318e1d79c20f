// qv-package-hook pre on archives of every form that dpkg unpacks, and on
// what a user or a hostile package puts in their place: the recorded hook
// input of the upgrade of acme-demo from 1 to 2, locked down with its
// program recorded, with /tmp/debs/acme-demo_2.deb made for each row.
// Whatever dpkg unpacks is read, and the program is unfrozen for it;
// whatever is not an archive that dpkg would take is refused before dpkg
// runs, in bounded time and memory, naming the archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "demo_packages.h"

using namespace hooktest;

namespace {

const char *const kDeb = "/tmp/debs/acme-demo_2.deb";

// The most memory that pre may take, whatever the archive holds.
constexpr long kMostResidentKiB = 64 * 1024;

// One ustar header block.
void put_header(FILE *out, const std::string &name, char type, size_t size)
{
    char h[512] = {};
    snprintf(h, 100, "%s", name.c_str());
    snprintf(h + 100, 8, "%07o", 0644);
    snprintf(h + 108, 8, "%07o", 0);
    snprintf(h + 116, 8, "%07o", 0);
    snprintf(h + 124, 12, "%011zo", size);
    snprintf(h + 136, 12, "%011o", 0);
    memset(h + 148, ' ', 8);
    h[156] = type;
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    fwrite(h, 1, sizeof h, out);
}

// A tar stream of COUNT empty files, each named through a pax header of a
// name of NAME_LENGTH bytes when that is not 0, else by a short ustar name,
// compressed by xz into the host file at PATH.
bool write_hostile_tar(const std::string &path, size_t count, size_t name_length,
                       const char *file = nullptr)
{
    FILE *out = popen(("xz -T0 -6 > '" + path + "'").c_str(), "w");
    if (out == nullptr)
        return false;
    const char zeros[512] = {};
    for (size_t i = 0; i < count; i++) {
        const std::string number = std::to_string(i);
        if (name_length > 0) {
            std::string name = "./opt/" + std::string(name_length, 'a') + "/" + number;
            std::string record = " path=" + name + "\n";
            size_t length = record.size() + 1;
            while (std::to_string(length).size() + record.size() != length)
                length++;
            record = std::to_string(length) + record;
            put_header(out, "./PaxHeaders/" + number, 'x', record.size());
            fwrite(record.data(), 1, record.size(), out);
            fwrite(zeros, 1, (512 - record.size() % 512) % 512, out);
        }
        // FILE: each entry that name in a directory of its own.
        put_header(out, file != nullptr ? "./opt/d" + number + "/" + file : "./opt/f" + number, '0',
                   0);
    }
    fwrite(zeros, 1, sizeof zeros, out);
    fwrite(zeros, 1, sizeof zeros, out);
    return pclose(out) == 0;
}

class PackageArchives : public AptRoot {
protected:
    void SetUp() override
    {
        AptRoot::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        install_locked_down(demo_1(), {kDemo});
        if (HasFatalFailure())
            return;
        input_ = source_file(kUpgradeInput);
        ASSERT_NE(input_, "");
    }

    // The data member is put together by a shell script in the root, in
    // /tmp/h, as data.tar<extension>; the rest of the archive around it.
    void assemble(const std::string &extension)
    {
        qvtest::RunResult r =
            shell("set -e; cd /tmp/h; mkdir c; printf 'Package: acme-demo\\nVersion: 2\\n"
                  "Architecture: all\\nMaintainer: T <t@example.invalid>\\nDescription: d\\n' "
                  "> c/control; tar -C c -cf control.tar ./control; echo 2.0 > debian-binary; "
                  "rm -f " +
                  std::string(kDeb) + "; ar rcD " + kDeb + " debian-binary control.tar data.tar" +
                  extension + "; cd /; rm -rf /tmp/h");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void hostile(size_t count, size_t name_length, const char *file = nullptr)
    {
        ASSERT_TRUE(root().mkdir("/tmp/h"));
        ASSERT_TRUE(
            write_hostile_tar(root().host_path("/tmp/h/data.tar.xz"), count, name_length, file));
        assemble(".xz");
    }

    // pre, under GNU time: its peak resident memory in KiB, cut from the
    // end of what it said.
    qvtest::RunResult pre(long *resident_kib)
    {
        qvtest::Invocation inv;
        inv.argv = {"/usr/bin/time", "-f", "resident %M", qvtest::program_path("qv-package-hook"),
                    "pre"};
        inv.stdin_data = input_;
        inv.timeout_s = 60;
        // What the sanitizer keeps of freed memory, to find a use after its
        // release, is not the program's.
        const char *asan = getenv("ASAN_OPTIONS");
        inv.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                          ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
        qvtest::RunResult r = root().run(inv);
        EXPECT_EQ(r.setup_error, "");
        size_t at = r.err.rfind("resident ");
        *resident_kib = at == std::string::npos ? -1 : atol(r.err.c_str() + at + 9);
        if (at != std::string::npos)
            r.err.erase(at);
        return r;
    }

    std::string input_;
};

TEST_F(PackageArchives, PreReadsWhatDpkgUnpacksAndRefusesTheRest)
{
    const auto package = [this](const std::string &members, const std::string &compression) {
        return [=, this] {
            Package p = demo_2();
            p.members = members;
            p.compression = compression;
            build(p);
        };
    };
    const struct {
        const char *what;
        std::function<void()> make;
        int status;
        std::vector<std::string> says;  // each in what pre said
    } rows[] = {
        {"dpkg-deb's own archive", package(".", ""), 0, {"1 file of the lockdown unfrozen"}},
        {"gzip", package(".", ".gz"), 0, {"1 file of the lockdown unfrozen"}},
        {"xz", package(".", ".xz"), 0, {"1 file of the lockdown unfrozen"}},
        {"zstd", package(".", ".zst"), 0, {"1 file of the lockdown unfrozen"}},
        {"bzip2", package(".", ".bz2"), 0, {"1 file of the lockdown unfrozen"}},
        {"lzma", package(".", ".lzma"), 0, {"1 file of the lockdown unfrozen"}},
        {"members without ./", package("opt", ".xz"), 0, {"1 file of the lockdown unfrozen"}},
        {"a compression that dpkg does not unpack",
         package(".", ".lz4"),
         1,
         {kDeb, "data.tar.lz4", "the upgrade is refused before dpkg runs"}},
        {"a FIFO in the archive's place, which no one writes",
         [this] { ASSERT_EQ(mkfifo(root().host_path(kDeb).c_str(), 0644), 0); },
         1,
         {kDeb, "not a regular file"}},
        {"a symbolic link in the archive's place",
         [this] {
             Package p = demo_2();
             p.version = "2real";
             build(p);
             ASSERT_EQ(symlink("acme-demo_2real.deb", root().host_path(kDeb).c_str()), 0);
         },
         1,
         {kDeb, "symbolic link"}},
        {"20,000 entries named by pax headers of 60 KB",
         [this] { hostile(20000, 60000); },
         1,
         {kDeb, "names longer in all than"}},
        {"a million entries named as the frozen program, each in a directory of its own",
         [this] { hostile(1000000, 0, "demo"); },
         0,
         {}},
        {"more entries than any package has",
         [this] { hostile(1000001, 0); },
         1,
         {kDeb, "more than 1000000 entries"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        unlink(root().host_path(kDeb).c_str());
        unlink(root().host_path(kPending).c_str());
        ASSERT_TRUE(root().set_immutable(kDemo, true));
        row.make();
        if (HasFatalFailure())
            return;

        long resident = 0;
        qvtest::RunResult r = pre(&resident);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_FALSE(r.timed_out);
        for (const std::string &words : row.says)
            EXPECT_NE(r.err.find(words), std::string::npos) << "no \"" << words << "\" in:\n"
                                                            << r.err;
        EXPECT_EQ(root().is_immutable(kDemo), row.status != 0) << r.err;
        EXPECT_EQ(root().exists(kPending), row.status == 0);
        EXPECT_GT(resident, 0) << r.err;
        EXPECT_LE(resident, kMostResidentKiB);
        std::printf("%s: pre's peak resident memory %ld KiB\n", row.what, resident);
    }
}

}  // namespace
