// The policy as one JSON object, as export --json writes it: its head (the
// settings, the shims and the backup roots), then each APO record as it
// comes, then the end. Every path is a JSON string of the policy's own
// escaped form, so that it means what the policy text means.
#pragma once

#include <cstddef>
#include <cstdio>

#include "policy_text.h"

void write_policy_json_head(const Policy &policy, FILE *out);
// FIRST: the record is the first of the list.
void write_policy_json_record(const PolicyRecord &record, bool first, FILE *out);
// RECORDS: how many records were written.
void write_policy_json_end(size_t records, FILE *out);
