#ifndef VORLENT_TEST_NODE_STORAGE_TEST_UTIL_H
#define VORLENT_TEST_NODE_STORAGE_TEST_UTIL_H

#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <util/fs.h>

#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace storage_test {
/** Outpoint number i of a test: the id carries i and a tag byte, the index is i modulo `outputs`. */
inline COutPoint NumberedOutPoint(uint32_t i, unsigned char tag, uint32_t outputs)
{
    uint256 h;
    std::memcpy(h.begin(), &i, sizeof(i));
    h.begin()[31] = tag;
    return COutPoint{Txid::FromUint256(h), i % outputs};
}

/** A pay-to-key-hash coin whose script and height follow from its value. */
inline Coin ValueCoin(CAmount value, int height)
{
    return Coin{CTxOut{value, CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, value & 0xff) << OP_EQUALVERIFY << OP_CHECKSIG},
                height, false};
}

/** Bytes as a std::string, for raw LevelDB keys and values. */
inline std::string Raw(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

/** The whole database read with the plain LevelDB API: raw keys to raw values. Only for a
 *  database that no wrapper holds open. */
inline std::map<std::string, std::string> ReadAllRaw(const fs::path& path)
{
    leveldb::DB* db = nullptr;
    leveldb::Options options;
    const leveldb::Status st = leveldb::DB::Open(options, fs::PathToString(path), &db);
    if (!st.ok()) throw std::runtime_error(st.ToString());
    std::unique_ptr<leveldb::DB> owner{db};
    std::map<std::string, std::string> out;
    std::unique_ptr<leveldb::Iterator> it{db->NewIterator(leveldb::ReadOptions())};
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
    return out;
}

/** Puts (or with an empty optional, deletes) raw records with the plain LevelDB API. */
inline void WriteRaw(const fs::path& path, const std::map<std::string, std::optional<std::string>>& records)
{
    leveldb::DB* db = nullptr;
    leveldb::Options options;
    options.create_if_missing = true;
    const leveldb::Status st = leveldb::DB::Open(options, fs::PathToString(path), &db);
    if (!st.ok()) throw std::runtime_error(st.ToString());
    std::unique_ptr<leveldb::DB> owner{db};
    leveldb::WriteBatch batch;
    for (const auto& [k, v] : records) {
        if (v) {
            batch.Put(k, *v);
        } else {
            batch.Delete(k);
        }
    }
    const leveldb::Status ws = db->Write(leveldb::WriteOptions(), &batch);
    if (!ws.ok()) throw std::runtime_error(ws.ToString());
}

/** Runs body in a forked child and returns its wait status. The child ends with _exit: 0 when
 *  body returns true, 1 otherwise or on an exception. */
inline int RunInChild(const std::function<bool()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
            ok = false;
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}
} // namespace storage_test

#endif // VORLENT_TEST_NODE_STORAGE_TEST_UTIL_H
