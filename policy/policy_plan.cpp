/*
 * Compares a present configuration with a wanted policy and produces the steps from one to the
 * other, the merged configuration, or both. merge_policy and plan_policy run the same four passes,
 * over records, shims, backup roots and settings; in the passes over lists, a null plan or result
 * leaves that output out. Those passes keep the present items that are still wanted, in their
 * present order, and then append the new ones. write_plan and write_plan_json both spell values
 * through put_value, so the two forms agree.
 */
#include "policy_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "SPF.h"
#include "apo_record.h"
#include "name_index.h"
#include "qv_paths.h"
#include "qv_settings.h"

namespace {

// The last fields start out empty: an empty was means that there is no former value, and the
// writers then print none. The value is taken as a view, so the bytes behind it have to outlive
// the step.
PlanStep step(PlanAction action, const char *word, std::string_view value,
              PlanValue kind = PlanValue::Path)
{
    PlanStep s{action, word, value, kind, 0, {}, PlanValue::Text, {}};
    return s;
}

PlanStep entry_step(const PlanEntry &e)
{
    // The word comes from the entry's type, with "?" for a type that has none, so a plan can still
    // be printed. The kind decides whether put_value writes an address or an escaped path.
    const char *word = policy_entry_word(e.entry.type);
    return step(e.action, word != nullptr ? word : "?", e.entry.data(),
                e.entry.type == APO_ADDRESS ? PlanValue::Address : PlanValue::Path);
}

PlanStep shim_step(PlanAction action, const PolicyShim &s)
{
    // The value is the path alone; put_value writes the name of the type before it, which it looks
    // up from shim_type.
    PlanStep out = step(action, "shim", s.interpreter, PlanValue::Shim);
    out.shim_type = s.type;
    return out;
}

PlanStep setting_step(PlanAction action, const char *word, std::string_view value,
                      std::string_view was)
{
    PlanStep out = step(action, word, value, PlanValue::Text);
    out.was = was;
    return out;
}

const char *kind(const PolicyRecord &r)
{
    return r.interpreter ? "interpreter" : "program";
}

// Only type and bytes are compared, so the same entry at another place in a policy text is no
// change.
bool same_entry(const PolicyEntry &a, const PolicyEntry &b)
{
    return a.type == b.type && same_bytes(a.data(), b.data());
}

// The entries of a record that persists: the present ones still wanted, in
// their order, then the new ones, into *result (a record of the policy whose
// bytes BYTES are) when there is one; the steps that lead there, into
// *steps when there is one.
void plan_entries(const PolicyRecord &present, const PolicyRecord &wanted, PolicyRecord *result,
                  PolicyBytes *bytes, std::vector<PlanEntry> *steps)
{
    // A record in sync holds the same entries in the same order.
    if (std::equal(present.entries.begin(), present.entries.end(), wanted.entries.begin(),
                   wanted.entries.end(), same_entry)) {
        // Copying the list is enough here: nothing is added or removed, so no steps arise and the
        // sets below need not be built.
        if (result != nullptr)
            result->entries = present.entries;
        return;
    }
    // The type is part of the key because the same path under two entry types is two different
    // entries. The keys are views, so building the sets copies no paths.
    auto key = [](const PolicyEntry &e) { return std::make_pair(e.type, e.data()); };
    std::set<std::pair<uint16_t, std::string_view>> wanted_keys, present_keys;
    for (const PolicyEntry &e : wanted.entries)
        wanted_keys.insert(key(e));
    // Present entries decide the order of the result. With a, b present and b, a wanted, both are
    // kept as a, b and no step arises: a different order alone is not a change.
    for (const PolicyEntry &e : present.entries) {
        present_keys.insert(key(e));
        if (wanted_keys.count(key(e)) != 0) {
            if (result != nullptr)
                *bytes->add_entry(&result->entries) = e;
        } else if (steps != nullptr) {
            steps->push_back({PlanAction::Remove, e});
        }
    }
    // The insertion fails for what is present and for what was just added, so a repeated new entry
    // is taken once. With a, b, c present and c, d, a, d wanted, the steps are remove b and add d,
    // and the result is a, c, d.
    for (const PolicyEntry &e : wanted.entries) {
        if (present_keys.insert(key(e)).second) {
            if (result != nullptr)
                *bytes->add_entry(&result->entries) = e;
            if (steps != nullptr)
                steps->push_back({PlanAction::Add, e});
        }
    }
}

// Whether a record names one entry twice, which a plan takes once.
bool repeats_an_entry(const PolicyRecord &r)
{
    // Up to 16 entries are compared pair by pair, at most 120 comparisons and no allocation; a
    // longer list goes through a set, as the pairs grow with the square of its length.
    const PolicyEntries &e = r.entries;
    if (e.size() > 16) {
        std::set<std::pair<uint16_t, std::string_view>> seen;
        for (const PolicyEntry &entry : e) {
            if (!seen.emplace(entry.type, entry.data()).second)
                return true;
        }
        return false;
    }
    for (size_t i = 0; i < e.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            if (same_entry(e[i], e[j]))
                return true;
        }
    }
    return false;
}

