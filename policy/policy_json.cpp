/*
 * Writes the policy as JSON straight to the stream, in pieces that make one valid object only when
 * called in order: the head, which leaves the records list open, then each record, then the end,
 * which closes it.
 */
#include "policy_json.h"

#include <cstdio>
#include <string_view>

#include "apo_record.h"
#include "qv_paths.h"
#include "qv_settings.h"
#include "text_bytes.h"

// A JSON string of bytes in the policy's own escaped form, so that every
// path is valid JSON and means what the policy text means.
static void json_string(std::string_view bytes, FILE *out)
{
    write_json_text(policy_escape(bytes), out);
}

// A negative setting is one the policy does not name, and its line is left out. Each setting can
// end in a comma because the shims list follows in any case.
void write_policy_json_head(const Policy &p, FILE *out)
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
    // An empty list closes on its own line, as in "shims": [], and a filled one on a new line.
    fputs(p.shims.empty() ? "],\n  \"backup_roots\": [" : "\n  ],\n  \"backup_roots\": [", out);
    for (size_t i = 0; i < p.backup_roots.size(); i++) {
        fputs(i == 0 ? "\n    " : ",\n    ", out);
        json_string(p.backup_roots[i].path, out);
    }
    fputs(p.backup_roots.empty() ? "],\n  \"records\": [" : "\n  ],\n  \"records\": [", out);
}

void write_policy_json_record(const PolicyRecord &r, bool first, FILE *out)
{
    fprintf(out, "%s\n    {\"%s\": ", first ? "" : ",", r.interpreter ? "interpreter" : "program");
    json_string(r.program, out);
    fputs(", \"entries\": [", out);
    for (size_t j = 0; j < r.entries.size(); j++) {
        const PolicyEntry &e = r.entries[j];
        fprintf(out, "%s{\"%s\": ", j == 0 ? "" : ", ", policy_entry_word(e.type));
        char address[POLICY_ADDRESS_TEXT_SIZE];
        if (e.type == APO_ADDRESS && policy_address_chars(e.data(), address) > 0)
            fprintf(out, "\"%s\"", address);
        else
            json_string(e.data(), out);
        fputc('}', out);
    }
    fputs("]}", out);
}

void write_policy_json_end(size_t records, FILE *out)
{
    // RECORDS only chooses the layout of the closing bracket, by the same rule as the lists in the
    // head.
    fputs(records == 0 ? "]\n}\n" : "\n  ]\n}\n", out);
}
