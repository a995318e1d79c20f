#include "policy_text.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>

#include "SPF.h"
#include "apo_record.h"
#include "qv_paths.h"
#include "qv_settings.h"
#include "qv_unix.h"
#include "text_bytes.h"
#include "trusted_path.h"

namespace {

// The scans of every line, by hand: the library's search for one of a set
// looks each byte up in the set, a call a byte, on 600,000 lines.
bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// TEXT without its leading blanks. Inlined: a call of its own twice a line
// was a twentieth of reading a large policy.
[[gnu::always_inline]] inline std::string_view skip_blanks(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        i++;
    return text.substr(i);
}

// Where the first blank of TEXT is, or npos.
size_t first_blank(std::string_view text)
{
    for (size_t i = 0; i < text.size(); i++) {
        if (is_blank(text[i]))
            return i;
    }
    return std::string_view::npos;
}

struct LineReader {
    uint32_t file;
    Policy *policy;
    std::vector<PolicyError> *errors;
    PolicyRecord *record = nullptr;  // the record that entries belong to
    unsigned line = 0;
    // The records vector grows as the file is read: the record that
    // entries belong to is found again by position after each line.
    size_t current = SIZE_MAX;
    // Whether the entries that follow stand under a program or interpreter
    // line that could not be read: they are read for errors of their own
    // and not kept, as the error of that line is the one told about them.
    bool under_unread = false;
    // Whether the lines being read may hold a NUL byte or a backslash:
    // most texts hold neither, and one look over a piece spares a look over
    // each of its lines and paths.
    bool may_hold_nul = true, may_escape = true;

    void error(std::string reason)
    {
        if (!policy_errors_full(*errors))
            errors->push_back({{file, line}, std::move(reason)});
    }
    PolicyPlace here() const { return {file, line}; }
    // No record for the entries that follow; UNREAD: they stand under one
    // that could not be read.
    void end_record(bool unread)
    {
        record = nullptr;
        current = SIZE_MAX;
        under_unread = unread;
    }
};

// The bytes of a path item as written, unescaped; false after an error.
bool unescape(LineReader &r, std::string_view text, std::string *out)
{
    if (!text.empty() && (!r.may_escape || text.find('\\') == std::string_view::npos)) {
        out->assign(text);
        return true;
    }
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out->push_back('\\');
            i++;
            continue;
        }
        int high = i + 3 < text.size() && text[i + 1] == 'x' ? hex_digit(text[i + 2]) : -1;
        int low = high >= 0 ? hex_digit(text[i + 3]) : -1;
        if (low < 0) {
            r.error("a backslash that is neither \\\\ nor \\xHH");
            return false;
        }
        out->push_back(static_cast<char>(high * 16 + low));
        i += 3;
    }
    if (out->empty()) {
        r.error("a path is missing");
        return false;
    }
    return true;
}

// An entry's path, kept by the policy as written or unescaped: the text
// itself is read a piece at a time and not kept.
bool unescape_entry(LineReader &r, std::string_view text, std::string_view *out)
{
    if (!text.empty() && (!r.may_escape || text.find('\\') == std::string_view::npos)) {
        *out = r.policy->bytes->keep(text);
        return true;
    }
    std::string bytes;
    if (!unescape(r, text, &bytes))
        return false;
    *out = r.policy->bytes->keep(bytes);
    return true;
}

bool take_address(LineReader &r, std::string_view rest, std::string_view *out)
{
    // No address is longer; anything longer is not one either.
    char text[64];
    unsigned char bytes[16];
    size_t size = rest.size() < sizeof text ? rest.size() : sizeof text - 1;
    memcpy(text, rest.data(), size);
    text[size] = '\0';
    if (rest.size() < sizeof text && inet_pton(AF_INET, text, bytes) == 1)
        *out = r.policy->bytes->keep({reinterpret_cast<char *>(bytes), 4});
    else if (rest.size() < sizeof text && inet_pton(AF_INET6, text, bytes) == 1)
        *out = r.policy->bytes->keep({reinterpret_cast<char *>(bytes), 16});
    else {
        r.error("not an IPv4 or IPv6 address: " + policy_excerpt(rest));
        return false;
    }
    return true;
}

// A setting named once: a second naming is an error that names the first.
bool first_naming(LineReader &r, const char *word, int value, const PolicyPlace &first)
{
    if (value < 0)
        return true;
    r.error(std::string(word) + " is given twice; first at " + policy_place_text(first));
    return false;
}

