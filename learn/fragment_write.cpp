/*
 * Writes a Fragment out in two forms: write_fragment gives policy text whose explanations are "#"
 * lines, and write_fragment_json gives one JSON object built from the same records and entries.
 * Both walk the fragment in its stored order, change nothing in it and print straight to the given
 * stream. A run is named by its place in fragment.runs, counted from 1, while a RunSet holds the
 * same places counted from 0, so the order of that vector ties the printed numbers to the sets.
 */
#include "summary.h"

#include <algorithm>

#include "apo_record.h"
#include "policy_text.h"
#include "text_bytes.h"

namespace {

// The UTC days on which the runs of RUNS started, counted.
size_t days_of(const RunSet &runs, const std::vector<LearnRun> &all)
{
    // The runs need not be in time order, so a day is looked for among all those found so far and
    // counts once.
    std::vector<int64_t> days;
    for (size_t i = 0; i < all.size(); i++) {
        if (!runs.has(i))
            continue;
        const int64_t seconds = all[i].started / 1000000000 - (all[i].started < 0);
        // Division truncates towards zero, so a negative remainder takes one more off: second -1
        // gives 0 - 1 = day -1, while -86400 divides evenly and is day -1 as well.
        const int64_t day = seconds / 86400 - (seconds < 0 && seconds % 86400 != 0);
        if (std::find(days.begin(), days.end(), day) == days.end())
            days.push_back(day);
    }
    return days.size();
}

// In how many of the fragment's runs and on how many days something was
// seen, once there is more than one run to tell apart.
std::string runs_text(const RunSet &runs, const std::vector<LearnRun> &all)
{
    const size_t total = all.size();
    if (total < 2)
        return "";
    const size_t days = days_of(runs, all);
    // Carries the closing parenthesis, so every return below has to open one.
    const std::string on = " on " + std::to_string(days) + (days == 1 ? " day)" : " days)");
    if (runs.count() == total)
        return " (in all " + std::to_string(total) + " runs," + on;
    std::string text;
    size_t shown = 0;
    for (size_t i = 0; i < total; i++) {
        if (!runs.has(i))
            continue;
        size_t last = i;
        // Stretches a block of neighbouring runs to its end. Of six runs, the indexes 0, 1, 2 and
        // 4 give "1-3, 5", and the result is " (in 4 of 6 runs: 1-3, 5; on 2 days)" when they
        // started on two days.
        while (last + 1 < total && runs.has(last + 1))
            last++;
        text += (shown++ == 0 ? "" : ", ") + std::to_string(i + 1);
        // Two neighbours are listed, as in "1, 2"; the hyphen is for three or more.
        if (last > i)
            text += (last == i + 1 ? ", " : "-") + std::to_string(last + 1);
        i = last;
    }
    if (runs.count() == 1)
        return " (in run " + text + " of " + std::to_string(total) + "," + on;
    return " (in " + std::to_string(runs.count()) + " of " + std::to_string(total) +
           " runs: " + text + ";" + on;
}

void write_entry_line(const FragmentEntry &e, FILE *out)
{
    // json_entry makes the same choice between address text and escaped data; change both
    // together, or the two outputs show one entry differently.
    std::string data;
    if (e.type == APO_ADDRESS)
        policy_address_text(e.data, &data);
    else
        data = policy_escape(e.data);
    fprintf(out, "    %s %s\n", policy_entry_word(e.type), data.c_str());
}

// Starts with a comma, so the object being written must already hold a member. No texts gives an
// empty array.
void json_texts(const char *key, const std::vector<std::string> &texts, FILE *out)
{
    fprintf(out, ", \"%s\": [", key);
    for (size_t i = 0; i < texts.size(); i++) {
        fputs(i == 0 ? "" : ", ", out);
        write_json_text(texts[i], out);
    }
    fputc(']', out);
}

void json_runs(const RunSet &runs, size_t total, FILE *out)
{
    fputs(", \"runs\": [", out);
    // The set's first run need not be index 0, so i cannot decide about the comma: indexes 1 and 3
    // give [2, 4].
    bool first = true;
    for (size_t i = 0; i < total; i++) {
        if (runs.has(i)) {
            fprintf(out, "%s%zu", first ? "" : ", ", i + 1);
            first = false;
        }
    }
    fputc(']', out);
}

void json_entry(const FragmentEntry &e, size_t total, FILE *out)
{
    fprintf(out, "{\"%s\": ", policy_entry_word(e.type));
    std::string data;
    if (e.type == APO_ADDRESS)
        policy_address_text(e.data, &data);
    else
        data = policy_escape(e.data);
    write_json_text(data, out);
    // A present entry goes out without these three keys, though write_fragment still prints its
    // why and notes.
    if (!e.present) {
        fputs(", \"why\": ", out);
        write_json_text(e.why, out);
        json_texts("notes", e.notes, out);
        json_runs(e.runs, total, out);
    }
    if (e.is_new)
        fputs(", \"new\": true", out);
    fputc('}', out);
}

void json_run(const LearnRun &run, size_t number, FILE *out)
{
    fprintf(out, "    {\"number\": %zu, \"run\": ", number);
    // Escaped for the policy first and for JSON second, so decoding the JSON yields the
    // policy-escaped form.
    write_json_text(policy_escape(run.run), out);
    fputs(", \"host\": ", out);
    write_json_text(policy_escape(run.host), out);
    fprintf(out, ", \"started\": %lld, \"command\": [", static_cast<long long>(run.started));
    for (size_t i = 0; i < run.command.size(); i++) {
        fputs(i == 0 ? "" : ", ", out);
        write_json_text(policy_escape(run.command[i]), out);
    }
    fprintf(out, "], \"ended\": %s", run.ended ? "true" : "false");
    // The key is left out for a run that has not ended, so its exit_status is not mistaken for a
    // result.
    if (run.ended)
        fprintf(out, ", \"exit\": %d", run.exit_status);
    fprintf(out, ", \"unattributed\": %llu", static_cast<unsigned long long>(run.unattributed));
    std::vector<std::string> incomplete;
    for (const std::string &reason : run.incomplete)
        incomplete.push_back(policy_escape(reason));
    json_texts("incomplete", incomplete, out);
    fputc('}', out);
}

}  // namespace