// At least one of result and plan must be given: without a plan, the loop over new records writes
// to result unasked.
void plan_records(const Policy &present, const Policy &wanted, Policy *result, PolicyPlan *plan)
{
    // Each program to its first wanted record; a record counts as kept once
    // a present record or a wanted one has taken its program.
    // A record that repeats a program is told by its insertion, not looked
    // up again. Records in the same order, none repeated (as the check
    // found), match by position alone, and need no index.
    static const std::vector<PolicyRecord> none;
    const bool aligned = same_programs(present.records, wanted.records);
    const bool by_position = aligned && wanted.programs_distinct;
    // When position alone decides, the index is made over an empty list and never asked, because
    // repeated then stays false throughout.
    NameIndex by_program(by_position ? none : wanted.records);
    std::vector<bool> repeated(wanted.records.size());
    if (!by_position) {
        // The callback gets kNone for the first record of a program and an earlier record's
        // position for a later one, which is thereby marked as repeated and yields to the first.
        by_program.insert_all(
            [&](size_t at, size_t first) { repeated[at] = first != NameIndex::kNone; });
    }
    std::vector<bool> kept(wanted.records.size());
    if (result != nullptr)
        result->records.reserve(wanted.records.size());
    for (const PolicyRecord &r : present.records) {
        const size_t at = &r - present.records.data();
        // Aligned lists have the same program at the same position. With A, B, A on both sides,
        // the third is marked as repeated and goes to the index, which leads it to the first A,
        // the one record that speaks for that program.
        const size_t found = aligned && !repeated[at] ? at : by_program.find(r.program);
        // A present program that the policy does not name is removed: it gets a step and is left
        // out of the result.
        if (found == NameIndex::kNone) {
            if (plan != nullptr) {
                plan->steps.push_back(step(PlanAction::Remove, kind(r), r.program));
                plan->records_removed++;
            }
            continue;
        }
        kept[found] = true;
        const PolicyRecord &w = wanted.records[found];
        // The interpreter flag and the place come from the wanted record, the program from the
        // present one. Without a result the program stays empty, since merged is then not used.
        PolicyRecord merged{
            w.interpreter, result != nullptr ? r.program : std::string_view(), {}, w.place};
        std::vector<PlanEntry> entries;
        plan_entries(r, w, result != nullptr ? &merged : nullptr,
                     result != nullptr ? result->bytes.get() : nullptr,
                     plan != nullptr ? &entries : nullptr);
        // A record in sync adds no step, which matters beyond the output: plan_policy tells from
        // the number of steps whether this database changes at all. A change of kind alone is
        // enough for a step, such as "change interpreter" with "(was program)" behind the path.
        if (plan != nullptr && (!entries.empty() || r.interpreter != w.interpreter)) {
            PlanStep change = step(PlanAction::Change, kind(w), r.program);
            if (r.interpreter != w.interpreter)
                change.was = kind(r);
            change.entries = std::move(entries);
            plan->steps.push_back(std::move(change));
        }
        if (result != nullptr)
            result->records.push_back(std::move(merged));
    }
    // What is left are wanted programs that no present record took. Repeated ones are passed over,
    // so the first record of a program is the one added.
    for (size_t first = 0; first < wanted.records.size(); first++) {
        if (repeated[first] || kept[first])
            continue;
        kept[first] = true;
        const PolicyRecord &w = wanted.records[first];
        // The record can be copied whole only when no steps are wanted and no entry is repeated;
        // otherwise plan_entries has to go through its entries.
        if (plan == nullptr && !repeats_an_entry(w)) {
            // What is new comes as the policy writes it.
            result->records.push_back(w);
            continue;
        }
        PlanStep add = step(PlanAction::Add, kind(w), w.program);
        add.entries.reserve(w.entries.size());
        PolicyRecord merged{w.interpreter, w.program, {}, w.place};
        // Against an empty present record each distinct entry counts as new, so the same function
        // lists the additions and drops the repeats.
        plan_entries(PolicyRecord{}, w, result != nullptr ? &merged : nullptr,
                     result != nullptr ? result->bytes.get() : nullptr,
                     plan != nullptr ? &add.entries : nullptr);
        if (plan != nullptr)
            plan->steps.push_back(std::move(add));
        if (result != nullptr)
            result->records.push_back(std::move(merged));
    }
}