void take_setting(LineReader &r, std::string_view word, std::string_view rest)
{
    Policy &p = *r.policy;
    if (word == "monitor-state") {
        if (!first_naming(r, "monitor-state", p.monitor_state, p.monitor_state_place))
            return;
        if (rest != "on" && rest != "off")
            return r.error("monitor-state is on or off");
        p.monitor_state = rest == "on" ? MONITOR_STATE_ON : MONITOR_STATE_OFF;
        p.monitor_state_place = r.here();
        return;
    }
    if (!first_naming(r, "cache-size", p.cache_size, p.cache_size_place))
        return;
    int value = 0;
    bool digits = !rest.empty() && rest.size() <= 3;
    for (char c : rest) {
        digits = digits && c >= '0' && c <= '9';
        value = value * 10 + (c - '0');
    }
    if (!digits || value > 255)
        return r.error("cache-size is a number from 0 to 255");
    p.cache_size = value;
    p.cache_size_place = r.here();
}

void take_shim(LineReader &r, std::string_view rest)
{
    size_t end = first_blank(rest);
    std::string_view name = rest.substr(0, end);
    const InterpreterTypeName *type = nullptr;
    for (const InterpreterTypeName &known : interpreter_types) {
        if (name == known.name)
            type = &known;
    }
    if (type == nullptr)
        return r.error("shim takes a type (PYTHON3, PYTHON2, PHP or PERL) and a path");
    PolicyShim shim;
    shim.type = type->type;
    shim.place = r.here();
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    path = skip_blanks(path);
    if (unescape(r, path, &shim.interpreter))
        r.policy->shims.push_back(std::move(shim));
}

// The entry words and their type codes.
struct EntryWord {
    std::string_view word;
    uint16_t type;
};
constexpr EntryWord kEntryWords[] = {
    {"read-dir", APO_READ_DIRECTORY}, {"write-dir", APO_WRITE_DIRECTORY},
    {"read-file", APO_READ_FILE},     {"write-file", APO_WRITE_FILE},
    {"address", APO_ADDRESS},
};

// Whether WORD is the item word ITEM. The first bytes tell most words
// apart: a line costs a call of memcmp only for the word it has.
bool is_item(std::string_view word, std::string_view item)
{
    return word.size() == item.size() && word[0] == item[0] && word == item;
}

// What the word of a line begins: a record, an entry of the record above,
// an item of its own (a setting, a shim, a backup root), or nothing known.
enum class ItemKind { Record, Entry, Own, Unknown };

// *ENTRY: the entry's word, for an entry.
ItemKind kind_of_item(std::string_view word, const EntryWord **entry = nullptr)
{
    if (is_item(word, "program") || is_item(word, "interpreter"))
        return ItemKind::Record;
    for (const EntryWord &known : kEntryWords) {
        if (!is_item(word, known.word))
            continue;
        if (entry != nullptr)
            *entry = &known;
        return ItemKind::Entry;
    }
    if (word == "monitor-state" || word == "cache-size" || word == "shim" || word == "backup-root")
        return ItemKind::Own;
    return ItemKind::Unknown;
}

// The first word of a line, as take_line finds it.
std::string_view word_of(std::string_view line)
{
    line = skip_blanks(line);
    return line.substr(0, first_blank(line));
}

// A line that cannot be read at all, told for REASON. What follows it is
// taken as its word says, as though it had been read: the entries after a
// program line stand under that record, which is not read; any other item
// of its own ends the record above; a misspelt entry, or anything else,
// leaves the entries that follow under the record they stand under. A
// line is one error, never one for each entry after it.
void pass_over(LineReader &r, std::string_view line, std::string reason)
{
    r.error(std::move(reason));
    const ItemKind kind = kind_of_item(word_of(line));
    if (kind == ItemKind::Record || kind == ItemKind::Own)
        r.end_record(kind == ItemKind::Record);
}

void take_entry(LineReader &r, const EntryWord *entry, std::string_view rest)
{
    if (r.record == nullptr && !r.under_unread)
        return r.error(std::string(entry->word) + " belongs under a program or interpreter line");
    std::string_view data;
    bool ok =
        entry->type == APO_ADDRESS ? take_address(r, rest, &data) : unescape_entry(r, rest, &data);
    if (ok && r.record != nullptr)
        *r.policy->bytes->add_entry(&r.record->entries) = {entry->type, data, r.here()};
}

