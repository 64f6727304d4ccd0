#ifndef VORLENT_UTIL_TRANSLATION_H
#define VORLENT_UTIL_TRANSLATION_H

#include <tinyformat.h>

#include <functional>
#include <string>

/** A message held twice: as written in the source (for logs) and translated (for the user). */
struct bilingual_str {
    std::string original;
    std::string translated;

    bilingual_str& operator+=(const bilingual_str& rhs)
    {
        original += rhs.original;
        translated += rhs.translated;
        return *this;
    }
    bool empty() const { return original.empty(); }
    friend bool operator==(const bilingual_str&, const bilingual_str&) = default;
};

inline bilingual_str operator+(bilingual_str lhs, const bilingual_str& rhs)
{
    lhs += rhs;
    return lhs;
}

/** Process-wide translator, set by the GUI at start-up; empty means no translation. */
extern std::function<std::string(const char*)> G_TRANSLATION_FUN;

/** The literal and its translation (the literal itself when no translator is set). */
bilingual_str TranslatedText(const char* psz);

/** The same text in both forms, for messages that are never translated. */
inline bilingual_str UntranslatedText(std::string original) { return {original, original}; }
inline bilingual_str Untranslated(std::string original) { return UntranslatedText(std::move(original)); }

namespace tinyformat {
/** Formats both texts with the same arguments; an error in either throws and nothing is made. */
template <typename... Args>
bilingual_str format(const bilingual_str& fmt, const Args&... args)
{
    std::string original = format(fmt.original, args...);
    std::string translated = format(fmt.translated, args...);
    return bilingual_str{std::move(original), std::move(translated)};
}
} // namespace tinyformat

#endif // VORLENT_UTIL_TRANSLATION_H
