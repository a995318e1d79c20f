/*
 * Decodes UTF-8 and writes bytes in two printable forms, backslash escapes and JSON strings. Both
 * writers walk the input once and rely on utf8_sequence to tell a valid sequence from a stray
 * byte, then on hidden_character to decide whether a valid one may appear as it is. The escaped
 * form is produced as pieces handed to a callback, so one walk serves a string, a stream or the
 * inside of a JSON string. Nothing is kept between calls.
 */
#include "text_bytes.h"

#include <array>

size_t utf8_sequence(std::string_view bytes, char32_t *code)
{
    const auto lead = static_cast<unsigned char>(bytes[0]);
    size_t length;
    char32_t c, least;
    // c0 and c1 could only start overlong forms of ASCII, so two-byte leads begin at c2.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, c = lead & 0x1f, least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, c = lead & 0x0f, least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, c = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (size_t i = 1; i < length; i++) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 2, then 0x82, then 0x20ac.
        c = c << 6 | (next & 0x3f);
    }
    // The lead byte alone does not rule these out: e0 80 80 decodes to 0, below the least 0x800,
    // and f4 90 80 80 to 0x110000.
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    *code = c;
    return length;
}

bool hidden_character(char32_t c)
{
    // True for all of ASCII too, so callers ask only about code points decoded from longer
    // sequences.
    return c <= 0x9f || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void escape_text_pieces(std::string_view bytes,
                        void (*put)(void *sink, const char *data, size_t size), void *sink)
{
    static const char digits[] = "0123456789abcdef";
    auto hex = [&](unsigned char c) {
        const char piece[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
        put(sink, piece, sizeof piece);
    };
    // Printable ASCII but the backslash goes as it is, in runs: nearly every
    // path is one run. A space is escaped at either end (a tab, a control
    // character, always).
    static constexpr auto plain = [] {
        std::array<bool, 256> table{};
        for (int c = 0x20; c < 0x7f; c++)
            table[c] = c != '\\';
        return table;
    }();
    const size_t n = bytes.size();
    const bool blank_first = n > 0 && bytes[0] == ' ';
    // Needs two bytes, so that a lone space, already taken as the first blank, is not written
    // twice.
    const bool blank_last = n > 1 && bytes[n - 1] == ' ';
    const size_t end = blank_last ? n - 1 : n;
    size_t i = 0;
    if (blank_first) {
        hex(' ');
        i = 1;
    }
    for (; i < end; i++) {
        size_t run = i;
        while (run < end && plain[static_cast<unsigned char>(bytes[run])])
            run++;
        if (run > i) {
            put(sink, bytes.data() + i, run - i);
            // The loop's own increment then lands on the first byte after the run.
            i = run - 1;
            continue;
        }
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\') {
            put(sink, "\\\\", 2);
        } else if (c < 0x80) {
            hex(c);
        } else {
            char32_t code;
            size_t length = utf8_sequence(bytes.substr(i), &code);
            if (length == 0 || hidden_character(code)) {
                // Escapes every byte of a hidden character, U+200E as \xe2\x80\x8e, but only one
                // byte where no sequence is valid, so that decoding resumes at the very next byte.
                for (size_t stop = i + (length > 0 ? length : 1); i < stop; i++)
                    hex(static_cast<unsigned char>(bytes[i]));
            } else {
                put(sink, bytes.data() + i, length);
                i += length;
            }
            // Both branches leave i just past what they wrote; this offsets the loop's increment.
            i--;
        }
    }
    if (blank_last)
        hex(' ');
}

std::string escape_text(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    escape_text_pieces(bytes, put_into_string, &out);
    return out;
}

void write_escaped_text(std::string_view bytes, FILE *out)
{
    escape_text_pieces(bytes, put_into_stream, out);
}

void put_into_stream(void *stream, const char *data, size_t size)
{
    fwrite_unlocked(data, 1, size, static_cast<FILE *>(stream));
}

void put_into_string(void *text, const char *data, size_t size)
{
    static_cast<std::string *>(text)->append(data, size);
}

// The inside of a JSON string, without its quotes; BYTES as
// write_json_bytes writes them.
static void write_json_characters(std::string_view text, FILE *out, bool bytes = false)
{
    for (size_t i = 0; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        char32_t code;
        size_t length;
        if (c == '"' || c == '\\') {
            fprintf(out, "\\%c", c);
        } else if (c < 0x20 || c == 0x7f) {
            fprintf(out, "\\u%04x", c);
        } else if (c < 0x80) {
            fputc(c, out);
        } else if ((length = utf8_sequence(text.substr(i), &code)) == 0) {
            fprintf(out, bytes ? "\\u%04x" : "\\\\x%02x", c);
        } else {
            if (hidden_character(code) && !(bytes && code <= 0x9f))
                fprintf(out, "\\u%04x", static_cast<unsigned>(code));
            else
                fwrite(text.data() + i, 1, length, out);
            i += length - 1;
        }
    }
}

void write_json_text(std::string_view text, FILE *out)
{
    fputc('"', out);
    write_json_characters(text, out);
    fputc('"', out);
}

void write_json_bytes(std::string_view bytes, FILE *out)
{
    fputc('"', out);
    write_json_characters(bytes, out, true);
    fputc('"', out);
}

// The escaped form comes in pieces that never cut a UTF-8 sequence, so
// each is written as JSON characters alone.
void put_into_json_string(void *stream, const char *data, size_t size)
{
    // The backslashes of the escaped form are escaped again here: a piece \x09 goes out as \\x09.
    write_json_characters(std::string_view(data, size), static_cast<FILE *>(stream));
}
