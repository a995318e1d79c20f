/*
 * Writes a learning run as a trace, one JSON object to a line, and reads such a trace back through
 * callbacks. A trace is a head line, then event lines, then an end line, and take_line holds the
 * reader to that order. On reading, read_trace_fd cuts the input into lines, LineParser turns a
 * line into fields, Line checks their kinds and ranges, and take_head, take_event or take_end fill
 * the structures handed to the callbacks. A reason for failure travels up as a constant string,
 * and read_trace_fd puts the input's name and line number before it. Callbacks run as lines are
 * read, so a caller may have received events before a later line fails.
 */
#include "trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <vector>

#include "policy_text.h"
#include "qv_unix.h"
#include "text_bytes.h"
#include "trusted_path.h"

namespace {

// Indexed by the value of LearnAccess in both directions, so the words must stand in the
// enumerators' order. A new access needs its word at the same place, and the word is part of the
// format that traces already written use.
const char *const kAccessWords[] = {"exec",   "read",    "write", "list",   "create", "remove",
                                    "rename", "connect", "send",  "accept", "bind"};

// Relies on the enumerators' order: connect, send, accept and bind come last. An access added
// after them would be written and read with an address and port instead of a path.
bool is_network(LearnAccess access)
{
    return access >= LearnAccess::connect;
}

// ---------------------------------------------------------------------------
// Writing

void put_key(const char *key, FILE *out)
{
    fprintf(out, ",\"%s\":", key);
}

// Writes the longest run of leading strings whose sizes add up to at most BUDGET, and drops the
// rest without a mark. With sizes 3, 4 and 5 and a budget of 8 the sums are 3, 7 and 12, so the
// first two are written. Sizes are counted before escaping, so the text written can be longer than
// the budget.
void put_strings(const std::vector<std::string> &list, size_t budget, FILE *out)
{
    fputc('[', out);
    size_t spent = 0;
    for (size_t i = 0; i < list.size(); i++) {
        spent += list[i].size();
        // Checked before the comma is written, so stopping here still leaves a valid list, and an
        // empty one when the first string alone is over the budget.
        if (spent > budget)
            break;
        if (i > 0)
            fputc(',', out);
        write_json_bytes(list[i], out);
    }
    fputc(']', out);
}

// The sink's callback; the context must be the FILE that trace_sink stored.
void put_event(void *context, const LearnEvent &event)
{
    write_trace_event(event, static_cast<FILE *>(context));
}

// ---------------------------------------------------------------------------
// Reading: one line's object, of strings, integers and lists of strings,
// which is all a trace holds.

struct Value {
    // KIND says which one of the members below holds the value; the other two keep their defaults.
    enum Kind { String, Number, List } kind = String;
    std::string text;
    int64_t number = 0;
    std::vector<std::string> list;
};

// The key is a view into the parser's keys_, so a field must not be looked up by key after its
// LineParser is gone.
struct Field {
    std::string_view key;
    Value value;
};

// A parser for a single line, going forward only: i_ is the next byte to read and never passes the
// end of s_. After a failure i_ may stand in the middle of a value, so the object can't be used
// again. The line's bytes must outlive it, as s_ is a view.
class LineParser {
public:
    explicit LineParser(std::string_view line) : s_(line) {}