void take_line(LineReader &r, std::string_view line)
{
    line = skip_blanks(line);
    while (!line.empty() && (is_blank(line.back()) || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty() || line[0] == '#')
        return;
    size_t end = first_blank(line);
    std::string_view word = line.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    rest = skip_blanks(rest);
    const EntryWord *entry = nullptr;
    switch (kind_of_item(word, &entry)) {
    case ItemKind::Record: {
        PolicyRecord record;
        record.interpreter = word == "interpreter";
        record.place = r.here();
        r.end_record(true);
        if (unescape_entry(r, rest, &record.program)) {
            r.policy->records.push_back(std::move(record));
            r.policy->programs_distinct = false;
            r.record = &r.policy->records.back();
            r.under_unread = false;
        }
        return;
    }
    case ItemKind::Entry: return take_entry(r, entry, rest);
    case ItemKind::Unknown: return r.error("unknown item: " + policy_excerpt(word));
    case ItemKind::Own: break;
    }
    r.end_record(false);
    if (word == "monitor-state" || word == "cache-size")
        return take_setting(r, word, rest);
    if (word == "shim")
        return take_shim(r, rest);
    PolicyBackupRoot root;
    root.place = r.here();
    if (unescape(r, rest, &root.path))
        r.policy->backup_roots.push_back(std::move(root));
}

}  // namespace

std::string_view PolicyBytes::keep_in_new_block(std::string_view bytes)
{
    // In blocks, so that a policy's made bytes cost a few allocations.
    constexpr size_t kBlock = 64 * 1024;
    if (bytes.empty())
        return {};
    const size_t size = std::max(kBlock, bytes.size());
    made.push_back(std::unique_ptr<char[]>(new char[size]));  // each byte written once
    next = made.back().get();
    room = size;
    return keep(bytes);
}

void PolicyBytes::move_to_new_block(PolicyEntries *entries)
{
    // In blocks of 16,384, so that a policy's entries cost a few
    // allocations; a record's stay together, moved to a new block with the
    // next one when the block they began in is full.
    constexpr size_t kBlock = 16384;
    const size_t need = size_t{entries->count_} + 1;
    if (need > entry_room) {
        const size_t size = std::max(kBlock, 2 * need);
        entry_blocks.emplace_back(
            static_cast<PolicyEntry *>(::operator new(size * sizeof(PolicyEntry))));
        next_entry = entry_blocks.back().get();
        entry_room = size;
    }
    std::copy(entries->begin(), entries->end(), next_entry);
    entries->first_ = next_entry;
    next_entry += entries->count_;
    entry_room -= entries->count_;
}

namespace {

std::string too_long()
{
    return "a line longer than " + std::to_string(POLICY_LINE_LIMIT) + " bytes";
}

// Reads the lines of TEXT into the policy, each ended by a newline but
// perhaps the last of a file.
void take_lines(LineReader &r, std::string_view text)
{
    Policy *policy = r.policy;
    r.may_hold_nul = text.find('\0') != std::string_view::npos;
    r.may_escape = text.find('\\') != std::string_view::npos;
    while (!text.empty() && !policy_errors_full(*r.errors)) {
        r.line++;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        r.record = r.current < policy->records.size() ? &policy->records[r.current] : nullptr;
        if (line.size() > POLICY_LINE_LIMIT)
            pass_over(r, line, too_long());
        else if (r.may_hold_nul && line.find('\0') != std::string_view::npos)
            pass_over(r, line, "a NUL byte (write \\x00)");
        else
            take_line(r, line);
        r.current =
            r.record != nullptr ? static_cast<size_t>(r.record - policy->records.data()) : SIZE_MAX;
    }
}

}  // namespace

void parse_policy_text(std::string_view text, const std::string &file, Policy *policy,
                       std::vector<PolicyError> *errors)
{
    LineReader r{policy_file_name(file), policy, errors};
    take_lines(r, text);
}