void plan_shims(const Policy &present, const Policy &wanted, Policy *result, PolicyPlan *plan)
{
    std::map<uint16_t, const PolicyShim *> by_type;
    // emplace does not replace, so the first wanted shim of a type is the one that counts.
    for (const PolicyShim &s : wanted.shims)
        by_type.emplace(s.type, &s);
    std::set<uint16_t> kept;
    for (const PolicyShim &s : present.shims) {
        auto found = by_type.find(s.type);
        if (found == by_type.end()) {
            if (plan != nullptr)
                plan->steps.push_back(shim_step(PlanAction::Remove, s));
            continue;
        }
        kept.insert(s.type);
        if (plan != nullptr && found->second->interpreter != s.interpreter) {
            // The step's value is the new interpreter with its type; the former one is marked as a
            // plain path, so that the type's name is not written a second time inside "(was ...)".
            PlanStep change = shim_step(PlanAction::Change, *found->second);
            change.was = s.interpreter;
            change.was_kind = PlanValue::Path;
            plan->steps.push_back(std::move(change));
        }
        // The wanted shim takes the place of the present one in the list, so a changed interpreter
        // does not alter the order.
        if (result != nullptr)
            result->shims.push_back(*found->second);
    }
    for (const PolicyShim &s : wanted.shims) {
        // The insertion fails for a type already taken over from the present shims and for a
        // second wanted shim of the same type.
        if (kept.insert(s.type).second) {
            if (plan != nullptr)
                plan->steps.push_back(shim_step(PlanAction::Add, s));
            if (result != nullptr)
                result->shims.push_back(s);
        }
    }
}

// A root is compared by its path alone, so there is no Change step: another path is one root
// removed and one added.
void plan_backup_roots(const Policy &present, const Policy &wanted, Policy *result,
                       PolicyPlan *plan)
{
    std::set<std::string> wanted_paths, kept;
    for (const PolicyBackupRoot &r : wanted.backup_roots)
        wanted_paths.insert(r.path);
    for (const PolicyBackupRoot &r : present.backup_roots) {
        if (wanted_paths.count(r.path) == 0) {
            if (plan != nullptr)
                plan->steps.push_back(step(PlanAction::Remove, "backup-root", r.path));
            continue;
        }
        kept.insert(r.path);
        if (result != nullptr)
            result->backup_roots.push_back(r);
    }
    for (const PolicyBackupRoot &r : wanted.backup_roots) {
        if (kept.insert(r.path).second) {
            if (plan != nullptr)
                plan->steps.push_back(step(PlanAction::Add, "backup-root", r.path));
            if (result != nullptr)
                result->backup_roots.push_back(r);
        }
    }
}

const char *monitor_words(int byte)
{
    // Any byte but MONITOR_STATE_ON reads as off.
    return byte == MONITOR_STATE_ON ? "on" : "off";
}

