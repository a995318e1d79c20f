// Fixture for the shim configuration manager's tests. A record reads as its
// type name and its interpreter path entry:
//   PHP /srv/bin/php
// "PHP" alone is a record without a child, "PHP ''" one whose entry holds
// no bytes, "PHP [meta]" one whose child is a meta node; "#9" names a type
// code without a name. Anything the manager should never write shows as
// "?" (a record that is no meta node, an entry of another type, a second
// child).
#pragma once

#include <map>
#include <sstream>

#include "manager_fixture.h"

namespace shimtest {

inline const char *const kDb = "/.qv/sys/shim_config.spf";

inline const std::map<std::string, uint16_t> kTypes = {
    {"PYTHON2", 2}, {"PYTHON3", 3}, {"PHP", 4}, {"PERL", 5}};

inline std::string type_text(uint16_t code)
{
    for (const auto &[name, c] : kTypes) {
        if (c == code)
            return name;
    }
    std::string text = "#";
    return text.append(std::to_string(code));
}

inline std::string child_text(const SPFNode *child)
{
    if (child->is_meta)
        return "[meta]";
    std::string data(child->data ? child->data : "", child->data ? child->data_length : 0);
    std::string text = data.empty() ? "''" : data;
    if (child->type == 1)
        return text;
    std::string marked = "?";
    return marked.append(std::to_string(child->type)).append(":").append(text);
}

inline std::string render_shims(const SPFNode *first)
{
    std::string text;
    for (const SPFNode *record = first; record != nullptr; record = record->next) {
        if (!text.empty())
            text += "\n";
        text.append(record->is_meta ? "" : "?").append(type_text(record->type));
        for (const SPFNode *child = record->first_child; child != nullptr; child = child->next)
            text.append(child == record->first_child ? " " : " ? ").append(child_text(child));
    }
    return text;
}

inline SPFNode *parse_shims(const std::string &text)
{
    SPFNode *first = nullptr, *last = nullptr;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t blank = line.find(' ');
        std::string name = line.substr(0, blank);
        uint16_t code =
            name[0] == '#' ? static_cast<uint16_t>(std::stoi(name.substr(1))) : kTypes.at(name);
        SPFNode *record = SPFNode_new_meta_node(code, 0, nullptr);
        if (blank != std::string::npos) {
            std::string rest = line.substr(blank + 1);
            if (rest == "[meta]")
                record->first_child = SPFNode_new_meta_node(1, 0, nullptr);
            else if (rest == "''")
                record->first_child = SPFNode_new_data_node(1, 0, nullptr, 0, nullptr);
            else
                record->first_child = copy_data_and_create_node(1, rest.size(), rest.data());
        }
        (last ? last->next : first) = record;
        last = record;
    }
    return first;
}

inline std::string shim_usage(const std::string &n)
{
    return "Usage: \n--Generally\n   " + n + " <command> [options]\n" +
           "    commands: add, del, list, mod\n--Specifically, by command\n   " + n +
           " add -t <interpreter type> -i <interpreter program path>\n   " + n +
           " del -t <interpreter type>\n   " + n + " list\n   " + n +
           " mod -t <interpreter type> -i <modified interpreter\n      program path>\n" +
           "   NOTE: Interpreter types:\n     PYTHON3\n     PYTHON2\n     PHP\n     PERL\n" +
           "--Additional usages\n   " + n + " --help\n   " + n + " --version\n";
}

class ShimTest : public qvtest::ManagerTest {
protected:
    std::string program_name() const override { return "qv-shim-manager"; }
    std::string database() const override { return kDb; }
    std::string render(const SPFNode *first) const override { return render_shims(first); }
    SPFNode *parse(const std::string &text) const override { return parse_shims(text); }
    std::string usage_text(const std::string &name) const override { return shim_usage(name); }

    void SetUp() override
    {
        ManagerTest::SetUp();
        if (IsSkipped())
            return;
        // Interpreters to name, a directory, a link, and relative names
        // from the tables' working directory /srv.
        for (const char *file : {"/srv/bin/php", "/srv/bin/python3", "/srv/bin/perl"})
            ASSERT_TRUE(root().write_file(file, "#!/bin/sh\n", 0755));
        ASSERT_EQ(symlink("php", root().host_path("/srv/bin/php-link").c_str()), 0);
    }
};

}  // namespace shimtest