namespace {

PolicyPlace whole_file(const std::string &name)
{
    return {policy_file_name(name), 0};
}

void file_error(std::vector<PolicyError> *errors, const std::string &name, std::string reason)
{
    if (!policy_errors_full(*errors))
        errors->push_back({whole_file(name), std::move(reason)});
}

// Opens a policy file or directory as trusted_path.h allows; false after
// the reason.
bool open_policy(int start, const char *path, const std::string &name, Fd *fd,
                 std::vector<PolicyError> *errors)
{
    PathRefusal refusal;
    int error = open_trusted_input(start, path, fd, &refusal);
    if (error == -1)
        file_error(errors, name, path_refusal_text(refusal));
    else if (error != 0)
        file_error(errors, name, std::string("cannot be opened: ") + strerror(error));
    return error == 0;
}

// Room for the records of the rest of a file, LEFT bytes, at the rate of
// TAKEN in the READ bytes before and an eighth more, so that the records of
// a large policy are not moved again and again as they come; never more
// room than the rest has bytes, whatever its first piece was like.
void make_room(std::vector<PolicyRecord> *records, size_t taken, size_t read, size_t left)
{
    size_t more = taken * left / read;
    more = std::min(more + more / 8, left / sizeof(PolicyRecord));
    records->reserve(records->size() + more);
}

// Reads a policy file a piece at a time through a buffer of its own, whole
// lines at once: the policy keeps what it takes of the text (its paths),
// never the text, and a text of 20 MB costs a buffer of 1 MB.
bool read_one(int fd, const std::string &name, Policy *policy, std::vector<PolicyError> *errors,
              const PolicyTextSeen &seen)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        file_error(errors, name, std::string("cannot be read: ") + strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        file_error(errors, name, "not a regular file");
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > POLICY_FILE_LIMIT) {
        file_error(errors, name, "larger than " + std::to_string(POLICY_FILE_LIMIT) + " bytes");
        return false;
    }
    // A piece, after what is left of a line that the last one cut: at most
    // a line's length, or the line is too long and is passed over.
    constexpr size_t kPiece = size_t{1} << 20;
    const size_t file_size = static_cast<size_t>(st.st_size);
    const size_t piece = std::min(kPiece, file_size);
    std::unique_ptr<char[]> buffer(new char[POLICY_LINE_LIMIT + 1 + piece]);
    LineReader r{policy_file_name(name), policy, errors};
    size_t left = file_size, carried = 0;
    bool passing_over = false;  // the rest of a line that is too long
    const size_t records_before = policy->records.size();
    bool room_made = false;
    // Once the errors are too many, nothing more is read, unless whoever
    // sees the text (a digest) is to see all of it.
    while (left > 0 && (seen.see != nullptr || !policy_errors_full(*errors))) {
        const ssize_t got = read_all(fd, buffer.get() + carried, std::min(left, piece));
        if (got < 0) {
            file_error(errors, name, std::string("cannot be read: ") + strerror(errno));
            return false;
        }
        // A file that shrank ends where it ends.
        left = got == 0 ? 0 : left - static_cast<size_t>(got);
        if (seen.see != nullptr)
            seen.see(seen.context, {buffer.get() + carried, static_cast<size_t>(got)});
        std::string_view text(buffer.get(), carried + static_cast<size_t>(got));
        if (passing_over) {
            const size_t end = text.find('\n');
            passing_over = end == std::string_view::npos;
            text.remove_prefix(passing_over ? text.size() : end + 1);
        }
        // Whole lines now; the last of the file whether its newline is
        // there or not.
        const size_t whole = left == 0 ? text.size() : text.rfind('\n') + 1;
        take_lines(r, text.substr(0, whole));
        if (!room_made && left > 0) {
            room_made = true;
            make_room(&policy->records, policy->records.size() - records_before, file_size - left,
                      left);
        }
        text.remove_prefix(whole);
        if (text.size() > POLICY_LINE_LIMIT) {
            r.line++;
            pass_over(r, text, too_long());
            passing_over = true;
            text.remove_prefix(text.size());
        }
        if (!text.empty())
            memmove(buffer.get(), text.data(), text.size());
        carried = text.size();
    }
    return true;
}

}  // namespace