    // The fields of the object that is the whole line; false with *why.
    bool object(std::vector<Field> *fields, const char **why)
    {
        skip();
        if (!take('{'))
            return fail(why, "not a JSON object");
        skip();
        // An empty object is valid here and gives no fields; the lookup of required keys refuses
        // it later.
        if (take('}'))
            return at_end(why);
        for (;;) {
            skip();
            std::string key;
            if (!string(&key))
                return fail(why, "a key that is not a string");
            skip();
            if (!take(':'))
                return fail(why, "a key without its value");
            skip();
            Field field;
            if (!value(&field.value))
                return fail(why, error_);
            // Line::find returns the first match, so a repeated key would silently hide its second
            // value. The scan over all earlier fields is quadratic in the number of keys on the
            // line.
            for (const Field &f : *fields) {
                if (f.key == key)
                    return fail(why, "a key given twice");
            }
            // The key is moved into keys_ before the view is taken, since the local string ends
            // with this turn of the loop.
            keys_.push_back(std::move(key));
            field.key = keys_.back();
            fields->push_back(std::move(field));
            skip();
            if (take('}'))
                return at_end(why);
            if (!take(','))
                return fail(why, "not a JSON object");
        }
    }

private:
    bool fail(const char **why, const char *reason)
    {
        *why = reason;
        // Returns false so that a caller can set the reason and give up in one return statement.
        return false;
    }
    bool at_end(const char **why)
    {
        skip();
        return i_ == s_.size() || fail(why, "more after the object");
    }
    void skip()
    {
        // A carriage return counts as space, so lines ending in CR LF are read too. The newline
        // itself does not reach the parser, as read_trace_fd cuts the lines there.
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r'))
            i_++;
    }
    bool take(char c)
    {
        if (i_ < s_.size() && s_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }

    // Chooses the kind by the first byte: a quote, a bracket, or else an integer. On failure the
    // reason is left in error_, which object() passes on; true, false, null and nested objects end
    // up in the integer branch and are refused there.
    bool value(Value *v)
    {
        if (i_ < s_.size() && s_[i_] == '"') {
            v->kind = Value::String;
            return string(&v->text) || (error_ = "a string that is not valid JSON", false);
        }
        if (take('[')) {
            v->kind = Value::List;
            skip();
            if (take(']'))
                return true;
            for (;;) {
                skip();
                // The string is parsed straight into its place in the list, so a failure leaves a
                // partial last element; the whole line is then refused.
                v->list.emplace_back();
                if (!string(&v->list.back()))
                    return (error_ = "a list that holds other than strings", false);
                skip();
                if (take(']'))
                    return true;
                if (!take(','))
                    return (error_ = "a list that is not valid JSON", false);
            }
        }
        v->kind = Value::Number;
        return number(&v->number) || (error_ = "a value that is no string, list or integer", false);
    }

    // Reads an optional minus and decimal digits into a magnitude of at most INT64_MAX, so
    // negating it can't overflow. INT64_MIN itself is therefore refused, and -0 gives 0.
    bool number(int64_t *n)
    {
        const bool negative = take('-');
        const size_t first = i_;
        uint64_t magnitude = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            const unsigned digit = static_cast<unsigned>(s_[i_] - '0');
            // Tests before multiplying. With 922337203685477580 read so far, a digit 7 passes and
            // gives INT64_MAX, while for 8 the bound is 922337203685477579 and the number is
            // refused.
            if (magnitude > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
                return false;
            magnitude = magnitude * 10 + digit;
            i_++;
        }
        const size_t digits = i_ - first;
        // A minus alone has no digits, and JSON allows no leading zero: 0 passes, 007 does not.
        if (digits == 0 || (digits > 1 && s_[first] == '0'))
            return false;
        // Without this, 12.5 would be taken as 12 and the line refused at the dot for a less
        // fitting reason.
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
            return false;
        *n = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }

    bool hex4(unsigned *code)
    {
        // i_ is at most the size, so the subtraction can't wrap; after it the loop may read four
        // bytes without further checks.
        if (s_.size() - i_ < 4)
            return false;
        *code = 0;
        for (int k = 0; k < 4; k++) {
            const char c = s_[i_++];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return false;
            *code = *code << 4 | static_cast<unsigned>(d);
        }
        return true;
    }

    // Encodes one character in one to four bytes by its size. U+20AC takes the three-byte branch:
    // the top four bits give e2, the next six 82 and the last six ac. The caller has already dealt
    // with surrogates and with 0x80 to 0xff.
    static void put_utf8(char32_t c, std::string *out)
    {
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xc0 | c >> 6));
            out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xe0 | c >> 12));
            out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out->push_back(static_cast<char>(0xf0 | c >> 18));
            out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }

    // \u0080 to \u00ff stand for that byte, as the writer puts a byte that
    // is no UTF-8; every other escape for its character.
    bool escape(std::string *out)
    {
        if (i_ >= s_.size())
            return false;
        const char c = s_[i_++];
        static const char plain[] = "\"\\/bfnrt", meant[] = "\"\\/\b\f\n\r\t";
        // strchr also finds the terminating NUL, so a NUL byte after the backslash must be
        // excluded or it would count as an escape. The index found is the same in both tables: n
        // is at 5 in plain, and meant[5] is the newline.
        if (const char *at = strchr(plain, c); at != nullptr && c != '\0') {
            out->push_back(meant[at - plain]);
            return true;
        }
        unsigned code;
        if (c != 'u' || !hex4(&code))
            return false;
        if (code >= 0x80 && code <= 0xff) {
            out->push_back(static_cast<char>(code));
            return true;
        }
        // A low surrogate is valid only as the second half of a pair, which is read below.
        if (code >= 0xdc00 && code <= 0xdfff)
            return false;
        if (code >= 0xd800 && code <= 0xdbff) {
            unsigned low;
            if (!take('\\') || !take('u') || !hex4(&low) || low < 0xdc00 || low > 0xdfff)
                return false;
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        put_utf8(code, out);
        return true;
    }

    // Appends to OUT the bytes between the quotes, copying stretches without escapes whole and
    // decoding each escape between them. Bytes from 0x80 up are copied without checking that they
    // are UTF-8.
    bool string(std::string *out)
    {
        if (!take('"'))
            return false;
        for (;;) {
            size_t run = i_;
            // The cast matters where char is signed: a byte from 0x80 up would be negative and be
            // taken for a control character.
            while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
                   static_cast<unsigned char>(s_[run]) >= 0x20)
                run++;
            out->append(s_.substr(i_, run - i_));
            i_ = run;
            // The run stopped at the end of the line, a control character, a quote or a backslash.
            // The first two make the string invalid, which leaves only the backslash after the
            // quote is tried.
            if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20)
                return false;
            if (take('"'))
                return true;
            i_++;  // the backslash
            if (!escape(out))
                return false;
        }
    }

    std::string_view s_;
    size_t i_ = 0;
    const char *error_ = "not valid JSON";
    // A deque, because adding at its end does not move the strings already in it. In a vector,
    // growth would move short keys and leave the fields' views dangling.
    std::deque<std::string> keys_;
};