void write_fragment(const Fragment &fragment, FILE *out)
{
    for (const std::string &line : fragment.head)
        fprintf(out, "# %s\n", line.c_str());
    for (const FragmentRecord &r : fragment.records) {
        fputc('\n', out);
        // The run counts describe the whole record, so they follow its first reason alone; a
        // record without reasons shows none.
        for (size_t i = 0; i < r.why.size(); i++)
            fprintf(out, "# %s%s\n", r.why[i].c_str(),
                    i == 0 ? runs_text(r.runs, fragment.runs).c_str() : "");
        fprintf(out, "%s %s\n", r.interpreter ? "interpreter" : "program",
                policy_escape(r.program).c_str());
        for (const std::string &note : r.notes)
            fprintf(out, "    # %s\n", note.c_str());
        for (const FragmentEntry &e : r.entries) {
            if (!e.why.empty())
                fprintf(out, "    # %s%s\n", e.why.c_str(),
                        e.present ? "" : runs_text(e.runs, fragment.runs).c_str());
            for (const std::string &note : e.notes)
                fprintf(out, "    # %s\n", note.c_str());
            if (e.is_new)
                fputs("    # new\n", out);
            write_entry_line(e, out);
        }
    }
}

void write_fragment_json(const Fragment &fragment, FILE *out)
{
    // Indexed by the value of fragment.kind: the words must keep the enumerators' order, and a new
    // kind needs its word here.
    static const char *const kKinds[] = {"learned", "uncovered", "unused"};
    const size_t total = fragment.runs.size();
    fprintf(out, "{\n  \"kind\": \"%s\"", kKinds[static_cast<int>(fragment.kind)]);
    fputs(",\n  \"head\": [", out);
    for (size_t i = 0; i < fragment.head.size(); i++) {
        fputs(i == 0 ? "\n    " : ",\n    ", out);
        write_json_text(fragment.head[i], out);
    }
    // An empty list closes on its opening line, a filled one on a line of its own.
    fputs(fragment.head.empty() ? "],\n  \"runs\": [" : "\n  ],\n  \"runs\": [", out);
    for (size_t i = 0; i < fragment.runs.size(); i++) {
        fputs(i == 0 ? "\n" : ",\n", out);
        json_run(fragment.runs[i], i + 1, out);
    }
    fputs(fragment.runs.empty() ? "],\n  \"records\": [" : "\n  ],\n  \"records\": [", out);
    for (size_t i = 0; i < fragment.records.size(); i++) {
        const FragmentRecord &r = fragment.records[i];
        fprintf(out, "%s\n    {\"%s\": ", i == 0 ? "" : ",",
                r.interpreter ? "interpreter" : "program");
        write_json_text(policy_escape(r.program), out);
        json_texts("why", r.why, out);
        json_texts("notes", r.notes, out);
        json_runs(r.runs, total, out);
        fputs(", \"entries\": [", out);
        for (size_t j = 0; j < r.entries.size(); j++) {
            fputs(j == 0 ? "\n      " : ",\n      ", out);
            json_entry(r.entries[j], total, out);
        }
        fputs(r.entries.empty() ? "]}" : "\n    ]}", out);
    }
    fputs(fragment.records.empty() ? "]\n}\n" : "\n  ]\n}\n", out);
}
