// qv-policy: the whole configuration as text. export writes what the
// databases and settings files hold as a policy (quorvane-policy(5)); check
// reads a policy and tells every error in it, at its FILE:LINE, without
// touching anything.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "SPF_helper_functions.h"
#include "front_end.h"
#include "manager_support.h"
#include "policy_check.h"
#include "policy_databases.h"
#include "policy_text.h"
#include "qv_paths.h"
#include "qv_settings.h"

const char *const version_number = "1.0";

// Exit statuses.
enum : int { EXIT_DONE = 0, EXIT_REFUSED = 1, EXIT_BAD_ARGUMENTS = 255 };

static const char *program_name = "qv-policy";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("--Generally\n");
    printf("   %s <command> [options]\n", name);
    printf("    commands: export, check\n");
    printf("--Specifically, by command\n");
    printf("   %s export [--json] [-o <file>]\n", name);
    printf("   %s check <policy file or directory>\n", name);
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane Policy -- server edition; ver. %s\n", version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

// ---------------------------------------------------------------------------
// Helpers

// Running out of memory ends the run with the suite's words, before any
// file is changed: everything is read and built before the first write.
static void out_of_memory()
{
    fputs("Insufficient memory to complete this operation\n", stderr);
    _exit(EXIT_REFUSED);
}

static void print_errors(const std::vector<PolicyError> &errors, const char *kind)
{
    for (const PolicyError &e : errors)
        fprintf(stderr, "%s%s%s\n", policy_place_text(e.place).c_str(), kind, e.reason.c_str());
}

// Standard output is the product: a write that did not reach it in full is
// a failure, never a silent half file.
static int finish_output(int status)
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: standard output: %s\n", program_name, strerror(errno));
        return EXIT_REFUSED;
    }
    return status;
}

// The configuration as a policy: the three databases and the two settings.
static bool present_policy(Policy *policy, std::vector<PolicyLoss> *losses)
{
    const char *paths[] = {sandboxes_file_name, shim_config_file_name, backup_config_file_name};
    SPFChain chains[3];
    for (int i = 0; i < 3; i++) {
        int status;
        chains[i] = load_database(paths[i], 0, &status);
        if (status != SPF_OK) {
            fprintf(stderr, "%s: %s: %s (%d); qv-spf-dump %s shows why\n", program_name, paths[i],
                    SPF_status_text(status), status, paths[i]);
            return false;
        }
    }
    policy_from_databases(chains[0].first, chains[1].first, chains[2].first, policy, losses);
    uint8_t byte;
    int error;
    if (read_setting(monitor_state_data_file_name, &byte, &error) == SETTING_READ)
        policy->monitor_state = static_cast<int>(monitor_state_for(byte));
    if (read_setting(cache_size_file_name, &byte, &error) == SETTING_READ)
        policy->cache_size = byte;
    return true;
}

// A JSON string of bytes in the policy's own escaped form, so that every
// path is valid JSON and means what the policy text means.
static void json_string(const std::string &bytes, FILE *out)
{
    fputc('"', out);
    for (char c : policy_escape(bytes)) {
        if (c == '"' || c == '\\')
            fputc('\\', out);
        if (static_cast<unsigned char>(c) >= 0x80)
            fprintf(out, "\\u%04x", static_cast<unsigned char>(c));
        else
            fputc(c, out);
    }
    fputc('"', out);
}