// The fields of one line, looked up by key; what a line of its kind must
// hold is checked as it is taken.
class Line {
public:
    // Borrows the fields, which must outlive it. Keys that nobody asks for are ignored, so an
    // unknown extra field does not make a line invalid.
    explicit Line(std::vector<Field> *fields) : fields_(fields) {}

    const Value *find(std::string_view key) const
    {
        for (const Field &f : *fields_) {
            if (f.key == key)
                return &f.value;
        }
        return nullptr;
    }
    bool has(std::string_view key) const { return find(key) != nullptr; }

    // Each takes the field KEY, of its kind; false with *why set.
    bool text(std::string_view key, std::string *out, const char **why, bool optional = false)
    {
        const Value *v = find(key);
        // An optional field that is absent succeeds and leaves *out as it was, so the caller's
        // default stands. One that is present must still be of the right kind.
        if (v == nullptr)
            return optional || (*why = missing(key), false);
        if (v->kind != Value::String)
            return (*why = wrong(key), false);
        *out = v->text;
        return true;
    }
    // Both bounds are inclusive. A value outside them gets the same reason as one of another kind,
    // which is why "version", asked for from 1 to 1, is reported as not 1.
    bool integer(std::string_view key, int64_t least, int64_t most, int64_t *out, const char **why)
    {
        const Value *v = find(key);
        if (v == nullptr)
            return (*why = missing(key), false);
        if (v->kind != Value::Number || v->number < least || v->number > most)
            return (*why = wrong(key), false);
        *out = v->number;
        return true;
    }
    bool list(std::string_view key, std::vector<std::string> *out, const char **why,
              bool optional = false)
    {
        const Value *v = find(key);
        if (v == nullptr)
            return optional || (*why = missing(key), false);
        if (v->kind != Value::List)
            return (*why = wrong(key), false);
        *out = v->list;
        return true;
    }

private:
    // The reasons name only the keys the format has, never the line's bytes.
    static const char *missing(std::string_view key)
    {
        for (const char *const *k = kKeys; *k != nullptr; k++) {
            if (key == *k)
                return kMissing[k - kKeys];
        }
        return "a field is missing";
    }
    static const char *wrong(std::string_view key)
    {
        for (const char *const *k = kKeys; *k != nullptr; k++) {
            if (key == *k)
                return kWrong[k - kKeys];
        }
        return "a field is not of its kind";
    }
    // The three tables run in parallel: the place of a key here picks its text in kMissing and
    // kWrong. A key added to one must be added to all at the same place, with nullptr kept last
    // here, as the loops stop at it.
    static constexpr const char *kKeys[] = {
        "trace",   "version", "run",  "started",      "host",       "command", "time", "process",
        "program", "access",  "path", "to",           "address",    "port",    "args", "script",
        "result",  "end",     "exit", "unattributed", "incomplete", "id",      nullptr};
    static constexpr const char *kMissing[] = {
        "no \"trace\"",      "no \"version\"", "no \"run\"",  "no \"started\"",
        "no \"host\"",       "no \"command\"", "no \"time\"", "no \"process\"",
        "no \"program\"",    "no \"access\"",  "no \"path\"", "no \"to\"",
        "no \"address\"",    "no \"port\"",    "no \"args\"", "no \"script\"",
        "no \"result\"",     "no \"end\"",     "no \"exit\"", "no \"unattributed\"",
        "no \"incomplete\"", "no \"id\""};
    static constexpr const char *kWrong[] = {"\"trace\" is not a string",
                                             "\"version\" is not 1",
                                             "\"run\" is not a string",
                                             "\"started\" is not a time",
                                             "\"host\" is not a string",
                                             "\"command\" is not a list of strings",
                                             "\"time\" is not a time",
                                             "\"process\" is not a process number",
                                             "\"program\" is not a string",
                                             "\"access\" is not a string",
                                             "\"path\" is not a string",
                                             "\"to\" is not a string",
                                             "\"address\" is not a string",
                                             "\"port\" is not a port number",
                                             "\"args\" is not a list of strings",
                                             "\"script\" is not a string",
                                             "\"result\" is not 0 or an error number",
                                             "\"end\" is not a time",
                                             "\"exit\" is not an exit status",
                                             "\"unattributed\" is not a count",
                                             "\"incomplete\" is not a list of strings",
                                             "\"id\" is not a string"};

