// Runs the protection control programs in a private root, on a file system
// that keeps the immutable attribute, and reads the files they leave: their
// bytes, modes, owners and attribute words, and the calls that the kernel
// stand-in logged.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SPF_helper_functions.h"
#include "private_root.h"

namespace prottest {

inline const char *const kMonitorState = "/.qv/sys/qv_monitor_state.bin";
inline const char *const kCacheSize = "/.qv/sys/qv_cache_size.bin";
inline const char *const kApoDb = "/.qv/sys/qv_app_perm_orders.spf";
// The fixed list that lockdown_QV freezes, written out here as the tests
// expect it rather than taken from the code under test.
inline const std::vector<std::string> kFixedList = {
    "/.qv/sys/qv_backup_config.spf",
    "/.qv/sys/qv_cache_size.bin",
    "/.qv/sys/qv_monitor_state.bin",
    "/.qv/sys/qv_app_perm_orders.spf",
    "/.qv/sys/shim_config.spf",
    "/.qv/sys/add_start_and_shutdown_programs.py",
    "/.qv/sys/batch_record_add.py",
    "/.qv/sys/batch_record_add_root.py",
    "/.qv/sys/extract_program_names.py",
    "/.qv/sys/realpath_generator.py",
    "/.qv/sys/empty_QV_log.sh",
    "/.qv/sys/QV_lockdown.sh",
    "/.qv/sys/QV_unlock.sh",
    "/.qv/sys/QV_startup.sh",
    "/.qv/sys/init_base_records.sh",
};

// Stands for a file that does not exist, where a table gives a file's bytes.
inline const char *const kNoFile = "<no file>";

// One APO record: its program entry (type 2 or 3, no entry for type 0) and
// the read-only files of its files group, if any. Paths are raw bytes.
struct Record {
    uint16_t type;
    std::string program;
    std::vector<std::string> files = {};
};

class ProtectionTest : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        root_ = std::make_unique<qvtest::PrivateRoot>();
        // Every test here is about the immutable attribute: a root on a file
        // system without it would pass for the wrong reason.
        ASSERT_TRUE(root_->write_file("/.qv/probe", ""));
        int fd = open(root_->host_path("/.qv/probe").c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool has_attributes = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (fd >= 0)
            close(fd);
        unlink(root_->host_path("/.qv/probe").c_str());
        ASSERT_TRUE(has_attributes)
            << "the private root's file system has no file attributes; point TMPDIR at ext4";
    }

    qvtest::PrivateRoot &root() { return *root_; }
    // Starts over in a new, empty private root (on the same file system).
    void fresh_root() { root_ = std::make_unique<qvtest::PrivateRoot>(); }

    qvtest::RunResult run(const std::string &program, const std::vector<std::string> &args = {},
                          const std::string &input = "", mode_t umask = 022,
                          const std::vector<std::string> &env = {})
    {
        qvtest::Invocation inv;
        inv.argv.push_back(qvtest::program_path(program));
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.stdin_data = input;
        inv.umask = umask;
        inv.env = env;
        inv.timeout_s = 20;  // a FIFO that blocks must fail the test, not hang it
        qvtest::RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    // Runs a shell script inside the root (its own mount namespace).
    qvtest::RunResult shell(const std::string &script)
    {
        qvtest::Invocation inv;
        inv.argv = {"/bin/sh", "-c", script};
        qvtest::RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    // A file's bytes, or kNoFile.
    std::string content(const std::string &inside)
    {
        return root_->exists(inside) ? root_->read_file(inside) : std::string(kNoFile);
    }

    // Writes the bytes as the file, or removes it for kNoFile.
    void put(const std::string &inside, const std::string &bytes, mode_t mode = 0644)
    {
        unlink(root_->host_path(inside).c_str());
        if (bytes != kNoFile) {
            ASSERT_TRUE(root_->write_file(inside, bytes, mode));
        }
    }

    // The names in a directory of the root, sorted, without . and ..
    std::vector<std::string> entries(const std::string &inside) { return root_->entries(inside); }

    // The attribute word of a file that the test made in the root (no links
    // on the way, so the host path is the file itself).
    int attributes(const std::string &inside)
    {
        int fd = open(root_->host_path(inside).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int flags = -1;
        if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
            ADD_FAILURE() << "cannot read the attributes of " << inside;
        if (fd >= 0)
            close(fd);
        return flags;
    }

    void set_attributes(const std::string &inside, int flags)
    {
        int fd = open(root_->host_path(inside).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << inside;
        EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << inside;
        close(fd);
    }

    // Writes the APO database from its records.
    void put_apo_db(const std::vector<Record> &records)
    {
        SPFNode *first = nullptr;
        SPFNode **tail = &first;
        for (const Record &r : records) {
            SPFNode *record = SPFNode_new_meta_node(QV_SANDBOX_RECORD, 0, nullptr);
            ASSERT_NE(record, nullptr);
            *tail = record;
            tail = &record->next;
            SPFNode **child = &record->first_child;
            if (r.type != 0) {
                *child = copy_data_and_create_node(r.type, r.program.size(), r.program.data());
                child = &(*child)->next;
            }
            if (!r.files.empty()) {
                SPFNode *group = SPFNode_new_meta_node(QV_SANDBOX_FILES, 0, nullptr);
                *child = group;
                SPFNode **entry = &group->first_child;
                for (const std::string &f : r.files) {
                    *entry = copy_data_and_create_node(QV_SANDBOX_FILE, f.size(), f.data());
                    entry = &(*entry)->next;
                }
            }
        }
        ASSERT_EQ(write_SPFNodes(root_->host_path(kApoDb).c_str(), first), 0);
        SPFNode_deleteSiblings(first);
    }

private:
    std::unique_ptr<qvtest::PrivateRoot> root_;
};

}  // namespace prottest
