// A test-only front of the observer, for what needs the learner as a
// process of its own (killing it, attaching from outside, timing it):
//
//   learn_observe_driver [-o FILE] [--by-calls] [--quiet] -- COMMAND [ARGS...]
//   learn_observe_driver [-o FILE] [--for-ms N] --pid PID...
//
// Writes one line an event: access, program, path or address:port, the
// new name of a rename, result, process, tab-separated, with a byte below
// 0x20 or a backslash as \xHH; then "end", the exit status, unattributed
// and the incomplete reasons. --quiet counts the events instead. Exits
// with the command's status, 125 when the learner could not observe, 2
// for a bad PID.
#include "observe.h"

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const kWords[] = {"exec",   "read",    "write", "list",   "create", "remove",
                              "rename", "connect", "send",  "accept", "bind"};

struct Output {
    FILE *out = stdout;
    bool quiet = false;
    unsigned long long count = 0;
};

std::string escaped(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

void on_event(void *context, const LearnEvent &e)
{
    auto *o = static_cast<Output *>(context);
    o->count++;
    if (o->quiet)
        return;
    std::string target = e.access == LearnAccess::connect || e.access == LearnAccess::send ||
                                 e.access == LearnAccess::accept || e.access == LearnAccess::bind
                             ? e.address + ":" + std::to_string(e.port)
                             : e.path;
    std::fprintf(o->out, "%s\t%s\t%s\t%s\t%d\t%d\n", kWords[int(e.access)],
                 escaped(e.program).c_str(), escaped(target).c_str(), escaped(e.to).c_str(),
                 e.result, int(e.process));
}

}  // namespace

int main(int argc, char **argv)
{
    Output output;
    LearnObserveOptions options;
    options.name = "learn_observe_driver";
    std::vector<pid_t> pids;
    int i = 1;
    for (; i < argc; i++) {
        if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
            output.out = std::fopen(argv[++i], "we");
            if (!output.out)
                return 125;
        } else if (!std::strcmp(argv[i], "--by-calls")) {
            options.stop_file_calls = true;
        } else if (!std::strcmp(argv[i], "--quiet")) {
            output.quiet = true;
        } else if (!std::strcmp(argv[i], "--for-ms") && i + 1 < argc) {
            options.span_ns = std::atoll(argv[++i]) * 1000000;
        } else if (!std::strcmp(argv[i], "--pid")) {
            while (i + 1 < argc && argv[i + 1][0] != '-')
                pids.push_back(pid_t(std::atoi(argv[++i])));
        } else if (!std::strcmp(argv[i], "--")) {
            i++;
            break;
        } else {
            return 2;
        }
    }
    LearnSink sink{&output, on_event};
    LearnRun run;
    int r = pids.empty() ? learn_run_command(options, argv + i, sink, &run)
                         : learn_attach(options, pids.data(), pids.size(), sink, &run);
    std::fprintf(output.out, "end\t%d\t%llu", run.exit_status,
                 static_cast<unsigned long long>(run.unattributed));
    for (const std::string &why : run.incomplete)
        std::fprintf(output.out, "\t%s", why.c_str());
    if (output.quiet)
        std::fprintf(output.out, "\tevents=%llu", output.count);
    std::fputc('\n', output.out);
    std::fflush(output.out);
    if (r == learn_bad_target)
        return 2;
    return r == learn_observed ? run.exit_status : 125;
}