    std::vector<Field> *fields_;
};

// An address as the trace writes it, the text of 4 or 16 bytes; an
// IPv4-mapped IPv6 address is the IPv4 one.
bool plain_address(const std::string &text)
{
    // inet_pton stops at the first NUL, so without this the bytes after one would go unseen and
    // yet stay in the address kept.
    if (text.find('\0') != std::string::npos)
        return false;
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return true;
    return inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Checks what the line is before its version, and the version before the rest, so a trace of
// another version is reported as that and not by whichever field differs. The chain stops at the
// first failure, with its reason set. Only "id" may be absent.
bool take_head(Line &line, LearnRun *run, const char **why)
{
    std::string word;
    int64_t version = 0;
    if (!line.text("trace", &word, why))
        return false;
    if (word != "qv-learn")
        return (*why = "\"trace\" is not \"qv-learn\"", false);
    return line.integer("version", 1, 1, &version, why) && line.text("run", &run->run, why) &&
           line.integer("started", INT64_MIN, INT64_MAX, &run->started, why) &&
           line.text("host", &run->host, why) && line.list("command", &run->command, why) &&
           line.text("id", &run->id, why, true);
}

// Fills in the run that take_head began. The exit status and count go through int64_t locals and
// are narrowed only after their ranges are checked, and ended is set last, so it is true only for
// a complete end line.
bool take_end(Line &line, LearnRun *run, const char **why)
{
    int64_t exit = 0, unattributed = 0;
    if (!line.integer("end", INT64_MIN, INT64_MAX, &run->end, why) ||
        !line.integer("exit", 0, 255 + 128, &exit, why) ||
        !line.integer("unattributed", 0, INT64_MAX, &unattributed, why) ||
        !line.list("incomplete", &run->incomplete, why))
        return false;
    run->exit_status = static_cast<int>(exit);
    run->unattributed = static_cast<uint64_t>(unattributed);
    run->ended = true;
    return true;
}

bool take_path(Line &line, const char *key, std::string *path, const char **why)
{
    if (!line.text(key, path, why))
        return false;
    // The first letter is enough to tell the two keys in use, "to" and "path", apart.
    if (!learn_plain_path(*path))
        return (*why = key[0] == 't' ? "\"to\" is not an absolute path as the kernel gives it"
                                     : "\"path\" is not an absolute path as the kernel gives it",
                false);
    return true;
}

bool take_event(Line &line, LearnEvent *e, const char **why)
{
    std::string word;
    int64_t process = 0, result = 0, port = 0;
    // These fields belong to every access and are checked first; which others are needed depends
    // on the access word. The ranges make the casts below lossless: a process number fits an int,
    // and a result is 0 or an error number up to 4095, the largest Linux returns.
    if (!line.integer("time", INT64_MIN, INT64_MAX, &e->time, why) ||
        !line.integer("process", 0, INT_MAX, &process, why) ||
        !line.text("program", &e->program, why) || !line.text("access", &word, why) ||
        !line.integer("result", 0, 4095, &result, why))
        return false;
    if (!learn_access_of(word, &e->access))
        return (*why = "an access that a trace does not have", false);
    e->process = static_cast<pid_t>(process);
    e->result = static_cast<int>(result);
    // An empty program is allowed, unlike an empty path; otherwise it must be a plain path as
    // well.
    if (!e->program.empty() && !learn_plain_path(e->program))
        return (*why = "\"program\" is not an absolute path as the kernel gives it", false);
    if (is_network(e->access)) {
        if (!line.text("address", &e->address, why) || !line.integer("port", 0, 65535, &port, why))
            return false;
        if (!plain_address(e->address))
            return (*why = "\"address\" is not an IPv4 or IPv6 address", false);
        e->port = static_cast<uint16_t>(port);
        return true;
    }
    if (!take_path(line, "path", &e->path, why))
        return false;
    if (e->access == LearnAccess::rename && !take_path(line, "to", &e->to, why))
        return false;
    if (e->access != LearnAccess::exec)
        return true;
    // Both are optional on reading, though the writer always gives "args" for an exec and leaves
    // out "script" when it is empty.
    if (!line.list("args", &e->args, why, true) || !line.text("script", &e->script, why, true))
        return false;
    if (!e->script.empty() && !learn_plain_path(e->script))
        return (*why = "\"script\" is not an absolute path as the kernel gives it", false);
    return true;
}

// Where a trace stands as its lines are read.
struct TraceState {
    // Borrowed from the caller of read_trace_fd for the length of the read. RUN is filled by the
    // head line and completed by the end line, so the end callback sees the head's fields too.
    const TraceReader *reader;
    LearnRun run;
    size_t line = 0;
    bool head = false, ended = false;
};

// Takes one whole line and moves the state on: the first must be a head, then come events, and
// nothing may follow the end. The state changes and a callback runs only once the line has passed
// all its checks; a callback that is null is skipped.
bool take_line(TraceState *t, std::string_view text, const char **why)
{
    std::vector<Field> fields;
    LineParser parser(text);
    if (!parser.object(&fields, why))
        return false;
    Line line(&fields);
    if (!t->head) {
        if (!line.has("trace"))
            return (*why = "not a qv-learn trace: its first line names no run", false);
        if (!take_head(line, &t->run, why))
            return false;
        t->head = true;
        if (t->reader->run != nullptr)
            t->reader->run(t->reader->context, t->run);
        return true;
    }
    if (t->ended)
        return (*why = "a line after the end line", false);
    if (line.has("trace"))
        return (*why = "a second head line", false);
    // The line's kind is told by its keys alone: "end" marks the end line, and a line with neither
    // "trace" nor "end" is taken as an event.
    if (line.has("end")) {
        if (!take_end(line, &t->run, why))
            return false;
        t->ended = true;
        if (t->reader->end != nullptr)
            t->reader->end(t->reader->context, t->run);
        return true;
    }
    LearnEvent event;
    if (!take_event(line, &event, why))
        return false;
    if (t->reader->event != nullptr)
        t->reader->event(t->reader->context, event);
    return true;
}

// Gives NAME:LINE for an error message, or the name alone when LINE is 0, as for an error of the
// whole input. The name is escaped because it may hold arbitrary bytes.
std::string place(std::string_view name, size_t line)
{
    std::string text = policy_escape(name);
    if (line > 0) {
        text += ':';
        text += std::to_string(line);
    }
    return text;
}

}  // namespace

