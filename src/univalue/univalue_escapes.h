#ifndef VK_UNIVALUE_UNIVALUE_ESCAPES_H
#define VK_UNIVALUE_UNIVALUE_ESCAPES_H

#include <array>
#include <cstdint>
#include <string_view>

/**
 * How the writer spells each byte inside a JSON string. An empty entry means
 * the byte is copied as it is: everything from 0x80 up (no UTF-8 check on
 * output), and "/" too. Built at compile time so the table cannot drift from
 * its rule.
 */
struct JsonEscapeTable {
    std::array<std::array<char, 6>, 256> text{};
    std::array<uint8_t, 256> len{};

    constexpr std::string_view operator[](unsigned char c) const { return {text[c].data(), len[c]}; }
};

inline constexpr JsonEscapeTable JSON_ESCAPES = [] {
    JsonEscapeTable t;
    const auto set = [&t](unsigned char c, std::string_view s) {
        for (size_t i = 0; i < s.size(); ++i) t.text[c][i] = s[i];
        t.len[c] = static_cast<uint8_t>(s.size());
    };
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        set(static_cast<unsigned char>(c), std::string_view(u, 6));
    }
    set(0x7F, "\\u007f");
    set('\b', "\\b");
    set('\t', "\\t");
    set('\n', "\\n");
    set('\f', "\\f");
    set('\r', "\\r");
    set('"', "\\\"");
    set('\\', "\\\\");
    return t;
}();

#endif // VK_UNIVALUE_UNIVALUE_ESCAPES_H
