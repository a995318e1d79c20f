// The bash completion, as bash calls it for a command line typed up to its
// end, in a private root that has a few paths and a version list to offer.
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_root.h"

namespace {

// Sets up COMP_WORDS and COMP_CWORD from the line (a trailing blank starts
// an empty word), calls the function that the file registered for the
// command, and prints what it offers, one per line.
const char *const kDriver = R"(
source /srv/quorvane || exit 1
read -r -a COMP_WORDS <<< "$1"
[[ $1 == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$1
COMP_POINT=${#1}
registered=$(complete -p "${COMP_WORDS[0]}") || exit 1
function=${registered#*-F }
function=${function%% *}
"$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

// One command line and the answer it must get. A trailing blank in the line counts: with it the
// driver completes a new empty word, without it the last word typed so far. So "qv-monitor-state
// o" asks for words that begin with "o".
struct CompletionCase {
    std::string line;
    // Each expected word ends in a newline; an empty string means that nothing may be offered.
    std::string offered;  // one per line
};

TEST(Completion, OffersWordsOptionsAndValues)
{
    QV_REQUIRE_ROOT();
    // One root serves all the cases, so a path added here can show up in the answers of several of
    // them.
    qvtest::PrivateRoot root;
    std::ifstream file(QV_COMPLETION_FILE);
    std::stringstream text;
    text << file.rdbuf();
    // A stream that could not open its file also gives empty text, so this stops the test here
    // instead of in each case.
    ASSERT_FALSE(text.str().empty());
    ASSERT_TRUE(root.write_file("/srv/quorvane", text.str()));
    ASSERT_TRUE(root.mkdir("/srv/www"));
    ASSERT_TRUE(root.mkdir("/srv/web"));
    ASSERT_TRUE(root.write_file("/srv/wiki.txt", ""));
    // The list is two stamps of 14 characters with nothing between them. The replace cases expect
    // it cut into two words, and "2204" to leave just the second.
    ASSERT_TRUE(root.write_file("/.qv/b/etc/hosts.versions", "220315_030709P220401_101500A", 0600));

    const std::vector<CompletionCase> cases = {
        {"qv-app-perm-orders-manager ", "add\ndel\nlist\nmod\nremove\nview\n--help\n--version\n"},
        {"qv-app-perm-orders-manager re", "remove\n"},
        {"qv-app-perm-orders-manager view -", "-r\n-a\n-D\n-N\n"},
        {"qv-app-perm-orders-manager mod -r 1 -d /srv -w ", "R\nW\n"},
        {"qv-app-perm-orders-manager mod -r 1 -i ", "0\n1\n"},
        {"qv-app-perm-orders-manager add -x /bin/ls -d w", "web\nwww\n"},
        {"qv-app-perm-orders-manager add -x /bin/ls -d Ww", "Wweb\nWwww\n"},
        {"qv-app-perm-orders-manager add -r 1 -f Wwi", "Wwiki.txt\n"},
        {"qv-app-perm-orders-manager remove -r 1 -d Ww", ""},
        {"qv-shim-manager ", "add\ndel\nlist\nmod\n--help\n--version\n"},
        {"qv-shim-manager add -t py", "PYTHON3\nPYTHON2\n"},
        {"qv-shim-manager mod -t P", "PYTHON3\nPYTHON2\nPHP\nPERL\n"},
        {"qv-shim-manager del -", "-t\n"},
        {"qv-backup-config-manager d", "del\n"},
        {"qv-backup-config-manager del -", "-r\n-d\n"},
        {"qv-backup-config-manager add -d /srv/w", "/srv/web\n/srv/www\n"},
        {"qv-version-manager ", "list\nreplace\nprune\n--help\n--version\n"},
        {"qv-version-manager prune --keep-d", "--keep-daily\n"},
        {"qv-version-manager prune --keep-daily ", ""},
        {"qv-version-manager prune --keep-last 5 --d", "--dry-run\n"},
        {"qv-version-manager p --all /srv/wi", "/srv/wiki.txt\n"},
        {"qv-version-manager list /etc/hosts -", "-s\n"},
        {"qv-version-manager replace /etc/hosts ", "220315_030709P\n220401_101500A\n"},
        {"qv-version-manager replace /etc/hosts 2204", "220401_101500A\n"},
        {"qv-monitor-state o", "on\noff\n"},
        {"qv-init --", "--help\n--version\n"},
        {"qv-package-hook p", "pre\npost\n"},
        {"qv-status ", "-v\n--json\n--textfile\n--help\n--version\n"},
        {"qv-status --json ", "-v\n--textfile\n"},
        {"qv-status -v --", "--json\n--textfile\n"},
        {"qv-status -v --json --textfile /srv/wi", "/srv/wiki.txt\n"},
        {"qv-status -v --textfile /srv/wiki.txt --json ", ""},
        {"qv-policy ", "export\ncheck\napply\nbaseline\n--help\n--version\n"},
        {"qv-policy apply --d", "--dry-run\n"},
        {"qv-policy apply --allow-l", "--allow-lockout\n"},
        {"qv-policy baseline -", "--root\n-o\n"},
        {"qv-policy baseline --root /srv/w", "/srv/web\n/srv/www\n"},
        {"qv-policy export -", "--json\n-o\n"},
        {"qv-policy export -o /srv/wi", "/srv/wiki.txt\n"},
        {"qv-policy check /srv/w", "/srv/web\n/srv/wiki.txt\n/srv/www\n"},
        {"qv-learn --u", "--uncovered\n--unused\n--unit\n--until-quiet\n"},
        {"qv-learn --system --s", "--system\n--since\n"},
        {"qv-learn --until-quiet ", ""},
        {"qv-learn --json --h", ""},
        {"qv-learn --from /srv/wi", "/srv/wiki.txt\n"},
        {"qv-learn --from /srv/wiki.txt /srv/wi", "/srv/wiki.txt\n"},
        {"qv-learn --from /srv/wiki.txt --j", "--json\n"},
        {"qv-learn -o /srv/wi", "/srv/wiki.txt\n"},
        {"qv-learn --min-files ", ""},
        {"qv-learn -- dpkg-dive", "dpkg-divert\n"},
        {"qv-learn --json -- /bin/cat /srv/wi", "/srv/wiki.txt\n"},
    };
    for (const CompletionCase &c : cases) {
        SCOPED_TRACE(c.line);
        qvtest::Invocation inv;
        // With bash -c the word after the script becomes $0, so the command line arrives as $1,
        // blanks included, without any quoting.
        inv.argv = {"/bin/bash", "-c", kDriver, "driver", c.line};
        // Relative words are completed from here: "-d w" must find web and www but leave out
        // wiki.txt, which is not a directory.
        inv.cwd = "/srv";
        qvtest::RunResult r = root.run(inv);
        EXPECT_EQ(r.setup_error, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // With an empty COMPREPLY, printf still prints its format once, which gives a lone
        // newline. That is taken as no offer, to match the empty string in the table.
        std::string offered = r.out == "\n" ? "" : r.out;
        // Paths come in the order of the directory; words in their own order.
        std::vector<std::string> got, want;
        // The string is reused as the line buffer. This works because the stream has copied its
        // text before getline first overwrites it.
        for (std::istringstream in(offered); std::getline(in, offered);)
            got.push_back(offered);
        for (std::istringstream in(c.offered); std::getline(in, offered);)
            want.push_back(offered);
        // Only lines that may offer paths are sorted, on both sides. The test is on the text, so
        // it also takes in "mod -r 1 -d /srv -w ", where sorting R and W changes nothing. For the
        // other lines the order of the words is part of what is checked.
        if (c.line.find("-d ") != std::string::npos || c.line.find("-f ") != std::string::npos ||
            c.line.find(" /srv/") != std::string::npos) {
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
        }
        // Comparing whole vectors also catches a word that is offered twice.
        EXPECT_EQ(got, want);
    }
}

}  // namespace