const char *learn_access_word(LearnAccess access)
{
    // There is no bounds check: the value must be one that the table has a word for.
    return kAccessWords[static_cast<size_t>(access)];
}

// Leaves *access alone when the word is unknown. The match is exact, including case.
bool learn_access_of(std::string_view word, LearnAccess *access)
{
    for (size_t i = 0; i < std::size(kAccessWords); i++) {
        if (word == kAccessWords[i]) {
            *access = static_cast<LearnAccess>(i);
            return true;
        }
    }
    return false;
}

bool learn_plain_path(std::string_view path)
{
    // PATH_MAX counts the terminating NUL, so the longest path accepted is one byte shorter.
    if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX ||
        path.find('\0') != std::string_view::npos)
        return false;
    if (path == "/")
        return true;
    // The bound includes the size itself so that a trailing slash is caught: for "/a/", AT becomes
    // 3 after "a", equal to the size, and the empty part there is refused. For "/a" it becomes 3
    // with a size of 2 and the loop ends. "/" alone would also give an empty part, hence its own
    // test above.
    for (size_t at = 1; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = end + 1;
    }
    return true;
}

void write_trace_head(const LearnRun &run, FILE *out)
{
    fputs("{\"trace\":\"qv-learn\",\"version\":1", out);
    put_key("run", out);
    write_json_bytes(run.run, out);
    fprintf(out, ",\"started\":%lld", static_cast<long long>(run.started));
    put_key("host", out);
    write_json_bytes(run.host, out);
    put_key("command", out);
    put_strings(run.command, TRACE_ARGS_LIMIT, out);
    // Left out when empty, which the reader takes as an absent optional field.
    if (!run.id.empty()) {
        put_key("id", out);
        write_json_bytes(run.id, out);
    }
    fputs("}\n", out);
}