// The settings, compared by what the activation makes of them, into
// *result; the steps into *plan when there is one.
void plan_settings(const Policy &present, const Policy &wanted, Policy *result, PolicyPlan *plan)
{
    // The result starts from the present settings. A wanted value below 0 means that the policy
    // does not set it, and then the present one stays.
    result->monitor_state = present.monitor_state;
    result->cache_size = present.cache_size;
    // Two different bytes that monitor_state_for maps to the same state are no change, and the
    // result keeps the present byte. A present value below 0 is not passed on, as the cast would
    // turn it into some byte; 0xffffffff stands in for it.
    if (wanted.monitor_state >= 0 &&
        monitor_state_for(static_cast<uint8_t>(wanted.monitor_state)) !=
            (present.monitor_state < 0
                 ? 0xffffffffu
                 : monitor_state_for(static_cast<uint8_t>(present.monitor_state)))) {
        if (plan != nullptr) {
            plan->steps.push_back(setting_step(
                present.monitor_state < 0 ? PlanAction::Add : PlanAction::Change, "monitor-state",
                monitor_words(wanted.monitor_state),
                present.monitor_state < 0 ? "" : monitor_words(present.monitor_state)));
            plan->monitor_state_changes = true;
        }
        result->monitor_state = wanted.monitor_state;
    }
    if (wanted.cache_size >= 0 && wanted.cache_size != present.cache_size) {
        if (plan != nullptr) {
            // The numbers become text here, so plan->words has to keep the strings for the step.
            // The first reference is used after the second emplace_back, so words must be a
            // container that does not move its elements as it grows.
            const std::string &now = plan->words.emplace_back(std::to_string(wanted.cache_size));
            const std::string &was = plan->words.emplace_back(
                present.cache_size < 0 ? "" : std::to_string(present.cache_size));
            // From 100 to 200 gives "change cache-size 200 (was 100)"; with no present size, was
            // is empty and the step reads "add cache-size 200".
            plan->steps.push_back(
                setting_step(present.cache_size < 0 ? PlanAction::Add : PlanAction::Change,
                             "cache-size", now, was));
            plan->cache_size_changes = true;
        }
        result->cache_size = wanted.cache_size;
    }
}

}  // namespace

// A configuration made of both: its entries are views into what they keep.
static void hold_bytes_of(const Policy &present, const Policy &wanted, Policy *result)
{
    // Both are held because kept entries come from the present policy and new ones from the wanted
    // one; with one alone, some views could outlive their bytes.
    result->bytes->held.push_back(present.bytes);
    result->bytes->held.push_back(wanted.bytes);
}

// The result must be an object other than present and wanted: it is emptied before they are read.
void merge_policy(const Policy &present, const Policy &wanted, Policy *result)
{
    *result = Policy{};
    hold_bytes_of(present, wanted, result);
    plan_records(present, wanted, result, nullptr);
    plan_shims(present, wanted, result, nullptr);
    plan_backup_roots(present, wanted, result, nullptr);
    plan_settings(present, wanted, result, nullptr);
}

PolicyPlan plan_policy(const Policy &present, const Policy &wanted, Policy *result)
{
    PolicyPlan plan;
    Policy settings;
    if (result != nullptr) {
        *result = Policy{};
        hold_bytes_of(present, wanted, result);
    } else {
        // plan_settings writes to its result unconditionally, so it gets this local one when the
        // caller wants the plan alone.
        result = &settings;  // the settings are small: always worked out
    }
    // Null when the caller gave no result, so that the passes over the lists build steps and no
    // merged records.
    Policy *lists = result != &settings ? result : nullptr;
    // The steps are counted before and after each pass, and growth means that this database has to
    // be written. The count must be taken anew between passes, or one database's steps would mark
    // the next as changed too. plan_settings sets its own flags.
    size_t before = plan.steps.size();
    plan_records(present, wanted, lists, &plan);
    plan.apo_changes = plan.steps.size() != before;
    before = plan.steps.size();
    plan_shims(present, wanted, lists, &plan);
    plan.shims_change = plan.steps.size() != before;
    before = plan.steps.size();
    plan_backup_roots(present, wanted, lists, &plan);
    plan.backups_change = plan.steps.size() != before;
    plan_settings(present, wanted, result, &plan);
    return plan;
}