static void write_policy_json(const Policy &p, FILE *out)
{
    fputs("{\n", out);
    if (p.monitor_state >= 0)
        fprintf(out, "  \"monitor_state\": \"%s\",\n",
                p.monitor_state == MONITOR_STATE_ON ? "on" : "off");
    if (p.cache_size >= 0)
        fprintf(out, "  \"cache_size\": %d,\n", p.cache_size);
    fputs("  \"shims\": [", out);
    for (size_t i = 0; i < p.shims.size(); i++) {
        fprintf(out, "%s\n    {\"type\": \"%s\", \"interpreter\": ", i == 0 ? "" : ",",
                interpreter_type_of(p.shims[i].type)->name);
        json_string(p.shims[i].interpreter, out);
        fputs("}", out);
    }
    fputs(p.shims.empty() ? "],\n  \"backup_roots\": [" : "\n  ],\n  \"backup_roots\": [", out);
    for (size_t i = 0; i < p.backup_roots.size(); i++) {
        fputs(i == 0 ? "\n    " : ",\n    ", out);
        json_string(p.backup_roots[i].path, out);
    }
    fputs(p.backup_roots.empty() ? "],\n  \"records\": [" : "\n  ],\n  \"records\": [", out);
    for (size_t i = 0; i < p.records.size(); i++) {
        const PolicyRecord &r = p.records[i];
        fprintf(out, "%s\n    {\"%s\": ", i == 0 ? "" : ",",
                r.interpreter ? "interpreter" : "program");
        json_string(r.program, out);
        fputs(", \"entries\": [", out);
        for (size_t j = 0; j < r.entries.size(); j++) {
            const PolicyEntry &e = r.entries[j];
            fprintf(out, "%s{\"%s\": ", j == 0 ? "" : ", ", policy_entry_word(e.type));
            std::string address;
            if (policy_address_text(e.data, &address) && e.type == QV_NET_IP_ADDRESS)
                fprintf(out, "\"%s\"", address.c_str());
            else
                json_string(e.data, out);
            fputc('}', out);
        }
        fputs("]}", out);
    }
    fputs(p.records.empty() ? "]\n}\n" : "\n  ]\n}\n", out);
}

// ---------------------------------------------------------------------------
// Commands

static int export_command(int argc, char **argv)
{
    bool json = false;
    const char *output = nullptr;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0)
            json = true;
        else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            output = argv[++i];
        else {
            fprintf(stderr, "%s: export: unknown argument %s\n", program_name, argv[i]);
            return EXIT_BAD_ARGUMENTS;
        }
    }
    Policy policy;
    std::vector<PolicyLoss> losses;
    if (!present_policy(&policy, &losses))
        return EXIT_REFUSED;
    FILE *out = stdout;
    if (output != nullptr && freopen(output, "w", stdout) == nullptr) {
        fprintf(stderr, "%s: %s: %s\n", program_name, output, strerror(errno));
        return EXIT_REFUSED;
    }
    if (json)
        write_policy_json(policy, out);
    else
        write_policy(policy, out);
    for (const PolicyLoss &loss : losses)
        fprintf(stderr, "%s: %s\n", program_name, loss.what.c_str());
    return finish_output(losses.empty() ? EXIT_DONE : EXIT_REFUSED);
}

static int check_command(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "%s: check takes one policy file or directory\n", program_name);
        return EXIT_BAD_ARGUMENTS;
    }
    Policy policy;
    std::vector<PolicyError> errors, warnings;
    read_policy(argv[2], &policy, &errors);
    if (errors.empty())
        check_policy(&policy, &errors, &warnings);
    print_errors(warnings, ": warning: ");
    print_errors(errors, ": ");
    return errors.empty() ? EXIT_DONE : EXIT_REFUSED;
}

// ---------------------------------------------------------------------------
// Front end

struct PolicyCommand {
    const char *word;
    int (*run)(int argc, char **argv);
};

int main(int argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    const char *name = argc > 0 ? argv[0] : program_name;
    if (argc < 2) {
        usage(name);
        return EXIT_BAD_ARGUMENTS;
    }
    if (long_options_present(argv, {usage, version}))
        return EXIT_DONE;
    static const PolicyCommand commands[] = {
        {"export", export_command},
        {"check", check_command},
    };
    for (const PolicyCommand &command : commands) {
        if (strcmp(argv[1], command.word) == 0)
            return command.run(argc, argv);
    }
    fprintf(stderr, "%s: unknown command %s\n", program_name, argv[1]);
    usage(name);
    return EXIT_BAD_ARGUMENTS;
}