// The fields follow the same split that take_event reads by: an address and port for the network
// accesses, a path for the others, with "to" added for a rename and the arguments for an exec. A
// change here needs its counterpart there.
void write_trace_event(const LearnEvent &e, FILE *out)
{
    fprintf(out, "{\"time\":%lld,\"process\":%d", static_cast<long long>(e.time),
            static_cast<int>(e.process));
    put_key("program", out);
    write_json_bytes(e.program, out);
    fprintf(out, ",\"access\":\"%s\"", learn_access_word(e.access));
    if (is_network(e.access)) {
        put_key("address", out);
        write_json_bytes(e.address, out);
        fprintf(out, ",\"port\":%u", static_cast<unsigned>(e.port));
    } else {
        put_key("path", out);
        write_json_bytes(e.path, out);
    }
    if (e.access == LearnAccess::rename) {
        put_key("to", out);
        write_json_bytes(e.to, out);
    }
    if (e.access == LearnAccess::exec) {
        put_key("args", out);
        put_strings(e.args, TRACE_ARGS_LIMIT, out);
        if (!e.script.empty()) {
            put_key("script", out);
            write_json_bytes(e.script, out);
        }
    }
    fprintf(out, ",\"result\":%d}\n", e.result);
}

void write_trace_end(const LearnRun &run, FILE *out)
{
    fprintf(out, "{\"end\":%lld,\"exit\":%d,\"unattributed\":%llu", static_cast<long long>(run.end),
            run.exit_status, static_cast<unsigned long long>(run.unattributed));
    put_key("incomplete", out);
    put_strings(run.incomplete, TRACE_ARGS_LIMIT, out);
    fputs("}\n", out);
}

