// qv-version-manager prune: its command line, the run over the paths or
// the tree it names, its totals and its record.
#include <fcntl.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "change_record.h"
#include "open_no_symlinks.h"
#include "qv_unix.h"
#include "qv_versioning_functions.h"

#include "prune.h"
#include "version_manager.h"

// 1,234,567
static void format_count(unsigned long long n, char *text, size_t size)
{
    // Wide enough for an unsigned 64-bit value, which has at most 20 digits.
    char digits[32];
    int length = snprintf(digits, sizeof digits, "%llu", n);
    size_t at = 0;
    // One pass writes at most a comma and a digit, so the bound leaves room for both and for the
    // terminator. A buffer that is too small cuts the number short; size must be at least 1, since
    // the terminator is written in any case. The largest 64-bit value takes 20 digits and 6
    // commas.
    for (int i = 0; i < length && at + 2 < size; i++) {
        // A comma goes in where the digits still to come are a multiple of three: of 7 digits,
        // before i = 1 (6 left) and i = 4 (3 left). The test on i keeps 123456 from starting with
        // one.
        if (i > 0 && (length - i) % 3 == 0)
            text[at++] = ',';
        text[at++] = digits[i];
    }
    text[at] = '\0';
}

// 512 bytes, 3.1 GiB
static void format_bytes(unsigned long long n, char *text, size_t size)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (n < 1024) {
        snprintf(text, size, "%llu byte%s", n, n == 1 ? "" : "s");
        return;
    }
    // The first division is done here, so unit 0 is already KiB. 5242880 becomes 5120, then one
    // pass of the loop makes it 5 with unit 1: "5.0 MiB".
    double value = static_cast<double>(n) / 1024;
    int unit = 0;
    // 5 is the last index of units; the bound keeps the lookup below inside the table.
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        unit++;
    }
    snprintf(text, size, "%.1f %s", value, units[unit]);
}

// ---------------------------------------------------------------------------
// prune: the command

// A rule's count: a whole number from 1 on. 0, or -1.
static int read_rule_count(const char *text, long *count)
{
    // Refuses an empty word, a sign and leading blanks, which strtol would let pass in part.
    if (*text < '0' || *text > '9')
        return -1;
    long value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (*text - '0');
        // Tested after each digit, so value is at most 1000000000 when the next one is added and a
        // long row of digits cannot overflow a 64-bit long.
        if (value > 1000000000)
            return -1;
    }
    // Something after the digits, as in "7d", is refused, and so is 0. The caller's count is
    // written only once the whole word has passed.
    if (*text != '\0' || value < 1)
        return -1;
    *count = value;
    return 0;
}

// The message is a printf format that takes exactly one string; callers with no word to show pass
// "%s" and the text as the word. The status is returned so that a caller can print and leave in
// one statement.
static int refuse(const char *message, const char *word)
{
    fprintf(stderr, message, word);
    return PRUNE_BAD_ARGUMENTS;
}

// Reads the command line; the file names stay where they are, their
// positions marked in is_path. 0, or the exit status for bad arguments.
static int get_prune_options(char **argv, int argc, PruneRun *run, bool *is_path)
{
    // Starting at 256 keeps these values apart from the characters getopt_long returns and from 1,
    // its mark for a plain word. HOURLY to YEARLY must stay consecutive and in the order of counts
    // below.
    enum { ALL = 256, DRY_RUN, JSON, LAST, WITHIN, HOURLY, DAILY, WEEKLY, MONTHLY, YEARLY };
    static const struct option options[] = {
        {"all", no_argument, nullptr, ALL},
        {"dry-run", no_argument, nullptr, DRY_RUN},
        {"json", no_argument, nullptr, JSON},
        {"keep-last", required_argument, nullptr, LAST},
        {"keep-within", required_argument, nullptr, WITHIN},
        {"keep-hourly", required_argument, nullptr, HOURLY},
        {"keep-daily", required_argument, nullptr, DAILY},
        {"keep-weekly", required_argument, nullptr, WEEKLY},
        {"keep-monthly", required_argument, nullptr, MONTHLY},
        {"keep-yearly", required_argument, nullptr, YEARLY},
        {nullptr, 0, nullptr, 0},
    };
    long *counts[] = {&run->rules.last,   &run->rules.hourly,  &run->rules.daily,
                      &run->rules.weekly, &run->rules.monthly, &run->rules.yearly};
    bool paths = false;
    // getopt's own messages are turned off, since refuse prints the reason.
    opterr = 0;
    optind = 1;
    int option;
    // From the command word on, as list reads its options; "-" keeps the
    // file names in place, whatever POSIXLY_CORRECT says.
    while ((option = getopt_long(argc - 1, argv + 1, "-v", options, nullptr)) != -1) {
        switch (option) {
        case 1:
            if (!path_is_plain_absolute(optarg))
                return refuse("invalid file name: %s; NOTE: path must be absolute, not relative\n",
                              optarg);
            // optind is already one past the word, counted from argv + 1, which makes it the
            // word's index in argv itself. In "qv-version-manager prune /etc/hosts" the word is at
            // 1 for getopt, optind is 2, and argv[2] is the path.
            is_path[optind] = true;
            paths = true;
            break;
        case 'v': run->verbose = true; break;
        case ALL: run->all = true; break;
        case DRY_RUN: run->dry_run = true; break;
        case JSON: run->json = true; break;
        case WITHIN:
            if (parse_keep_duration(optarg, &run->rules) != 0)
                return refuse("invalid span for --keep-within: %s (for example 36h, 14d, 8w, "
                              "6m, 1y)\n",
                              optarg);
            break;
        case LAST:
        case HOURLY:
        case DAILY:
        case WEEKLY:
        case MONTHLY:
        case YEARLY:
            // LAST takes slot 0 and the others follow by distance from HOURLY: DAILY gives 2,
            // YEARLY gives 5. A rule given twice keeps the later count.
            if (read_rule_count(optarg, counts[option == LAST ? 0 : option - HOURLY + 1]) != 0)
                return refuse("invalid count for a keep rule: %s (a whole number from 1 on)\n",
                              optarg);
            break;
        case ':': return refuse("option %s of the prune command needs a value\n", argv[optind]);
        default: return refuse("invalid option for the prune command: %s\n", argv[optind]);
        }
    }
    // Checked only after all words are read, because rules, paths and --all may come in any order.
    if (!keep_rules_given(run->rules))
        return refuse("%s", "no keep rule given: prune keeps what at least one rule names, "
                            "and never removes every version\n");
    if (run->all && paths)
        return refuse("%s", "--all takes no file names\n");
    if (!run->all && !paths)
        return refuse("%s", "name the files to prune, or --all\n");
    return 0;
}

