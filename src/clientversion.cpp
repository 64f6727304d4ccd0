#include <clientversion.h>

#include <tinyformat.h>
#include <util/string.h>
#include <util/translation.h>

const std::string CLIENT_NAME("Kelmari");

std::string FormatFullVersion()
{
    // Formatted once, on the first call; C++ makes that initialisation thread-safe, and callers
    // get their own copy.
    static const std::string full_version =
        strprintf("v%d.%d.%d", CLIENT_VERSION_MAJOR, CLIENT_VERSION_MINOR, CLIENT_VERSION_BUILD);
    return full_version;
}

std::string FormatSubVersion(const std::string& name, int nClientVersion, const std::vector<std::string>& comments)
{
    // Undoes the packing of CLIENT_VERSION: 280303 gives 28, 2803 % 100 = 3 and 3, so "28.3.3".
    // Minor and patch must stay below 100, or they would carry into the next part.
    const std::string version = strprintf("%d.%d.%d", nClientVersion / 10000, (nClientVersion / 100) % 100, nClientVersion % 100);
    const std::string comment_text = comments.empty() ? std::string{} : strprintf("(%s)", util::Join(comments, "; "));
    return strprintf("/%s:%s%s/", name, version, comment_text);
}

std::string CopyrightHolders(const std::string& strPrefix)
{
    const auto developers = strprintf(TranslatedText("The %s developers"), NETWORK_NAME);
    std::string holders = strPrefix + developers.translated;
    // A translation must never drop the network project's credit.
    if (developers.translated.find(NETWORK_NAME) == std::string::npos) {
        // Adds the untranslated credit as a second line, with the same prefix, and keeps the
        // translated one.
        holders += "\n" + strPrefix + developers.original;
    }
    holders += "\n" + strprintf(TranslatedText("Copyright (C) %i The %s developers"), COPYRIGHT_YEAR, PACKAGE_NAME).translated;
    return holders;
}

std::string LicenseInfo()
{
    const std::string years = strprintf(TranslatedText("Copyright (C) %i-%i"), COPYRIGHT_YEAR_FIRST, COPYRIGHT_YEAR).translated;
    return CopyrightHolders(years + " ") + "\n" +
           "\n" +
           strprintf(TranslatedText("Please contribute if you find %s useful. Visit %s for further information about the software."),
                     PACKAGE_NAME, PACKAGE_URL).translated +
           "\n" +
           strprintf(TranslatedText("The source code is available from %s."), PACKAGE_SOURCE_URL).translated +
           "\n" +
           strprintf(TranslatedText("This software implements the protocol of the %s network, described at %s."),
                     NETWORK_NAME, NETWORK_PROTOCOL_URL).translated +
           "\n" +
           "\n" +
           TranslatedText("This is experimental software.").translated +
           "\n" +
           strprintf(TranslatedText("Use it at your own risk. %s is independent of the %s network project."),
                     PACKAGE_NAME, NETWORK_NAME).translated +
           "\n" +
           "\n" +
           strprintf(TranslatedText("Distributed under the MIT software license, see the accompanying file %s or %s"),
                     "COPYING", "<https://opensource.org/licenses/MIT>").translated +
           "\n";
}
