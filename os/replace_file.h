// Replacing a whole file so that it is never lost or half written: the
// databases and the settings files are stored this way.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <string_view>

// The name of the new file that a replacement of the file NAME writes
// beside it, until it is renamed over NAME: ".<stem>.<suffix>", the stem
// NAME whole unless the name would then be too long for a file, the suffix
// new_file_suffix_length of new_file_letters. Whoever writes a file this
// way names its new file so, and whoever clears what a killed run left
// knows it by this form alone.
inline constexpr size_t new_file_suffix_length = 8;
inline constexpr char new_file_letters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
size_t new_file_stem_length(size_t name_length);
// Whether ENTRY has the form of a new file beside some file, and whether
// it is a new file beside the file NAME.
bool has_new_file_form(std::string_view entry);
bool is_new_file_of(std::string_view entry, std::string_view name);

// Fills the new file through its descriptor; returns 0 or an error number.
using replace_file_writer = int (*)(int fd, const void *context);

// Replaces the content of the file at path with what write_content puts in
// a new file. Symbolic links are followed: the file they name is replaced
// (or created) and the links stay. The new file is made beside the old one
// in the form above, with a random suffix, private until it has the old file's
// owner and mode (a file that did not exist gets new_mode less the umask),
// is flushed to disk, renamed over the old one, and the directory is
// flushed. Allocates nothing, so it also works when memory has run out.
// Returns 0, or the error number of the step that failed. A failure before
// the rename leaves the old file as it was and no new file; after it (the
// directory flush) the new content is in place but may not survive a power
// cut. A file system that cannot flush directories (EINVAL) is no failure.
int replace_file(const char *path, mode_t new_mode, replace_file_writer write_content,
                 const void *context);

// The same in two steps, for a change of several files that puts none of
// them in place before all are written and flushed: prepare makes the new
// file, with the old one's owner and mode, and flushes it (0, or the error
// number, with nothing left behind); commit renames it over the old one and
// flushes the directory (0 or the error number, as for replace_file); and
// abandon removes a prepared file that will not be put in place. A prepared
// replacement owns its new file: whatever is neither committed nor
// abandoned when it goes out of scope is abandoned then, so no failure
// path has to remember it.
struct PreparedReplacement {
    char target[PATH_MAX];
    char new_file[PATH_MAX];
    bool ready = false;

    PreparedReplacement() = default;
    PreparedReplacement(PreparedReplacement &&other) noexcept;
    PreparedReplacement &operator=(PreparedReplacement &&) = delete;
    PreparedReplacement(const PreparedReplacement &) = delete;
    PreparedReplacement &operator=(const PreparedReplacement &) = delete;
    ~PreparedReplacement();
};
int replace_file_prepare(const char *path, mode_t new_mode, replace_file_writer write_content,
                         const void *context, PreparedReplacement *prepared);
int replace_file_commit(PreparedReplacement *prepared);
void replace_file_abandon(PreparedReplacement *prepared);

// The same for the file NAME (no slash in it) in the open directory DIR,
// without following any link: a symbolic link or anything else but a
// regular file at NAME is replaced itself, never written through, and the
// new file then gets new_mode less the umask. DIR must be opened for
// reading (it is flushed). For a path that an ordinary user may shape,
// once its directory has been opened safely. VET, where there is one, is
// given the file whose owner and mode the new one would take over (none
// when NAME is not a regular file), as it is found here and before
// anything is made; whatever else than 0 it returns is returned with
// nothing changed. What a caller vets this way is what is taken over, not
// what an earlier look of its own found, which a user may have changed.
typedef int (*replace_file_vet)(const struct stat *old, const void *context);
int replace_file_at(int dir, const char *name, mode_t new_mode, replace_file_writer write_content,
                    const void *context, replace_file_vet vet = nullptr);

// The same in two steps, for a change of several files of one directory,
// and for many of them at once: prepare makes the new file beside NAME in
// DIR as replace_file_at does, vetted by VET where there is one, and
// flushes it unless FLUSH is false; commit renames it over NAME and
// flushes the directory unless FLUSH_DIR is false; abandon removes
// it. A caller that flushes neither flushes all the new files of its
// change with flush_file_system before it commits any, and the directory
// with flush_directory after the last rename, two waits for the disk in
// all instead of two a file. The new file's name is NEW_FILE where one is
// given (from new_file_name, in the form above), or random: a caller that
// names its new files by their place in the change takes the same names
// when it runs again, and so meets what a killed run left even where a
// stem cut short says nothing of the file it was for. Prepare returns 0,
// EEXIST when NEW_FILE is taken (nothing is then made), or the error number
// of the step that failed, with nothing left behind; commit 0 or the
// error number of the rename (the new file is then removed) or of the
// directory's flush. DIR must stay open until the replacement is committed
// or abandoned, which owns its new file as PreparedReplacement does.
struct ReplaceAtSteps {
    mode_t new_mode;
    replace_file_writer write_content;
    const void *context;
    replace_file_vet vet = nullptr;
    const char *new_file = nullptr;
    bool flush = true;
};
struct PreparedReplacementAt {
    int dir = -1;
    char name[NAME_MAX + 1];
    char new_file[NAME_MAX + 1];
    bool ready = false;

    PreparedReplacementAt() = default;
    PreparedReplacementAt(const PreparedReplacementAt &) = delete;
    PreparedReplacementAt &operator=(const PreparedReplacementAt &) = delete;
    ~PreparedReplacementAt();
};
int replace_file_prepare_at(int dir, const char *name, const ReplaceAtSteps &steps,
                            PreparedReplacementAt *prepared);
int replace_file_commit_at(PreparedReplacementAt *prepared, bool flush_dir = true);
void replace_file_abandon(PreparedReplacementAt *prepared);

// The name of the new file beside the file NAME that is numbered NUMBER, in
// the form above: the suffix is NUMBER's last digits in base 36.
void new_file_name(std::string_view name, size_t number, char (&out)[NAME_MAX + 1]);

// Flushes what was written on the file system of the open file FD (all the
// new files of a change in one wait), or the open directory DIR, where a
// file system that cannot flush directories (EINVAL) is no failure. 0, or
// the error number.
int flush_file_system(int fd);
int flush_directory(int dir);

// Removes the new file that replace_file_at is writing, if any, so that a
// program that must end in the middle of it (out of memory) leaves the old
// file as it was and nothing beside it. Safe in a signal handler.
void abandon_replacement();

// Removes the new files that replacements of the file at path left behind
// when they were killed before their rename. Only safe while no replacement
// of that file can be under way (under the writers' lock).
void remove_replace_leftovers(const char *path);

// Opens the directory that holds path (read-only, for flushing, scanning or
// locking it). Returns the descriptor, or -1 with errno set.
int open_directory_of(const char *path);
