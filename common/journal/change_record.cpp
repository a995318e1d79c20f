#include "change_record.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libaudit.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "text_bytes.h"

namespace {

struct KindInfo {
    const char *event;
    const char *message_id;
    int audit_type;  // 0: not a change of the protection, no audit record
};

// The identifiers are fixed for good: scripts and the catalog match on them.
const KindInfo kinds[CHANGE_KIND_COUNT] = {
    {"apo-add", "b0e66e4cda2f49dbbf11ad6abfe92aee", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"apo-delete", "875790706b9b4167b58c6b64898348f2", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"apo-remove", "851bfdccd31244a3a3432422679acc0c", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"apo-modify", "da7919aeeb8b406f9cf952340ddbfb01", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"shim-add", "3e2d51cd044e4db88573559760cc0ce3", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"shim-delete", "5e2ec41394bb4fc6a89b9c14c9d33c1a", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"shim-modify", "0a983333e9f940ad8ab64c927f43e3e9", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"backup-root-add", "f979099d2a454e0ca7e38cd17280f8c3", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"backup-root-delete", "33fe74db876840879d7b2db3302a4b44", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"policy-apply", "27e44ba45b154012bdbef3966748014e", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"monitor-state", "79ef7119deaf47a6ab1ef42910d76727", AUDIT_USER_MAC_STATUS},
    {"activate", "aa362506b2ba419bb3de58bc2bf8548e", AUDIT_USER_MAC_STATUS},
    {"lockdown", "b1deb7c4c2c74930a3c7e34cf98dd737", AUDIT_USER_MAC_STATUS},
    {"unlock", "b82c7600583d45728d5ffee640341870", AUDIT_USER_MAC_STATUS},
    {"version-replace", "75ef5f9f7a854003bd69671aed1d4da0", 0},
    {"version-prune", "ea5a8f3cba47428a897bc0d6e45110e1", 0},
    {"init", "3ea2dfe773294c1685c75160df4fb3be", AUDIT_USER_MAC_CONFIG_CHANGE},
    {"package-pre", "8ce6be99e18b4af8bbde1a1267dc2849", AUDIT_USER_MAC_STATUS},
    {"package-post", "2db371da80b44f75ba31ae3d239f0a95", AUDIT_USER_MAC_STATUS},
};

const char *const result_words[] = {"done", "refused", "failed"};

constexpr const char *kJournalSocket = "/run/systemd/journal/socket";

// The journal's and the audit subsystem's libraries are loaded when a change
// is first recorded, not at every start: with what they load in turn they
// would double the start of a program that is only asked to list or to
// read, or that refuses before it changes anything. The functions are
// found by the names and types of the headers the suite was built with, in
// the libraries of that interface's version.
struct JournalCalls {
    decltype(&sd_journal_sendv) sendv;
};

struct AuditCalls {
    decltype(&audit_open) open;
    decltype(&audit_close) close;
    decltype(&audit_log_user_message) log_user_message;
    decltype(&audit_value_needs_encoding) value_needs_encoding;
};

// A function as a linked call would find it: a definition the process
// already has (a preloaded library's, such as a test's stand-in for the
// audit sender) comes before the library's own.
template <typename Function>
bool find_function(void *library, const char *name, Function *function)
{
    void *found = dlsym(RTLD_DEFAULT, name);
    if (found == nullptr)
        found = dlsym(library, name);
    *function = reinterpret_cast<Function>(found);
    return found != nullptr;
}

bool load_journal(JournalCalls *calls)
{
    void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr && find_function(library, "sd_journal_sendv", &calls->sendv);
}

bool load_audit(AuditCalls *calls)
{
    void *library = dlopen("libaudit.so.1", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr && find_function(library, "audit_open", &calls->open) &&
           find_function(library, "audit_close", &calls->close) &&
           find_function(library, "audit_log_user_message", &calls->log_user_message) &&
           find_function(library, "audit_value_needs_encoding", &calls->value_needs_encoding);
}

// The calls of a library, loaded at the first use. One that cannot be
// loaded is said once, with what the record lacks without it (WITHOUT), and
// the change goes on. Not where memory ran out: the program tells of that
// itself, and the record is given up as one that nobody takes.
template <typename Calls>
const Calls *loaded(bool (*load)(Calls *), const char *without)
{
    static Calls calls;
    static int state = 0;  // 1 loaded, -1 cannot be
    if (state == 0) {
        errno = 0;
        state = load(&calls) ? 1 : -1;
        if (state < 0 && errno != ENOMEM)
            fprintf(stderr, "%s: %s; %s\n", program_invocation_short_name, dlerror(), without);
    }
    return state > 0 ? &calls : nullptr;
}

// A journal or audit daemon that does not take an entry at once (its queue
// full, the daemon stopped) must not hold up the change that was made: a
// timer interrupts the blocked send, and keeps doing so, until the record
// is given up.
class TimeBudget {
public:
    TimeBudget()
    {
        struct sigaction quiet = {};
        quiet.sa_handler = [](int) {};
        sigemptyset(&quiet.sa_mask);
        armed_ = sigaction(SIGALRM, &quiet, &saved_action_) == 0;
        struct itimerval budget = {{0, 50000}, {0, 250000}};
        if (armed_ && setitimer(ITIMER_REAL, &budget, &saved_timer_) != 0) {
            sigaction(SIGALRM, &saved_action_, nullptr);
            armed_ = false;
        }
    }
    ~TimeBudget()
    {
        if (!armed_)
            return;
        setitimer(ITIMER_REAL, &saved_timer_, nullptr);
        sigaction(SIGALRM, &saved_action_, nullptr);
    }
    TimeBudget(const TimeBudget &) = delete;
    TimeBudget &operator=(const TimeBudget &) = delete;

private:
    bool armed_ = false;
    struct sigaction saved_action_ = {};
    struct itimerval saved_timer_ = {};
};

// Fields are laid out in one buffer, "NAME=value" each, as the journal
// takes them. A value that does not fit whole is cut, and NAME_CUT beside it
// tells the size of the whole value; room for that field is always kept.
struct Fields {
    static constexpr size_t kCutRoom = 64;  // "NAME_CUT=" and a size
    char buffer[96 * 1024];
    size_t used = 0;
    struct iovec iov[32];
    int count = 0;

    bool put(const char *name, size_t name_size, std::string_view value)
    {
        if (count == static_cast<int>(sizeof iov / sizeof iov[0]))
            return false;
        char *start = buffer + used;
        memcpy(start, name, name_size);
        start[name_size] = '=';
        memcpy(start + name_size + 1, value.data(), value.size());
        iov[count].iov_base = start;
        iov[count].iov_len = name_size + 1 + value.size();
        used += iov[count].iov_len;
        count++;
        return true;
    }

    // WHOLE: the size of the value of which VALUE is the beginning, when it
    // was cut before it came here.
    void add(const char *name, std::string_view value, size_t whole = 0)
    {
        size_t name_size = strlen(name);
        if (name_size + 5 + kCutRoom > sizeof buffer - used ||
            count + 2 > static_cast<int>(sizeof iov / sizeof iov[0]))
            return;
        size_t room = sizeof buffer - used - name_size - 1 - kCutRoom;
        if (value.size() > room) {
            whole = whole > value.size() ? whole : value.size();
            value = value.substr(0, room);
        }
        if (!put(name, name_size, value) || whole <= value.size())
            return;
        char cut_name[48], size[24];
        int cut_size = snprintf(cut_name, sizeof cut_name, "%s_CUT", name);
        int digits = snprintf(size, sizeof size, "%zu", whole);
        if (cut_size > 0 && static_cast<size_t>(cut_size) < sizeof cut_name)
            put(cut_name, static_cast<size_t>(cut_size),
                std::string_view(size, static_cast<size_t>(digits)));
    }
};

// The login uid of the session the change came from, as the kernel keeps
// it; empty when it cannot be read or is unset.
std::string_view login_uid(char *buffer, size_t size)
{
    int fd = open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    ssize_t n = read(fd, buffer, size);
    close(fd);
    if (n <= 0)
        return {};
    std::string_view uid(buffer, static_cast<size_t>(n));
    while (!uid.empty() && (uid.back() == '\n' || uid.back() == ' '))
        uid.remove_suffix(1);
    // (uid_t)-1: no login session set one, nothing to name.
    if (uid == "4294967295")
        return {};
    return uid;
}

bool journal_listening()
{
    struct stat st;
    return stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

void send_journal(const JournalCalls &journal, const Change &change, const KindInfo &kind)
{
    static Fields fields;  // large for the stack of a small program's main
    fields.used = 0;
    fields.count = 0;
    char uid_buffer[16];
    fields.add("MESSAGE", std::string_view(change.message, change.message_size));
    fields.add("PRIORITY", change.result == CHANGE_DONE ? "5" : "4");
    fields.add("SYSLOG_FACILITY", "10");
    fields.add("SYSLOG_IDENTIFIER", program_invocation_short_name);
    fields.add("MESSAGE_ID", kind.message_id);
    fields.add("QV_EVENT", kind.event);
    if (!change.object.empty())
        fields.add("QV_OBJECT", change.object, change.object_whole);
    if (!change.old_value.empty())
        fields.add("QV_OLD", change.old_value, change.old_whole);
    if (!change.new_value.empty())
        fields.add("QV_NEW", change.new_value, change.new_whole);
    fields.add("QV_RESULT", result_words[change.result]);
    std::string_view uid = login_uid(uid_buffer, sizeof uid_buffer);
    if (!uid.empty())
        fields.add("QV_LOGIN_UID", uid);
    const char *sudo_user = getenv("SUDO_USER");
    if (sudo_user != nullptr && *sudo_user != '\0')
        fields.add("QV_SUDO_USER", sudo_user);
    for (const ChangeField &field : change.more) {
        if (field.name != nullptr)
            fields.add(field.name, field.value);
    }
    journal.sendv(fields.iov, fields.count);
}

void send_syslog(const Change &change)
{
    openlog(program_invocation_short_name, LOG_PID, LOG_AUTHPRIV);
    syslog(change.result == CHANGE_DONE ? LOG_NOTICE : LOG_WARNING, "%.*s",
           static_cast<int>(change.message_size), change.message);
    closelog();
}

// The room of an audit message's own words: the kernel takes at most
// AUDIT_MESSAGE_TEXT_MAX bytes of text, and audit_log_user_message adds
// " exe=... hostname=... addr=... terminal=... res=..." to ours, the
// program's path in hexadecimal at worst.
size_t audit_room()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    size_t exe_size = n > 0 ? static_cast<size_t>(n) : PATH_MAX;
    size_t theirs = 2 * exe_size + 512;
    return theirs < AUDIT_MESSAGE_TEXT_MAX ? AUDIT_MESSAGE_TEXT_MAX - theirs : 0;
}

struct AuditPart {
    const char *name;
    std::string_view value;
    size_t whole;  // of which value is the beginning; 0: value is whole
};

// " name=VALUE" as the audit tools write a value (quoted, or in hexadecimal
// where it holds what they cannot trust), in at most ROOM bytes at OUT, and
// " name_cut=SIZE" after it when it is not whole. A value that does not fit
// is cut when MAY_CUT, else not written. The bytes written, 0 for none.
size_t put_audit_part(const AuditCalls &audit, char *out, size_t room, const AuditPart &part,
                      bool may_cut)
{
    constexpr size_t kCutRoom = 32;  // " name_cut=" but the name, and a size
    const std::string_view value = part.value;
    const bool hex = audit.value_needs_encoding(value.data(), static_cast<unsigned>(value.size()));
    const size_t name_size = strlen(part.name);
    const size_t bare = 1 + name_size + 1 + (hex ? 0 : 2);  // " name=" and the quotes
    size_t bytes = value.size();
    size_t whole = part.whole > bytes ? part.whole : 0;
    if (bare + (hex ? 2 * bytes : bytes) + (whole > 0 ? name_size + kCutRoom : 0) > room) {
        if (!may_cut || bare + name_size + kCutRoom >= room)
            return 0;
        const size_t left = room - bare - name_size - kCutRoom;
        whole = whole > 0 ? whole : bytes;
        bytes = hex ? left / 2 : left;
    }
    char *at = out + snprintf(out, room, " %s=", part.name);
    if (hex) {
        static const char digits[] = "0123456789ABCDEF";
        for (size_t i = 0; i < bytes; i++) {
            const unsigned char byte = static_cast<unsigned char>(value[i]);
            *at++ = digits[byte >> 4];
            *at++ = digits[byte & 15];
        }
    } else {
        *at++ = '"';
        memcpy(at, value.data(), bytes);
        at += bytes;
        *at++ = '"';
    }
    if (whole > 0)
        at += snprintf(at, room - static_cast<size_t>(at - out), " %s_cut=%zu", part.name, whole);
    return static_cast<size_t>(at - out);
}

// "op=EVENT object=... old=... new=..." in one record where one message
// holds them all, else a record for each value.
void send_audit(const AuditCalls &audit, const Change &change, const KindInfo &kind)
{
    static char message[AUDIT_MESSAGE_TEXT_MAX + 1];
    const size_t room = audit_room();
    const size_t op_size =
        static_cast<size_t>(snprintf(message, sizeof message, "op=%s", kind.event));
    if (op_size >= room)
        return;
    int fd = audit.open();
    if (fd < 0)
        return;
    const AuditPart parts[] = {{"object", change.object, change.object_whole},
                               {"old", change.old_value, change.old_whole},
                               {"new", change.new_value, change.new_whole}};
    const int success = change.result == CHANGE_DONE ? 1 : 0;
    size_t together = op_size;
    for (const AuditPart &part : parts) {
        if (part.value.empty())
            continue;
        size_t size = put_audit_part(audit, message + together, room - together, part, false);
        if (size == 0) {
            together = 0;
            break;
        }
        together += size;
    }
    if (together > 0) {
        message[together] = '\0';
        audit.log_user_message(fd, kind.audit_type, message, nullptr, nullptr, nullptr, success);
    } else {
        for (const AuditPart &part : parts) {
            size_t size = part.value.empty() ? 0
                                             : put_audit_part(audit, message + op_size,
                                                              room - op_size, part, true);
            if (size == 0)
                continue;
            message[op_size + size] = '\0';
            audit.log_user_message(fd, kind.audit_type, message, nullptr, nullptr, nullptr,
                                   success);
        }
    }
    audit.close(fd);
}

void append(Change *change, const char *data, size_t size)
{
    constexpr size_t kCut = 3;  // "..."
    const size_t room = sizeof change->message - 1;
    if (change->message_size >= room)
        return;
    if (change->message_size + size > room - kCut) {
        size_t fits = room - kCut > change->message_size ? room - kCut - change->message_size : 0;
        memcpy(change->message + change->message_size, data, fits);
        memcpy(change->message + change->message_size + fits, "...", kCut);
        change->message_size = room;
    } else {
        memcpy(change->message + change->message_size, data, size);
        change->message_size += size;
    }
    change->message[change->message_size] = '\0';
}

}  // namespace

void change_words(Change *change, const char *format, ...)
{
    char words[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(words, sizeof words, format, ap);
    va_end(ap);
    if (n > 0)
        append(change, words,
               static_cast<size_t>(n) < sizeof words ? static_cast<size_t>(n) : sizeof words - 1);
}

void change_shown(Change *change, std::string_view bytes)
{
    escape_text_pieces(
        bytes,
        [](void *sink, const char *data, size_t size) {
            append(static_cast<Change *>(sink), data, size);
        },
        change);
}

void record_change(const Change &change)
{
    const int saved_errno = errno;
    const KindInfo &kind = kinds[change.kind];
    const JournalCalls *journal =
        journal_listening() ? loaded(load_journal, "the change goes to syslog, not to the journal")
                            : nullptr;
    const AuditCalls *audit =
        kind.audit_type != 0 ? loaded(load_audit, "the change has no audit record") : nullptr;
    {
        TimeBudget budget;
        if (journal != nullptr)
            send_journal(*journal, change, kind);
        else
            send_syslog(change);
        if (audit != nullptr)
            send_audit(*audit, change, kind);
    }
    errno = saved_errno;
}

const char *change_event(ChangeKind kind)
{
    return kinds[kind].event;
}

const char *change_message_id(ChangeKind kind)
{
    return kinds[kind].message_id;
}
