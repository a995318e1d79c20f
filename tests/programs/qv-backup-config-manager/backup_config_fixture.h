// Fixture for the backup configuration manager's tests. A record reads as
// its path, one per line; a top-level node that is not a plain type-40 data
// node shows as "?<type>:<path>".
#pragma once

#include <sstream>

#include "manager_fixture.h"

namespace backuptest {

// Gives the backup manager's tests a text form of its database and a root with directories to
// name. parse_dirs turns lines into a list of nodes and render_dirs turns such a list back into
// the same lines; BackupConfigTest hands both to ManagerTest through its overrides.
inline const char *const kDb = "/.qv/sys/qv_backup_config.spf";

inline std::string render_dirs(const SPFNode *first)
{
    std::string text;
    for (const SPFNode *record = first; record != nullptr; record = record->next) {
        if (!text.empty())
            text += "\n";
        // A record of type 40 for /srv/www that has a child reads "?40:/srv/www", so it cannot
        // pass for the plain path.
        if (record->is_meta || record->type != QV_BACKUP_ROOT_DIR || record->first_child)
            text.append("?").append(std::to_string(record->type)).append(":");
        // Appended by length, so the data need not end in a zero byte; null data adds nothing.
        text.append(record->data ? record->data : "", record->data ? record->data_length : 0);
    }
    return text;
}

// Empty text yields no lines and so a null list, which is the database without records.
inline SPFNode *parse_dirs(const std::string &text)
{
    SPFNode *first = nullptr, *last = nullptr;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        SPFNode *record = copy_data_and_create_node(QV_BACKUP_ROOT_DIR, line.size(), line.data());
        (last ? last->next : first) = record;
        last = record;
    }
    return first;
}

inline std::string backup_usage(const std::string &n)
{
    return "Usage: \n--Generally\n   " + n + " <command> [options]\n" +
           "    commands: add, del, list\n--Specifically, by command\n   " + n +
           " add -d <backup root dir>\n   " + n +
           " del (-r <record number>|-d <backup root dir>)\n   " + n +
           " list\n--Additional usages\n   " + n + " --help\n   " + n + " --version\n";
}

class BackupConfigTest : public qvtest::ManagerTest {
protected:
    std::string program_name() const override { return "qv-backup-config-manager"; }
    std::string database() const override { return kDb; }
    std::string render(const SPFNode *first) const override { return render_dirs(first); }
    SPFNode *parse(const std::string &text) const override { return parse_dirs(text); }
    std::string usage_text(const std::string &name) const override { return backup_usage(name); }

    void SetUp() override
    {
        ManagerTest::SetUp();
        // A skip in the base set-up only returns from that function, so without this check the
        // lines below would still run.
        if (IsSkipped())
            return;
        // Directories to name, a file, and a link, from the tables' working
        // directory /srv.
        for (const char *dir : {"/srv/www", "/srv/data", "/srv/home"})
            ASSERT_TRUE(root().mkdir(dir));
        ASSERT_TRUE(root().write_file("/srv/notes.txt", "x\n"));
        // The target is relative to the link's own directory, so it leads to /srv/data inside the
        // private root.
        ASSERT_EQ(symlink("data", root().host_path("/srv/data-link").c_str()), 0);
    }
};

}  // namespace backuptest