bool read_policy(const char *path, Policy *policy, std::vector<PolicyError> *errors,
                 std::vector<PolicyError> *warnings, const PolicyTextSeen &seen)
{
    Fd fd;
    if (!open_policy(AT_FDCWD, path, path, &fd, errors))
        return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return read_one(fd.get(), path, policy, errors, seen);
    // A directory of fragments: its *.policy files, in the order of their
    // names, and nothing below it. Any other name is told, since a fragment
    // named 50-web.conf would otherwise be left out without a word; hidden
    // names are not, as they are the usual way to set a file aside (and an
    // editor's swap file is one).
    std::vector<std::string> names, skipped;
    DIR *dir = fdopendir(fd.release());
    if (dir == nullptr) {
        file_error(errors, path, std::string("cannot be read: ") + strerror(errno));
        return false;
    }
    for (struct dirent *entry; (entry = readdir(dir)) != nullptr;) {
        std::string_view name = entry->d_name;
        if (name[0] == '.')
            continue;
        if (name.size() > 7 && name.substr(name.size() - 7) == ".policy")
            names.emplace_back(name);
        else
            skipped.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    std::sort(skipped.begin(), skipped.end());
    bool ok = true;
    const std::string base = std::string(path) + (path[strlen(path) - 1] == '/' ? "" : "/");
    for (const std::string &name : skipped)
        file_error(warnings, base + name, "skipped: not a .policy fragment");
    for (const std::string &name : names) {
        if (policy_errors_full(*errors))
            break;
        Fd file;
        if (!open_policy(dirfd(dir), name.c_str(), base + name, &file, errors)) {
            ok = false;
            continue;
        }
        ok = read_one(file.get(), base + name, policy, errors, seen) && ok;
    }
    closedir(dir);
    return ok;
}

std::string policy_escape(std::string_view bytes)
{
    return escape_text(bytes);
}

std::string policy_excerpt(std::string_view text)
{
    constexpr size_t kExcerpt = 32;
    return text.size() <= kExcerpt ? policy_escape(text)
                                   : policy_escape(text.substr(0, kExcerpt)) + "...";
}

namespace {

void put_words(FILE *out, std::initializer_list<std::string_view> words)
{
    for (std::string_view word : words)
        fwrite_unlocked(word.data(), 1, word.size(), out);
}

}  // namespace

void write_policy_head(const Policy &policy, FILE *out)
{
    if (policy.monitor_state >= 0)
        fprintf(out, "monitor-state %s\n", policy.monitor_state == MONITOR_STATE_ON ? "on" : "off");
    if (policy.cache_size >= 0)
        fprintf(out, "cache-size %d\n", policy.cache_size);
    for (const PolicyShim &shim : policy.shims) {
        const InterpreterTypeName *type = interpreter_type_of(shim.type);
        put_words(out, {"shim ", type != nullptr ? type->name : "?", " "});
        write_escaped_text(shim.interpreter, out);
        fputc_unlocked('\n', out);
    }
    for (const PolicyBackupRoot &root : policy.backup_roots) {
        put_words(out, {"backup-root "});
        write_escaped_text(root.path, out);
        fputc_unlocked('\n', out);
    }
}

namespace {

// A record's text, gathered to go to the stream in a few writes: a write
// a word cost as much as the rest of writing the record.
class RecordText {
public:
    explicit RecordText(FILE *out) : out_(out) {}
    RecordText(const RecordText &) = delete;
    RecordText &operator=(const RecordText &) = delete;
    ~RecordText() { flush(); }

    void put(std::initializer_list<std::string_view> words)
    {
        for (std::string_view word : words)
            put_piece(this, word.data(), word.size());
    }
    void put_escaped(std::string_view bytes) { escape_text_pieces(bytes, put_piece, this); }
    static void put_piece(void *self, const char *data, size_t size)
    {
        auto *text = static_cast<RecordText *>(self);
        if (size > sizeof text->gathered_ - text->used_) {
            text->flush();
            if (size > sizeof text->gathered_) {
                fwrite_unlocked(data, 1, size, text->out_);
                return;
            }
        }
        memcpy(text->gathered_ + text->used_, data, size);
        text->used_ += size;
    }

private:
    void flush()
    {
        fwrite_unlocked(gathered_, 1, used_, out_);
        used_ = 0;
    }
    FILE *out_;
    size_t used_ = 0;
    char gathered_[4096];
};

}  // namespace

void write_policy_record(const PolicyRecord &record, FILE *out)
{
    RecordText text(out);
    text.put({record.interpreter ? "\ninterpreter " : "\nprogram "});
    text.put_escaped(record.program);
    text.put({"\n"});
    char address[POLICY_ADDRESS_TEXT_SIZE];
    size_t address_size = 0;
    for (const PolicyEntry &entry : record.entries) {
        const char *word = policy_entry_word(entry.type);
        if (entry.type == APO_ADDRESS
                ? (address_size = policy_address_chars(entry.data(), address)) == 0
                : word == nullptr)
            continue;  // what no policy can hold is told by policy_from_databases
        text.put({"    ", word, " "});
        if (entry.type == APO_ADDRESS)
            text.put({std::string_view(address, address_size)});
        else
            text.put_escaped(entry.data());
        text.put({"\n"});
    }
}

void write_policy(const Policy &policy, FILE *out)
{
    write_policy_head(policy, out);
    for (const PolicyRecord &record : policy.records)
        write_policy_record(record, out);
}

const char *policy_entry_word(uint16_t type)
{
    for (const EntryWord &entry : kEntryWords) {
        if (entry.type == type)
            return entry.word.data();
    }
    return nullptr;
}

size_t policy_address_chars(std::string_view bytes, char *buffer)
{
    if (bytes.size() == 4) {
        // As inet_ntop writes it, without its formatting of each number.
        char *at = buffer;
        for (size_t i = 0; i < 4; i++) {
            unsigned n = static_cast<unsigned char>(bytes[i]);
            if (i > 0)
                *at++ = '.';
            if (n >= 100)
                *at++ = static_cast<char>('0' + n / 100);
            if (n >= 10)
                *at++ = static_cast<char>('0' + n / 10 % 10);
            *at++ = static_cast<char>('0' + n % 10);
        }
        *at = '\0';
        return static_cast<size_t>(at - buffer);
    }
    if (bytes.size() != 16 ||
        inet_ntop(AF_INET6, bytes.data(), buffer, POLICY_ADDRESS_TEXT_SIZE) == nullptr)
        return 0;
    return strlen(buffer);
}

bool policy_address_text(std::string_view bytes, std::string *text)
{
    char buffer[POLICY_ADDRESS_TEXT_SIZE];
    const size_t size = policy_address_chars(bytes, buffer);
    if (size == 0)
        return false;
    text->assign(buffer, size);
    return true;
}

namespace {

std::deque<std::string> &file_names()
{
    static std::deque<std::string> names;
    return names;
}

}  // namespace

uint32_t policy_file_name(const std::string &name)
{
    // A run reads a few files; the last is looked at first, as the items of
    // one file come together.
    std::deque<std::string> &names = file_names();
    for (size_t at = names.size(); at > 0; at--) {
        if (names[at - 1] == name)
            return static_cast<uint32_t>(at);
    }
    names.push_back(name);
    return static_cast<uint32_t>(names.size());
}

void sort_policy_errors(std::vector<PolicyError> *errors)
{
    std::stable_sort(errors->begin(), errors->end(),
                     [](const PolicyError &a, const PolicyError &b) {
                         return a.place.file != b.place.file ? a.place.file < b.place.file
                                                             : a.place.line < b.place.line;
                     });
}

std::string policy_place_text(const PolicyPlace &place)
{
    const std::deque<std::string> &names = file_names();
    std::string text = place.file != 0 && place.file <= names.size()
                           ? policy_escape(names[place.file - 1])
                           : std::string();
    return place.line == 0 ? text : text + ":" + std::to_string(place.line);
}

namespace {

void say_line(std::string *message, const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    if (length > 0) {
        const size_t at = message->size();
        message->resize(at + static_cast<size_t>(length) + 1);
        vsnprintf(message->data() + at, static_cast<size_t>(length) + 1, format, again);
        message->back() = '\n';
    }
    va_end(again);
}

void say_errors(PolicyResult *result, const std::vector<PolicyError> &errors, const char *kind,
                const char *who)
{
    const size_t told = std::min(errors.size(), POLICY_ERROR_LIMIT);
    for (size_t i = 0; i < told; i++)
        result->say("%s%s%s", policy_place_text(errors[i].place).c_str(), kind,
                    errors[i].reason.c_str());
    if (policy_errors_full(errors))
        result->say("%s: too many errors; stopping", who);
}

}  // namespace

void PolicyResult::say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    say_line(&message, format, args);
    va_end(args);
}

PolicyResult &PolicyResult::fail(PolicyFailure failure, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    say_line(&message, format, args);
    va_end(args);
    failed = failure;
    return *this;
}

void PolicyResult::take(const PolicyResult &other)
{
    message += other.message;
    if (!other.ok())
        failed = other.failed;
}

void say_policy_errors(PolicyResult *result, const std::vector<PolicyError> &warnings,
                       const std::vector<PolicyError> &errors, const char *who)
{
    say_errors(result, warnings, ": warning: ", who);
    say_errors(result, errors, ": ", who);
    if (!errors.empty() && result->ok())
        result->failed = PolicyFailure::Errors;
}