namespace {

const char *action_word(PlanAction a)
{
    switch (a) {
    case PlanAction::Add: return "add";
    case PlanAction::Remove: return "remove";
    case PlanAction::Change: return "change";
    }
    return "?";
}

// A value as the policy text writes it, a piece at a time to PUT: straight
// into the stream for the plan in words (a plan of 100,000 new records is
// 500,000 lines), into a string for JSON.
void put_value(std::string_view bytes, PlanValue kind, uint16_t shim_type,
               void (*put)(void *sink, const char *data, size_t size), void *sink)
{
    char address[POLICY_ADDRESS_TEXT_SIZE];
    switch (kind) {
    // Plain words and numbers go out unescaped.
    case PlanValue::Text: put(sink, bytes.data(), bytes.size()); return;
    case PlanValue::Address:
        // Bytes that give no address text, told by a size of 0, fall through to the escaping
        // below, so the value still appears.
        if (size_t size = policy_address_chars(bytes, address); size > 0) {
            put(sink, address, size);
            return;
        }
        break;
    // Writes the type's name and a space, then leaves the switch so that the path is escaped like
    // any other.
    case PlanValue::Shim: {
        const InterpreterTypeName *type = interpreter_type_of(shim_type);
        const std::string_view name = type != nullptr ? type->name : "?";
        put(sink, name.data(), name.size());
        put(sink, " ", 1);
        break;
    }
    case PlanValue::Path: break;
    }
    escape_text_pieces(bytes, put, sink);
}

std::string value_of(const PlanStep &s)
{
    std::string text;
    put_value(s.value, s.kind, s.shim_type, put_into_string, &text);
    return text;
}

// Uses was_kind, which can differ from the kind of the value: a changed shim has a typed value and
// a plain path before it.
std::string was_of(const PlanStep &s)
{
    std::string text;
    put_value(s.was, s.was_kind, s.shim_type, put_into_string, &text);
    return text;
}

// Writes one line and leaves the step's entries to write_plan. The unlocked calls take no lock on
// the stream, so no other thread may use it meanwhile.
void write_step(const PlanStep &s, const char *indent, FILE *out)
{
    fputs_unlocked(indent, out);
    fputs_unlocked(action_word(s.action), out);
    fputc_unlocked(' ', out);
    fputs_unlocked(s.word, out);
    fputc_unlocked(' ', out);
    put_value(s.value, s.kind, s.shim_type, put_into_stream, out);
    if (!s.was.empty()) {
        fputs_unlocked(" (was ", out);
        put_value(s.was, s.was_kind, s.shim_type, put_into_stream, out);
        fputc_unlocked(')', out);
    }
    fputc_unlocked('\n', out);
}

void write_step_json(const PlanStep &s, FILE *out)
{
    fprintf(out, "{\"action\": \"%s\", \"item\": ", action_word(s.action));
    write_json_text(s.word, out);
    fputs(", \"value\": ", out);
    write_json_text(value_of(s), out);
    if (!s.was.empty()) {
        fputs(", \"was\": ", out);
        write_json_text(was_of(s), out);
    }
    // The recursion ends after one level, because entry_step makes steps without entries of their
    // own.
    if (!s.entries.empty()) {
        fputs(", \"entries\": [", out);
        for (size_t i = 0; i < s.entries.size(); i++) {
            fputs(i == 0 ? "" : ", ", out);
            write_step_json(entry_step(s.entries[i]), out);
        }
        fputc(']', out);
    }
    fputc('}', out);
}

}  // namespace

void write_plan(const PolicyPlan &plan, FILE *out)
{
    if (plan.in_sync())
        fputs("in sync\n", out);
    for (const PlanStep &s : plan.steps) {
        write_step(s, "", out);
        // The entries follow their record's line, indented by four spaces, as they have no meaning
        // without the program above them.
        for (const PlanEntry &e : s.entries)
            write_step(entry_step(e), "    ", out);
    }
}

void write_plan_json(const PolicyPlan &plan, FILE *out)
{
    fprintf(out, "{\"in_sync\": %s, \"changes\": [", plan.in_sync() ? "true" : "false");
    for (size_t i = 0; i < plan.steps.size(); i++) {
        // The separator goes before each step, so none trails after the last. With no steps the
        // list closes on the same line, as "[]}".
        fputs(i == 0 ? "\n  " : ",\n  ", out);
        write_step_json(plan.steps[i], out);
    }
    fputs(plan.steps.empty() ? "]}\n" : "\n]}\n", out);
}
