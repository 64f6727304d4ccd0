// Wallet loading: any records in a wallet database load to one of the load codes, never a
// crash, and a wallet that loads without errors loads again to the same code.
#include <test/fuzz/fuzz.h>

#include <chainparams.h>
#include <key.h>
#include <streams.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <string>
#include <vector>

namespace {
// The record types the loader reads, so that most inputs reach a type's own parser.
const std::array<std::string, 25> TYPES{"key", "ckey", "wkey", "mkey", "keymeta", "watchmeta", "watchs", "cscript", "pool", "hdchain",
                                        "defaultkey", "version", "minversion", "flags", "tx", "name", "purpose", "destdata", "lockedutxo",
                                        "walletdescriptor", "walletdescriptorcache", "walletdescriptorkey", "walletdescriptorckey", "activeexternalspk",
                                        "activeinternalspk"};

void Init()
{
    SelectParams(ChainType::REGTEST);
    static ECC_Context ecc;
}

/** Records from the input: per record a type byte, a key length byte, the key's rest, a value
 *  length byte and the value. */
std::vector<std::pair<DataStream, DataStream>> Records(FuzzBufferType buffer)
{
    std::vector<std::pair<DataStream, DataStream>> out;
    size_t pos = 0;
    const auto take = [&](size_t n) {
        n = std::min(n, buffer.size() - pos);
        DataStream s{Span<const std::byte>{reinterpret_cast<const std::byte*>(buffer.data() + pos), n}};
        pos += n;
        return s;
    };
    while (pos + 2 < buffer.size()) {
        DataStream key;
        key << TYPES[buffer[pos++] % TYPES.size()];
        const size_t key_len = buffer[pos++];
        DataStream rest = take(key_len);
        key.write(MakeByteSpan(rest));
        if (pos >= buffer.size()) break;
        const size_t value_len = buffer[pos++];
        out.emplace_back(std::move(key), take(value_len));
    }
    return out;
}

wallet::DBErrors Load(const std::vector<std::pair<DataStream, DataStream>>& records)
{
    auto db = std::make_unique<wallet::SQLiteDatabase>(fs::PathFromString(":memory:"), fs::PathFromString(":memory:"), wallet::DatabaseOptions{}, true);
    {
        auto batch = db->MakeBatch();
        // Spans of bytes are written as they are, without a length.
        for (const auto& [key, value] : records) batch->Write(Span<const std::byte>{key}, Span<const std::byte>{value});
    }
    wallet::CWallet wallet(nullptr, "", std::move(db));
    wallet.m_keypool_lookahead = 1;
    return wallet::WalletBatch(wallet.GetDatabase()).LoadWallet(&wallet);
}
} // namespace

FUZZ_TARGET_INIT(wallet_load, Init)
{
    const auto records = Records(buffer);
    const wallet::DBErrors first = Load(records);
    if (first == wallet::DBErrors::LOADED) assert(Load(records) == wallet::DBErrors::LOADED);
}
