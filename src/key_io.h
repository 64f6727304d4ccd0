#ifndef VORLENT_KEY_IO_H
#define VORLENT_KEY_IO_H

#include <addresstype.h>
#include <chainparams.h>
#include <key.h>
#include <pubkey.h>

#include <string>
#include <vector>

// Text forms of keys and addresses for the selected chain. Nothing here throws for bad
// text: keys come back invalid and destinations as CNoDestination.

CKey DecodeSecret(const std::string& str);
/** The key must be valid. */
std::string EncodeSecret(const CKey& key);

CExtKey DecodeExtKey(const std::string& str);
std::string EncodeExtKey(const CExtKey& extkey);
CExtPubKey DecodeExtPubKey(const std::string& str);
std::string EncodeExtPubKey(const CExtPubKey& extpubkey);

/** The address text; empty for destinations without one. */
std::string EncodeDestination(const CTxDestination& dest);
CTxDestination DecodeDestination(const std::string& str);
/** error_str explains a failure in one sentence; error_locations (may be null) gets bech32 error positions. */
CTxDestination DecodeDestination(const std::string& str, std::string& error_msg, std::vector<int>* error_locations = nullptr);
bool IsValidDestinationString(const std::string& str);
bool IsValidDestinationString(const std::string& str, const CChainParams& params);

#endif // VORLENT_KEY_IO_H
