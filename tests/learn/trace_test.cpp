// Traces: what the writer puts out reads back as the same events and run,
// every byte of a path included, and a file that is no trace is refused at
// its line, with a reason that shows nothing of what the line holds.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "learn_test_support.h"
#include "policy_text.h"

namespace {

// Collects what a TraceReader reports. The head and end callbacks both append to runs, so a whole
// trace leaves two entries, the first as the run stood at its head and the second as it stood at
// its end, while a trace without an end line leaves one.
struct Collected {
    std::vector<LearnRun> runs;
    std::vector<LearnEvent> events;
};

// Puts the text in an anonymous memory file and reads it from there. Returns the reader's message,
// empty when the text was read through. The text's size is what counts, so NUL bytes in it reach
// the reader too.
std::string read_back(const std::string &text, Collected *c)
{
    int fd = memfd_create("trace", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The write left the offset at the end; without this, the reader would find each text empty.
    lseek(fd, 0, SEEK_SET);
    // The lambdas capture nothing: c travels as the reader's first field and comes back as x, so
    // it must point to a Collected for as long as the read lasts.
    TraceReader reader{
        c, [](void *x, const LearnRun &r) { static_cast<Collected *>(x)->runs.push_back(r); },
        [](void *x, const LearnEvent &e) { static_cast<Collected *>(x)->events.push_back(e); },
        [](void *x, const LearnRun &r) { static_cast<Collected *>(x)->runs.push_back(r); }};
    std::string error;
    // The name serves the messages alone, since the bytes come from fd. Expected errors begin with
    // it.
    read_trace_fd(fd, "day1.trace", reader, &error);
    close(fd);
    return error;
}

TEST(Trace, WrittenEventsReadBackTheSame)
{
    LearnRun run;
    run.run = "2027-01-05T02:30:00Z web1";
    run.started = 1767580200000000000;
    run.host = "web1";
    // The quotes and the newline must be escaped in the head line. A raw newline would split it
    // and spoil the count of lines at the end of the test.
    run.command = {"/usr/bin/env", "A=\"1\"", "x\ny"};
    std::vector<LearnEvent> events(5);
    events[0].access = LearnAccess::exec;
    events[0].program = "/usr/bin/dash";
    events[0].path = "/usr/bin/gawk";
    // The empty last argument must come back as an argument of its own, not be dropped.
    events[0].args = {"gawk", "-f", "/srv/t.awk", ""};
    events[0].script = "/srv/t.awk";
    // A time below zero must keep its sign.
    events[0].time = -5;
    events[0].process = 4711;
    // Every byte a kernel can hand back: controls, invalid UTF-8, the C1
    // controls, a direction override, a character beyond the BMP.
    std::string odd = "/srv/";
    // NUL cannot occur in a path and '/' would start a new component, so 254 of the 256 byte
    // values are added.
    for (int b = 1; b < 256; b++)
        if (b != '/')
            odd += static_cast<char>(b);
    odd += "\xc2\x85\xe2\x80\xae\xf0\x9f\x98\x80";
    events[1].access = LearnAccess::read;
    events[1].program = "/usr/bin/gawk";
    events[1].path = odd;
    events[2].access = LearnAccess::rename;
    events[2].path = "/srv/a";
    events[2].to = "/srv/b";
    events[2].program = "/usr/bin/gawk";
    events[3].access = LearnAccess::connect;
    events[3].address = "2001:db8::1";
    events[3].port = 5432;
    events[3].result = 115;
    events[3].program = "/usr/bin/gawk";
    events[4].access = LearnAccess::list;
    events[4].path = "/";
    events[4].result = 2;
    events[4].program = "/usr/bin/gawk";
    // A copy, so that head and end describe the same run and differ only in what is known once it
    // is over.
    LearnRun ended = run;
    ended.ended = true;
    ended.end = 7;
    ended.exit_status = 137;
    ended.unattributed = 3;
    ended.incomplete = {"2 queue overflows"};

    // The order matters: a trace opens with its head, and nothing may follow its end line. One
    // head, five events and one end give the seven newlines counted below.
    std::string text = learntest::captured(write_trace_head, run);
    for (const LearnEvent &e : events)
        text += learntest::captured(write_trace_event, e);
    text += learntest::captured(write_trace_end, ended);
    Collected c;
    ASSERT_EQ(read_back(text, &c), "");
    // Fatal, because the lines after it index both entries.
    ASSERT_EQ(c.runs.size(), 2u);
    EXPECT_EQ(c.runs[0].run, run.run);
    EXPECT_EQ(c.runs[0].command, run.command);
    EXPECT_EQ(c.runs[0].started, run.started);
    EXPECT_FALSE(c.runs[0].ended);
    EXPECT_TRUE(c.runs[1].ended);
    EXPECT_EQ(c.runs[1].exit_status, 137);
    EXPECT_EQ(c.runs[1].unattributed, 3u);
    EXPECT_EQ(c.runs[1].incomplete, ended.incomplete);
    ASSERT_EQ(c.events.size(), events.size());
    for (size_t i = 0; i < events.size(); i++) {
        SCOPED_TRACE(i);
        // Fields that an event left unset are compared as well, so the reader must not fill in,
        // say, a "to" for an exec.
        const LearnEvent &a = events[i], &b = c.events[i];
        EXPECT_EQ(a.access, b.access);
        EXPECT_EQ(a.program, b.program);
        EXPECT_EQ(a.path, b.path);
        EXPECT_EQ(a.to, b.to);
        EXPECT_EQ(a.address, b.address);
        EXPECT_EQ(a.port, b.port);
        EXPECT_EQ(a.args, b.args);
        EXPECT_EQ(a.script, b.script);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.process, b.process);
    }
    // Each line is one line: no byte of a path breaks it.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
}

// A trace and the whole message it must give. The comparison is exact, so a message that also
// quoted the refused line would fail.
struct BadTrace {
    std::string text;
    std::string error;
};

TEST(Trace, WhatIsNoTraceIsRefusedAtItsLine)
{
    const std::string h = learntest::head();
    const std::string read = learntest::event("read", "/usr/bin/cat", "/etc/hosts");
    const std::vector<BadTrace> cases = {
        {"", "day1.trace: not a qv-learn trace: it is empty"},
        {"root:x:0:0:root:/root:/bin/bash\n", "day1.trace:1: not a JSON object"},
        {read, "day1.trace:1: not a qv-learn trace: its first line names no run"},
        {"{\"trace\":\"other\",\"version\":1}\n", "day1.trace:1: \"trace\" is not \"qv-learn\""},
        {"{\"trace\":\"qv-learn\",\"version\":2,\"run\":\"r\"}\n",
         "day1.trace:1: \"version\" is not 1"},
        {h + read + "{\"time\":1}\n", "day1.trace:3: no \"process\""},
        {h + "{\"time\":1,\"process\":1,\"program\":\"/p\",\"access\":\"chmod\",\"path\":\"/x\","
             "\"result\":0}\n",
         "day1.trace:2: an access that a trace does not have"},
        {h + learntest::event("read", "/usr/bin/cat", "etc/hosts"),
         "day1.trace:2: \"path\" is not an absolute path as the kernel gives it"},
        {h + learntest::event("read", "/usr/bin/cat", "/srv/../etc/shadow"),
         "day1.trace:2: \"path\" is not an absolute path as the kernel gives it"},
        {h + learntest::event("read", "/usr/bin/cat", "/" + std::string(4096, 'a')),
         "day1.trace:2: \"path\" is not an absolute path as the kernel gives it"},
        {h + learntest::event("connect", "/usr/bin/cat", std::string("10.0.0.1\0x:80", 12)),
         "day1.trace:2: \"address\" is not an IPv4 or IPv6 address"},
        {h + learntest::event("connect", "/usr/bin/cat", "example.org:80"),
         "day1.trace:2: \"address\" is not an IPv4 or IPv6 address"},
        {h + learntest::event("connect", "/usr/bin/cat", "10.0.0.1:65536"),
         "day1.trace:2: \"port\" is not a port number"},
        {h + learntest::event("read", "/usr/bin/cat", "/x", 4096),
         "day1.trace:2: \"result\" is not 0 or an error number"},
        {h + "{\"time\":1,\"time\":2}\n", "day1.trace:2: a key given twice"},
        {h + "{\"time\":1.5,\"process\":1}\n",
         "day1.trace:2: a value that is no string, list or integer"},
        {h + "{\"time\":99999999999999999999}\n",
         "day1.trace:2: a value that is no string, list or integer"},
        {h + "{\"time\":1,\"process\":1,\"program\":\"/p\",\"access\":\"read\",\"path\":\"/"
             "\\ud800\","
             "\"result\":0}\n",
         "day1.trace:2: a string that is not valid JSON"},
        {h + "{\"time\":{\"a\":1}}\n", "day1.trace:2: a value that is no string, list or integer"},
        {h + read + h, "day1.trace:3: a second head line"},
        {h + learntest::end_line() + read, "day1.trace:3: a line after the end line"},
        {h + read + "\n", "day1.trace:3: not a JSON object"},
        {h + std::string(TRACE_LINE_LIMIT + 2, ' '),
         "day1.trace:2: a line longer than a trace's lines can be"},
    };
    for (const BadTrace &c : cases) {
        SCOPED_TRACE(c.error);
        // New for each case. What was collected before the refusal is not compared.
        Collected collected;
        EXPECT_EQ(read_back(c.text, &collected), c.error);
    }
}

// A learner stopped mid-line leaves a trace whose last line is cut short:
// what came before it is a run that did not end.
TEST(Trace, ALastLineCutShortEndsTheRunUnended)
{
    const std::string read = learntest::event("read", "/usr/bin/cat", "/etc/hosts");
    Collected c;
    // The 20 bytes are the start of an event without a newline. They are dropped without an error,
    // so one event remains of the two begun; the same damage in a line that ends in a newline is
    // refused.
    EXPECT_EQ(read_back(learntest::head() + read + read.substr(0, 20), &c), "");
    EXPECT_EQ(c.events.size(), 1u);
    ASSERT_EQ(c.runs.size(), 1u);
    EXPECT_FALSE(c.runs[0].ended);
    // A head line without its newline is still the head of a run.
    Collected alone;
    std::string h = learntest::head();
    // Takes off the newline that ends the head.
    h.pop_back();
    EXPECT_EQ(read_back(h, &alone), "");
    EXPECT_EQ(alone.runs.size(), 1u);
}

// Hostile bytes: a trace with bytes changed, cut or repeated at random is
// refused at a line or read; what is read always makes a fragment that
// reads back as a policy without an error.
TEST(Trace, MangledTracesAreRefusedOrMakeAPolicy)
{
    // The seed is a valid trace with many kinds of event, so that a few edits land close to what
    // the reader accepts.
    std::string seed = learntest::head();
    seed += learntest::exec("/usr/bin/dash", "/usr/bin/python3", {"python3", "a.py", "-c"});
    for (const char *access : {"read", "write", "create", "remove", "list"})
        seed +=
            learntest::event(access, "/usr/bin/python3", std::string("/srv/") + access + "/a.py");
    seed += learntest::rename("/usr/bin/python3", "/srv/x/a", "/srv/y/b");
    seed += learntest::event("connect", "/usr/bin/python3", "::ffff:10.1.2.3:80");
    seed += learntest::event("read", "/usr/bin/python3", "/proc/7/fd/3");
    seed += learntest::end_line();
    // A fixed seed, so that a failing round comes up again when the test is rerun.
    std::mt19937 random(40);
    const std::string bytes = "\\\"{}[],:0123456789/.-u\x00\n\xc3\xff ";
    int read = 0;  // of the traces made, those that are read: the summary's share
    for (int round = 0; round < 20000; round++) {
        std::string text = seed;
        // One to four edits: enough to damage a trace, few enough that a share of them can still
        // be read.
        for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; edits--) {
            // The text never becomes empty, which would make this a division by zero: four edits
            // erase at most 28 bytes, far fewer than the seed has.
            const size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text[at] = bytes[random() % bytes.size()]; break;
            // Erases up to 7 bytes, fewer where the text ends sooner.
            case 1: text.erase(at, random() % 8); break;
            // Repeats up to 39 bytes from elsewhere in the text. substr makes a copy, so the
            // insertion does not disturb its own source.
            default: text.insert(at, text.substr(random() % text.size(), random() % 40)); break;
            }
        }
        LearnFacts facts;
        // A refusal is a valid outcome, and the round ends there. Only traces that were read go on
        // to the policy check.
        if (!learntest::take_trace(text, &facts).empty())
            continue;
        read++;
        // Writes the facts out as policy text and parses that again, so a damaged path or argument
        // that broke the fragment's syntax would show as a parse error.
        const std::string fragment = learntest::captured(
            write_fragment, learn_fragment(facts, nullptr, FragmentKind::Learned));
        Policy policy;
        std::vector<PolicyError> errors;
        parse_policy_text(fragment, "fragment", &policy, &errors);
        // errors[0] is looked at only when the assertion fails, and then there is at least one.
        ASSERT_TRUE(errors.empty()) << errors[0].reason << "\n" << fragment;
    }
    // Keeps the test from passing on refusals alone: more than 500 of the 20000 rounds must have
    // reached the parser.
    EXPECT_GT(read, 500);
}

}  // namespace
