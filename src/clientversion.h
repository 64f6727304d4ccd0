#ifndef VORLENT_CLIENTVERSION_H
#define VORLENT_CLIENTVERSION_H

#include <string>
#include <vector>

// Product settings. The web addresses live under the reserved example.org domain until the
// product has a domain of its own.
#define PACKAGE_NAME "Vorlent-Kiv Zuve"
#define PACKAGE_URL "https://example.org/vorlent-kiv-zuve/"
#define PACKAGE_BUGREPORT "https://example.org/vorlent-kiv-zuve/issues"
#define PACKAGE_SOURCE_URL "https://example.org/vorlent-kiv-zuve/source"
#define NETWORK_NAME "Vorlent"
#define NETWORK_PROTOCOL_URL "https://example.org/vorlent/protocol"
#define COPYRIGHT_YEAR_FIRST 2025
#define COPYRIGHT_YEAR 2026

static constexpr int CLIENT_VERSION_MAJOR = 28;
static constexpr int CLIENT_VERSION_MINOR = 3;
static constexpr int CLIENT_VERSION_BUILD = 3;
/** major * 10,000 + minor * 100 + patch. */
static constexpr int CLIENT_VERSION = 10000 * CLIENT_VERSION_MAJOR + 100 * CLIENT_VERSION_MINOR + CLIENT_VERSION_BUILD;

/** The name part of the user agent. */
extern const std::string CLIENT_NAME;

/** "v28.3.3". Thread-safe. */
std::string FormatFullVersion();

/** The user agent: "/name:major.minor.patch(comment; comment)/", the parenthesis only with comments. */
std::string FormatSubVersion(const std::string& name, int nClientVersion, const std::vector<std::string>& comments);

/** The copyright lines, each of the network project's credit lines starting with prefix. */
std::string CopyrightHolders(const std::string& strPrefix);

/** Copyright, contribution, protocol, warranty and licence text of the about box and version output. */
std::string LicenseInfo();

#endif // VORLENT_CLIENTVERSION_H
