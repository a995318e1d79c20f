// Small traces for the learner's tests: an event line in a few words, a
// trace's text read back through the reader, and what a writer puts out.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "captured.h"
#include "summary.h"
#include "trace.h"

namespace learntest {

using qvtest::captured;

// Returns the text with its quotes, as write_json_bytes puts them out, so callers add none of
// their own.
inline std::string json(const std::string &text)
{
    return captured<std::string>(
        [](const std::string &bytes, FILE *out) { write_json_bytes(bytes, out); }, text);
}

// The run's name may hold any bytes, since it goes through json(); host and command are the same
// in every trace made here.
inline std::string head(const std::string &run = "r1", long long started = 1)
{
    return "{\"trace\":\"qv-learn\",\"version\":1,\"run\":" + json(run) +
           ",\"started\":" + std::to_string(started) +
           ",\"host\":\"web1\",\"command\":[\"/srv/app/start\"]}\n";
}

// A run that ended with nothing unattributed and no incomplete reasons; only the exit status
// varies.
inline std::string end_line(int exit = 0)
{
    return "{\"end\":9,\"exit\":" + std::to_string(exit) +
           ",\"unattributed\":0,\"incomplete\":[]}\n";
}

// A file access (or, for the network words, TARGET is "ADDRESS:PORT").
inline std::string event(const std::string &access, const std::string &program,
                         const std::string &target, int result = 0, int process = 100)
{
    std::string line = "{\"time\":1,\"process\":" + std::to_string(process) +
                       ",\"program\":" + json(program) + ",\"access\":\"" + access + "\"";
    if (access == "connect" || access == "send" || access == "accept" || access == "bind") {
        // Split at the last colon, since an IPv6 address has colons itself: "::1:80" gives "::1"
        // and 80. The port is pasted in unquoted, so TARGET must end in a colon and digits.
        const size_t colon = target.rfind(':');
        line += ",\"address\":" + json(target.substr(0, colon)) +
                ",\"port\":" + target.substr(colon + 1);
    } else {
        line += ",\"path\":" + json(target);
    }
    return line + ",\"result\":" + std::to_string(result) + "}\n";
}

// BY is the program that executes, PROGRAM the one it starts. ARGS is written as given: PROGRAM is
// not put in front of it, and an empty list becomes [].
inline std::string exec(const std::string &by, const std::string &program,
                        const std::vector<std::string> &args, int process = 100,
                        const std::string &script = "")
{
    std::string line = "{\"time\":1,\"process\":" + std::to_string(process) +
                       ",\"program\":" + json(by) +
                       ",\"access\":\"exec\",\"path\":" + json(program) + ",\"args\":[";
    for (size_t i = 0; i < args.size(); i++)
        line += (i > 0 ? "," : "") + json(args[i]);
    line += "]";
    // An empty script leaves the key out altogether instead of writing an empty string.
    if (!script.empty())
        line += ",\"script\":" + json(script);
    return line + ",\"result\":0}\n";
}

// The process is 100, the default of event() and exec() too, so lines mixed from the three belong
// to one process.
inline std::string rename(const std::string &program, const std::string &from,
                          const std::string &to)
{
    return "{\"time\":1,\"process\":100,\"program\":" + json(program) +
           ",\"access\":\"rename\",\"path\":" + json(from) + ",\"to\":" + json(to) +
           ",\"result\":0}\n";
}

// Reads TEXT as the trace NAME into FACTS; "" or the reader's error.
inline std::string take_trace(const std::string &text, LearnFacts *facts,
                              const std::string &name = "t.trace")
{
    int fd = memfd_create("trace", MFD_CLOEXEC);
    // A short write counts as a failure. The write leaves the offset at the end of the text, where
    // a read would find nothing, hence the seek back.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        return "memfd";
    // FACTS travels as the untyped context and each callback casts it back. It is not cleared
    // here, so several traces can be taken into the same facts.
    TraceReader reader{
        facts, [](void *c, const LearnRun &r) { learn_begin_run(static_cast<LearnFacts *>(c), r); },
        [](void *c, const LearnEvent &e) { learn_take(static_cast<LearnFacts *>(c), e); },
        [](void *c, const LearnRun &r) { learn_end_run(static_cast<LearnFacts *>(c), r); }};
    std::string error;
    read_trace_fd(fd, name, reader, &error);
    close(fd);
    return error;
}

// The records of a fragment as text, without the comments at its top.
inline std::string records_text(const Fragment &fragment)
{
    const std::string text = captured(write_fragment, fragment);
    // The first blank line ends the comments: "# x\n\nrec\n" gives "rec\n", and later blank lines
    // stay. Without one the result is "".
    const size_t first = text.find("\n\n");
    return first == std::string::npos ? "" : text.substr(first + 2);
}

}  // namespace learntest