// A prune that removed versions, or could not prune a file, is recorded
// with its summary; one that found nothing to remove changed nothing.
static void record_prune(const PruneRun &run, char **argv, int argc, const bool *is_path,
                         const char *versions, const char *files, const char *bytes)
{
    Change change(CHANGE_VERSION_PRUNE, run.failed ? CHANGE_FAILED : CHANGE_DONE);
    int named = 0;
    for (int i = 1; i < argc; i++) {
        // The object becomes the first path, while named goes on counting the others; more than
        // one empties the object again below, as a single name would misstate the run.
        if (is_path[i] && named++ == 0)
            change.object = argv[i];
    }
    if (run.all)
        change.object = qv_backup_prefix;
    else if (named > 1)
        change.object = {};
    // Plain digits for the record's fields, unlike the grouped text in its summary; 24 bytes hold
    // 20 digits and the terminator.
    char counts[2][24];
    snprintf(counts[0], sizeof counts[0], "%llu", run.versions);
    snprintf(counts[1], sizeof counts[1], "%llu", run.bytes);
    change.more[0] = {"QV_VERSIONS_PRUNED", counts[0]};
    change.more[1] = {"QV_BYTES_FREED", counts[1]};
    // The plural endings are chosen from the numbers in run, since the words passed in are already
    // formatted.
    change_words(&change, "pruned %s version%s of %s file%s, %s freed%s", versions,
                 run.versions == 1 ? "" : "s", files, run.files == 1 ? "" : "s", bytes,
                 run.failed ? "; some files could not be pruned" : "");
    record_change(change);
}

int prune_versions(char **argv, int argc)
{
    int exit_status = PRUNE_DONE;
    PruneRun run;
    // One flag for each index of argv, zeroed so that a word counts as a path only once the option
    // reader marks it. The buffer owns the flags and must live until the record is written.
    CharBuffer marks(static_cast<char *>(calloc(static_cast<size_t>(argc) + 1, sizeof(bool))));
    if (marks == nullptr) {
        fputs(MSG_LOW_MEMORY, stderr);
        return PRUNE_INCOMPLETE;
    }
    auto *is_path = reinterpret_cast<bool *>(marks.get());
    // Comes before the first output, so a refused command line leaves no half-open JSON document
    // on stdout.
    exit_status = get_prune_options(argv, argc, &run, is_path);
    if (exit_status != 0)
        return exit_status;
    // Opens the files array that the closing printf below ends. No path between the two returns
    // early, not even when the tree cannot be opened, so the document is always closed.
    if (run.json)
        printf("{\"dry_run\":%s,\"files\":[", run.dry_run ? "true" : "false");
    if (run.all) {
        Fd tree(open_no_symlinks(qv_backup_prefix, O_RDONLY | O_DIRECTORY, 0));
        if (tree.get() < 0)
            report_failure(&run, {qv_backup_prefix, "", 0}, "the backup tree cannot be opened",
                           errno);
        else
            prune_tree(tree.get(), &run);
    } else {
        // getopt counted from the command word; is_path by its positions.
        for (int i = 1; i < argc; i++) {
            if (is_path[i])
                prune_path(argv[i], &run);
        }
    }
    char versions[32], files[32], bytes[32];
    format_count(run.versions, versions, sizeof versions);
    format_count(run.files, files, sizeof files);
    format_bytes(run.bytes, bytes, sizeof bytes);
    // JSON gets the raw numbers, as grouped digits such as 1,234 would not be one JSON number.
    if (run.json)
        printf("\n],\"versions_pruned\":%llu,\"files_pruned\":%llu,\"bytes_freed\":%llu,"
               "\"complete\":%s}\n",
               run.versions, run.files, run.bytes, run.failed ? "false" : "true");
    else if (run.dry_run)
        printf("would prune %s version%s of %s file%s, freeing %s\n", versions,
               run.versions == 1 ? "" : "s", files, run.files == 1 ? "" : "s", bytes);
    else
        printf("pruned %s version%s of %s file%s, %s freed\n", versions,
               run.versions == 1 ? "" : "s", files, run.files == 1 ? "" : "s", bytes);
    exit_status = run.failed ? PRUNE_INCOMPLETE : PRUNE_DONE;
    // A dry run is never recorded, even when it failed; a real run that failed is recorded even
    // with no version removed.
    if (!run.dry_run && (run.versions > 0 || run.failed))
        record_prune(run, argv, argc, is_path, versions, files, bytes);
    // The report is what a script or the journal reads: one cut short
    // must not pass for a whole one.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fputs("the report could not be written whole\n", stderr);
        // Replaces a status of PRUNE_DONE too, though the versions are by then removed and the
        // change recorded.
        exit_status = PRUNE_INCOMPLETE;
    }
    return exit_status;
}
