/*
 * Converts between the manager's node lists and a one-line-per-record text, so that tests can
 * write a database and compare it as a string. parse() builds records, their children and their
 * entries from that text, and render() walks the same three levels back into it. Both directions
 * have to agree on the notation: a word or separator changed in one must be changed in the other.
 * Node types without a word of their own are rendered as a question mark and their code. The usage
 * text that the program is expected to print is put together here as well.
 */
#include "apo_fixture.h"

#include <cstring>

namespace apotest {

namespace {

// The length alone decides the form: 4 bytes print as IPv4, 16 as IPv6, and any other length as x:
// with two hex digits a byte, so a damaged address still shows up. The bytes 0a ff become x:0aff.
std::string address_text(const SPFNode *entry)
{
    char text[INET6_ADDRSTRLEN];
    int family = entry->data_length == 4 ? AF_INET : entry->data_length == 16 ? AF_INET6 : 0;
    if (family != 0 && inet_ntop(family, entry->data, text, sizeof text) != nullptr)
        return text;
    std::string hex = "x:";
    static const char digits[] = "0123456789abcdef";
    for (uint64_t i = 0; i < entry->data_length; i++) {
        // The cast matters where char is signed: a byte of 0x80 or more would be negative, and so
        // would the index into digits. For 0xaf the two lines append a and f.
        hex += digits[static_cast<unsigned char>(entry->data[i]) >> 4];
        hex += digits[static_cast<unsigned char>(entry->data[i]) & 15];
    }
    return hex;
}

// "?" and the code of a type that the notation has no word for. Built by
// appending: g++ 12 warns (-Wrestrict, wrongly) on a literal + a temporary.
std::string unknown_type_text(uint16_t type)
{
    std::string text = "?";
    return text.append(std::to_string(type));
}

std::string entry_text(const SPFNode *entry)
{
    // Built from pointer and length, so the data needs no terminating zero and embedded zeros are
    // kept. A null pointer gives an empty string.
    std::string data(entry->data ? entry->data : "", entry->data ? entry->data_length : 0);
    switch (entry->type) {
    case QV_SANDBOX_ROOT_DIR: return "d:" + data;
    case QV_SANDBOX_W_ROOT_DIR: return "D:" + data;
    case QV_SANDBOX_FILE: return "f:" + data;
    case QV_SANDBOX_W_FILE: return "F:" + data;
    case QV_NET_IP_ADDRESS: return address_text(entry);
    default: return unknown_type_text(entry->type) + ":" + data;
    }
}

// A child is recognised by its type together with is_meta. A program entry flagged as a group, or
// a group not flagged as one, is rendered as unknown and so fails the comparison.
std::string child_text(const SPFNode *child)
{
    std::string data(child->data ? child->data : "", child->data ? child->data_length : 0);
    if (!child->is_meta && child->type == QV_REG_PROG_PATH)
        return "prog " + data;
    if (!child->is_meta && child->type == QV_INTERPRETER_PATH)
        return "interp " + data;
    if (child->is_meta && (child->type == QV_SANDBOX_FILES || child->type == QV_NET_LOCATIONS)) {
        std::string text = child->type == QV_SANDBOX_FILES ? "files" : "net";
        // An empty group runs the loop zero times and renders as the bare word files or net, which
        // parse_child() reads back as an empty group.
        for (const SPFNode *e = child->first_child; e != nullptr; e = e->next)
            text.append(" ").append(entry_text(e));
        return text;
    }
    return unknown_type_text(child->type);
}

SPFNode *new_data(uint16_t type, const std::string &bytes)
{
    return copy_data_and_create_node(type, bytes.size(), bytes.data());
}

SPFNode *parse_entry(const std::string &token)
{
    static const struct {
        const char *prefix;
        uint16_t type;
    } kinds[] = {{"d:", QV_SANDBOX_ROOT_DIR},
                 {"D:", QV_SANDBOX_W_ROOT_DIR},
                 {"f:", QV_SANDBOX_FILE},
                 {"F:", QV_SANDBOX_W_FILE}};
    for (const auto &k : kinds) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        if (token.rfind(k.prefix, 0) == 0)
            return new_data(k.type, token.substr(2));
    }
    // Large enough for either family; an IPv4 address fills only the first 4 bytes, and only those
    // are passed on.
    unsigned char address[16];
    if (inet_pton(AF_INET, token.c_str(), address) == 1)
        return new_data(QV_NET_IP_ADDRESS, std::string(reinterpret_cast<char *>(address), 4));
    if (inet_pton(AF_INET6, token.c_str(), address) == 1)
        return new_data(QV_NET_IP_ADDRESS, std::string(reinterpret_cast<char *>(address), 16));
    if (token.rfind("x:", 0) == 0) {
        std::string bytes;
        // Takes two digits at a time after the x: mark. For x:0aff it reads 0a at position 2 and
        // ff at position 4, giving two bytes.
        for (size_t i = 2; i + 1 < token.size(); i += 2)
            bytes += static_cast<char>(std::stoi(token.substr(i, 2), nullptr, 16));
        return new_data(QV_NET_IP_ADDRESS, bytes);
    }
    // Marks the test as failed without stopping it, so a mistyped entry is reported by its text.
    ADD_FAILURE() << "bad entry in a test database: " << token;
    return nullptr;
}

SPFNode *parse_child(const std::string &segment)
{
    std::istringstream words(segment);
    std::string kind;
    words >> kind;
    if (kind == "prog" || kind == "interp") {
        // Everything after the word and one blank is the path, so a program path may contain
        // blanks. Entries in a group are split at blanks and may not.
        std::string path = segment.substr(kind.size() + 1);
        return new_data(kind == "prog" ? QV_REG_PROG_PATH : QV_INTERPRETER_PATH, path);
    }
    SPFNode *group =
        SPFNode_new_meta_node(kind == "files" ? QV_SANDBOX_FILES : QV_NET_LOCATIONS, 0, nullptr);
    // Points to the last entry linked so far. While it is null the next entry becomes the group's
    // first child, otherwise it follows the last one, which keeps the order of the text.
    SPFNode *last = nullptr;
    for (std::string token; words >> token;) {
        SPFNode *entry = parse_entry(token);
        (last ? last->next : group->first_child) = entry;
        last = entry;
    }
    return group;
}

}  // namespace

