// What --help lists and what the manual page's SYNOPSIS shows tell of the
// same options: a reader of either learns of every option there is.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "private_root.h"

namespace {

// The long options of a page's SYNOPSIS ("\-\-dry\-run" as --dry-run).
std::set<std::string> synopsis_options(const std::string &page)
{
    std::ifstream in(page);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t begin = all.find("\n.SH SYNOPSIS\n");
    const size_t end = all.find("\n.SH ", begin + 1);
    const std::string synopsis = begin == std::string::npos ? "" : all.substr(begin, end - begin);
    static const std::regex option(R"((\\-){2}[a-z](\\-|[a-z])*)");
    std::set<std::string> options;
    for (std::sregex_iterator at(synopsis.begin(), synopsis.end(), option), none; at != none;
         ++at) {
        std::string word = at->str();
        std::erase(word, '\\');
        options.insert(word);
    }
    return options;
}

// Every program whose page shows --help lists in it each long option of
// its SYNOPSIS. The shims' pages show none: they pass every argument on.
TEST(Usage, HelpListsEveryOptionOfTheSynopsis)
{
    QV_REQUIRE_ROOT();
    qvtest::PrivateRoot root;
    std::set<std::string> asked;
    for (const auto &dir : std::filesystem::directory_iterator(QV_PROGRAMS_DIR)) {
        const std::string name = dir.path().filename();
        const std::set<std::string> options = synopsis_options(dir.path() / (name + ".8"));
        if (!options.contains("--help"))
            continue;
        SCOPED_TRACE(name);
        qvtest::Invocation inv;
        inv.argv = {qvtest::program_path(name), "--help"};
        const qvtest::RunResult r = root.run(inv);
        EXPECT_EQ(r.setup_error, "");
        for (const std::string &option : options)
            EXPECT_NE(r.out.find(option), std::string::npos) << option << " in:\n" << r.out;
        asked.insert(name);
    }
    EXPECT_TRUE(asked.contains("qv-status"));
}

}  // namespace
