/*
 * Pairs a literal with its translation; psz must not be null.
 */
#include <util/translation.h>

std::function<std::string(const char*)> G_TRANSLATION_FUN{nullptr};

bilingual_str TranslatedText(const char* psz)
{
    return bilingual_str{psz, G_TRANSLATION_FUN ? G_TRANSLATION_FUN(psz) : psz};
}