// An empty list gives an empty string. Records are joined by a newline with none after the last,
// the form the expected strings in the tests use.
std::string render(const SPFNode *first)
{
    std::string text;
    for (const SPFNode *record = first; record != nullptr; record = record->next) {
        if (!text.empty())
            text += "\n";
        // Marks a record whose own type or group flag is wrong; its children are still rendered
        // after the mark.
        if (record->type != QV_SANDBOX_RECORD || !record->is_meta)
            text += "?";
        std::string line;
        for (const SPFNode *child = record->first_child; child != nullptr; child = child->next)
            line.append(line.empty() ? "" : " | ").append(child_text(child));
        text += line.empty() ? "(empty record)" : line;
    }
    return text;
}

// Empty text yields a null list, because getline delivers no line at all.
SPFNode *parse(const std::string &text)
{
    SPFNode *first = nullptr, *last_record = nullptr;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        SPFNode *record = SPFNode_new_meta_node(QV_SANDBOX_RECORD, 0, nullptr);
        SPFNode *last = nullptr;
        size_t start = 0;
        // The words for an empty record skip the loop, which leaves a record node without
        // children.
        while (start <= line.size() && line != "(empty record)") {
            size_t bar = line.find(" | ", start);
            // When no separator is left, npos as the length makes substr take the rest of the
            // line.
            std::string segment = line.substr(start, bar == std::string::npos ? bar : bar - start);
            SPFNode *child = parse_child(segment);
            (last ? last->next : record->first_child) = child;
            last = child;
            if (bar == std::string::npos)
                break;
            // Steps over the three characters of the separator. In "prog /a | net ::1" it is found
            // at 8, so the next segment starts at 11.
            start = bar + 3;
        }
        (last_record ? last_record->next : first) = record;
        last_record = record;
    }
    return first;
}

// n is the program name as it should appear in each usage line. The line breaks of the output are
// the \n marks; where the literals are split in the source has no meaning.
std::string usage_text(const std::string &n)
{
    // Kept apart because the same note follows both forms of add.
    const std::string w = "       note: placing a capital 'W' before the dir/file grants write "
                          "access; the\n       default is read-only\n";
    return "Usage: \n--Generally\n   " + n + " <command> [options]\n" +
           "    commands: add, del, list, mod, remove, view\n--Specifically, by command\n   " + n +
           " add -x <program name, including path>\n       [-I (is an interpreter program)] [-d "
           "[W]<permitted root dir>]\n       [-f [W]<permitted file>] [-n <network location>]\n" +
           w + "   " + n +
           " add (-r <record number> | -x <program name,\n       including path>) -d "
           "[W]<permitted root dir> | -f [W]<permitted file> |\n       -n <network location>\n" +
           w + "   " + n + " del <record number>\n   " + n + " list\n   " + n +
           " mod -r <record number>\n       -x <new program name, including path> | -i (0|1) "
           "|\n       -d <current permitted root dir> (-c [W]<changed permitted root dir> |\n  "
           "     -w (R|W)) | -f <current permitted file> (-e [W]<exchanged permitted file>\n    "
           "   | -y (R|W)) | -n <network location> -m <modified network location>\n" +
           "       note: setting the interpreter option to 1 designates program as an\n       "
           "interpreter, setting it to 0 designates it as an ordinary program\n   " +
           n +
           " remove -r <record number>\n       -d <permitted root dir> | -f <permitted file> | "
           "-n <network location>\n   " +
           n + " view (-r <record number> | -a) [(-D|-N)]\n" +
           "       notes: -r displays the selected record, -a displays all records;\n" +
           "       -D displays only permitted root directories, -N displays only\n       "
           "network locations, the default is to display both\n" +
           "--Additional usages\n   " + n + " --help\n   " + n + " --version\n";
}

}  // namespace apotest
