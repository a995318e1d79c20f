// Bytes that are meant to be text, as the suite writes them for people and
// for scripts: the one reader of UTF-8 sequences, the one test of the
// characters that a terminal or an editor does not show as themselves, the
// one writer of a JSON string, and the one walk over a text's lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence of 2 to 4 bytes at the start of
// BYTES (not empty), and its code point in *code; 0 when there is none (an
// overlong form, a surrogate, a code point beyond U+10FFFF, a sequence cut
// short).
size_t utf8_sequence(std::string_view bytes, char32_t *code);

// The characters beyond ASCII that a terminal or an editor does not show as
// themselves: the C1 controls, and the marks and overrides of direction.
bool hidden_character(char32_t c);

// The value of a hexadecimal digit of either case, or -1: what the escaped
// form and apt's %-encoding are read back with.
int hex_digit(char c);

// The suite's escaped form of bytes a user chose, as the policy text writes
// them and as messages show them: a backslash doubled; control characters,
// blanks at either end, the hidden characters and bytes that are no UTF-8
// as \xHH; everything else as it is. Each piece goes to put(data, size),
// so that a caller with a fixed buffer needs no allocation.
void escape_text_pieces(std::string_view bytes,
                        void (*put)(void *sink, const char *data, size_t size), void *sink);
std::string escape_text(std::string_view bytes);
// The same written straight into OUT, with no string made.
void write_escaped_text(std::string_view bytes, FILE *out);

// Sinks for pieces of text: a stdio stream (FILE), a std::string.
void put_into_stream(void *stream, const char *data, size_t size);
void put_into_string(void *text, const char *data, size_t size);

// Writes text as a JSON string: quotes, backslashes and control characters
// escaped; valid UTF-8 as it is, but for the hidden characters (written as
// \uXXXX); any other byte in the \xHH form that the policy text uses, so
// that a script sees a path as the policy text writes it.
void write_json_text(std::string_view text, FILE *out);
// Writes bytes as a JSON string that gives the same bytes back: as
// write_json_text, but a byte that is no UTF-8 as \u00HH (the reader takes
// \u0080 to \u00ff for that byte) and the C1 controls as they are, so that
// every path a kernel can hand back survives the round trip.
void write_json_bytes(std::string_view bytes, FILE *out);
// A sink that writes pieces of text into a JSON string on a stream (FILE),
// its quotes left to the caller: with escape_text_pieces, a user's bytes as
// a script reads them in a report, the form a person reads quoted once
// more. The pieces must not cut a UTF-8 sequence.
void put_into_json_string(void *stream, const char *data, size_t size);

// Calls line(LINE) for each line of TEXT, its newline left out; a last
// line without one is a line too.
template <typename Line>
void for_each_line(std::string_view text, Line line)
{
    while (!text.empty()) {
        size_t end = text.find('\n');
        line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

// Hashes std::string and std::string_view alike: with std::equal_to<>, a
// map of strings is searched with a view, without a copy of the key.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