// The sink only borrows OUT, which must stay open as long as events are sent to it.
LearnSink trace_sink(FILE *out)
{
    return {out, put_event};
}

// Returns true for a trace that has a head, even without an end line; the caller learns that a run
// ended only from the end callback.
bool read_trace_fd(int fd, std::string_view name, const TraceReader &reader, std::string *error)
{
    TraceState t{&reader, {}, 0, false, false};
    // A line at most the limit, read in pieces into one buffer that keeps
    // what is left of a line between reads.
    constexpr size_t kPiece = 1 << 16;
    std::string buffer;
    size_t start = 0;
    bool at_eof = false;
    while (!at_eof) {
        const size_t kept = buffer.size();
        buffer.resize(kept + kPiece);
        ssize_t n = read(fd, buffer.data() + kept, kPiece);
        if (n < 0 && errno == EINTR) {
            // Takes back the piece just added, whose zero bytes would otherwise be kept as if they
            // had been read.
            buffer.resize(kept);
            continue;
        }
        if (n < 0) {
            *error = place(name, 0) + ": " + strerror(errno);
            return false;
        }
        buffer.resize(kept + static_cast<size_t>(n));
        // The end of the input still goes through the body once, with nothing added, and then ends
        // the loop.
        at_eof = n == 0;
        for (;;) {
            const size_t newline = buffer.find('\n', start);
            if (newline == std::string::npos)
                break;
            t.line++;
            const char *why = nullptr;
            if (!take_line(&t, std::string_view(buffer).substr(start, newline - start), &why)) {
                *error = place(name, t.line) + ": " + why;
                return false;
            }
            start = newline + 1;
        }
        // Looks at the unfinished line only, after the complete ones are taken. This bounds the
        // buffer to the limit and one piece, even for input without a newline.
        if (buffer.size() - start > TRACE_LINE_LIMIT) {
            *error = place(name, t.line + 1) + ": a line longer than a trace's lines can be";
            return false;
        }
        // Moves the unfinished line to the front once for each read, rather than after every line.
        buffer.erase(0, start);
        start = 0;
    }
    // A line without its newline is where the writer was stopped: a head
    // alone is still a run, one that did not end.
    if (!buffer.empty() && !t.head) {
        const char *why = nullptr;
        if (!take_line(&t, buffer, &why) || !t.head) {
            *error = place(name, t.line + 1) + ": " + (why != nullptr ? why : "not a trace");
            return false;
        }
    }
    if (!t.head) {
        *error = place(name, 0) + ": not a qv-learn trace: it is empty";
        return false;
    }
    return true;
}

bool read_trace(const char *path, const TraceReader &reader, std::string *error)
{
    Fd fd;
    PathRefusal refusal;
    int opened = open_trusted_input(AT_FDCWD, path, &fd, &refusal);
    // 0 is success, -1 a refusal whose reason is in REFUSAL, and any other value is an errno.
    if (opened != 0) {
        *error = place(path, 0) + ": " +
                 (opened == -1 ? path_refusal_text(refusal) : std::string(strerror(opened)));
        return false;
    }
    return read_trace_fd(fd.get(), path, reader, error);
}
