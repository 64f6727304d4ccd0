// What migration does to a legacy wallet's contents: its records moved to SQLite, descriptors
// for its legacy data, and the split of transactions and address book with the side wallets.
#include <wallet/migrate.h>

#include <clientversion.h>
#include <key_io.h>
#include <logging.h>
#include <script/descriptor.h>
#include <support/allocators/zeroafterfree.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <utility>

namespace wallet {
// Converts a legacy wallet in two stages, both under m_wallet_mutex. MigrateToSQLite reads the
// records into memory and swaps the wallet onto a SQLite database held in memory.
// GetDescriptorsForLegacy then derives a MigrationData, and ApplyMigrationData consumes it: it
// installs the descriptor managers, drops the legacy one, and shares transactions and address book
// entries with the side wallets that MigrationData carries. The order matters, because the split
// asks each wallet what it owns, and the answer is right only once the new managers have replaced
// the legacy one. The last two functions look up keys and need a wallet already flagged as a
// descriptor wallet.
std::function<void(DatabaseBatch& batch)> g_migrate_new_batch_hook;

namespace {
// Line and function come from the caller, since __LINE__ and __func__ expanded in here would name
// this helper instead.
bilingual_str LegacyDataMissing(int line, const char* func)
{
    return Untranslated(StrFormatInternalBug("Error: Legacy wallet data missing", "wallet/wallet.cpp", line, func));
}

/** The transaction pays the wallet or spends from it. */
bool MigratedTxBelongs(const CWallet& wallet, const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // IsMine looks at the outputs and GetDebit at the inputs, so a transaction that only spends
    // from the wallet and pays strangers still counts.
    return wallet.IsMine(*wtx.m_tx) || wallet.GetDebit(*wtx.m_tx, ISMINE_ALL) > 0;
}

/** Writes the order position and best block of the side wallets, copies to the watch-only wallet
 *  the transactions it watches, and drops from the wallet those that are no longer its own. */
bool MoveTransactionsToSideWallets(CWallet& wallet, const MigrationData& data, const CBlockLocator& locator, bilingual_str& error)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const std::shared_ptr<CWallet>& watchonly{data.watchonly_wallet};
    const std::shared_ptr<CWallet>& solvable{data.solvable_wallet};
    // Stays open across the whole transaction loop below, and stays null when there is no
    // watch-only wallet; its uses are all under a check of watchonly.
    std::unique_ptr<WalletBatch> watchonly_batch;
    if (watchonly) {
        watchonly_batch = std::make_unique<WalletBatch>(watchonly->GetDatabase());
        std::lock_guard<RecursiveMutex> lock(watchonly->m_wallet_mutex);
        // The watch-only wallet goes on numbering where this wallet stands: with 57 as the next
        // position here, it also gets 57, in memory and in its database.
        watchonly->m_next_order_pos = wallet.m_next_order_pos;
        watchonly_batch->WriteOrderPosNext(watchonly->m_next_order_pos);
        // Both side wallets get this wallet's locator, so they start from the same point of the
        // chain as the wallet they were split from.
        if (!watchonly_batch->WriteBestBlock(locator)) {
            error = TranslatedText("Error: Unable to write watchonly wallet best block locator record");
            return false;
        }
    }
    if (solvable) {
        WalletBatch solvable_batch(solvable->GetDatabase());
        if (!solvable_batch.WriteBestBlock(locator)) {
            error = TranslatedText("Error: Unable to write solvable wallet best block locator record");
            return false;
        }
    }

    // Ownership is now that of the migrated managers (and the new active ones).
    std::vector<uint256> txids_to_delete;
    // An input carries no amount, so a wallet can count a spend only if it knows the output being
    // spent. The watch-only wallet fills up as this loop runs, which is why the walk goes by order
    // position and not by txid.
    for (const auto& [pos, wtx] : wallet.m_txs_by_order) {
        // Four outcomes follow. Mine and watched: copied and kept. Watched only: copied, then
        // removed here. Mine only: kept, not copied. Neither: the migration fails rather than lose
        // the transaction. Without a watch-only wallet, a transaction that is not mine fails at
        // once.
        const bool is_mine{MigratedTxBelongs(wallet, *wtx)};
        const uint256 txid{wtx->GetHash().ToUint256()};
        if (watchonly) {
            std::lock_guard<RecursiveMutex> lock(watchonly->m_wallet_mutex);
            if (MigratedTxBelongs(*watchonly, *wtx)) {
                const CWalletTx& source{*wtx};
                const bool copied{watchonly->LoadToWallet(txid, [&](CWalletTx& to, bool new_tx) {
                    // An entry already present under this txid is refused, not overwritten; the
                    // false comes back as `copied` and ends the migration.
                    if (!new_tx) return false;
                    to.CopyFrom(source);
                    return true;
                })};
                if (!copied) {
                    error = strprintf(TranslatedText("Error: Could not add watchonly tx %s to watchonly wallet"), txid.GetHex());
                    return false;
                }
                watchonly_batch->WriteTx(watchonly->mapWallet.at(txid));
                // Only noted here, since the loop is still walking the wallet's own index;
                // RemoveTxs runs once the walk is over.
                if (!is_mine) txids_to_delete.push_back(txid);
                continue;
            }
        }
        if (!is_mine) {
            error = strprintf(TranslatedText("Error: Transaction %s in wallet cannot be identified to belong to migrated wallets"), txid.GetHex());
            return false;
        }
    }
    // Ends this batch before CopyAddressBookToSideWallets opens its own batch and transaction on
    // the same database.
    watchonly_batch.reset();

    if (!txids_to_delete.empty()) {
        if (util::Result<void> removed{wallet.RemoveTxs(txids_to_delete)}; !removed) {
            error = TranslatedText("Error: Could not delete watchonly transactions. ") + util::ResultErrorString(removed);
            return false;
        }
    }
    return true;
}

/** Copies the address book to the side wallets in one transaction each; answers the
 *  destinations whose entries leave the wallet, or nullopt with error set. */
std::optional<std::vector<CTxDestination>> CopyAddressBookToSideWallets(CWallet& wallet, const MigrationData& data,
                                                                        const std::set<CTxDestination>& not_migrated_dests, bilingual_str& error)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const std::shared_ptr<CWallet>& watchonly{data.watchonly_wallet};
    const std::shared_ptr<CWallet>& solvable{data.solvable_wallet};
    // Holds none, one or two entries, watch-only first. That order decides who gets an entry to be
    // moved when both side wallets own its address.
    std::vector<std::pair<std::shared_ptr<CWallet>, std::unique_ptr<WalletBatch>>> side_batches;
    for (const std::shared_ptr<CWallet>& side : {watchonly, solvable}) {
        if (!side) continue;
        auto batch{std::make_unique<WalletBatch>(side->GetDatabase())};
        if (!batch->TxnBegin()) {
            error = strprintf(TranslatedText("Error: database transaction cannot be executed for wallet %s"), side->GetName());
            return std::nullopt;
        }
        side_batches.emplace_back(side, std::move(batch));
    }

    std::vector<CTxDestination> dests_to_delete;
    for (const auto& [dest, entry] : wallet.m_address_book) {
        // Only a receiving address that this wallet no longer owns has to leave. An entry with
        // another purpose, or with none, gives false here: it is copied to each side wallet and
        // also stays, so a payee's label remains known in all of them.
        const bool must_move{entry.m_purpose == AddressPurpose::RECEIVE && wallet.IsMine(GetScriptForDestination(dest)) == ISMINE_NO};
        bool moved{false};
        for (auto& [side, batch] : side_batches) {
            std::lock_guard<RecursiveMutex> lock(side->m_wallet_mutex);
            if (must_move && side->IsMine(GetScriptForDestination(dest)) == ISMINE_NO) continue;
            // The entry goes into the side wallet's memory at once, while the records written
            // below take effect only with the commit after the loop.
            side->m_address_book[dest] = entry;
            const std::string address{EncodeDestination(dest)};
            if (entry.m_purpose) batch->WritePurpose(address, PurposeToString(*entry.m_purpose));
            if (entry.m_label) batch->WriteName(address, *entry.m_label);
            for (const auto& [id, request] : entry.m_receive_requests) batch->WriteAddressReceiveRequest(dest, id, request);
            if (entry.m_previously_spent) batch->WriteAddressPreviouslySpent(dest, true);
            if (must_move) {
                dests_to_delete.push_back(dest);
                moved = true;
                // The first side wallet that owns the address takes it, so a moved destination is
                // listed for deletion once.
                break;
            }
        }
        // No side wallet owns the address. That is accepted only for scripts the legacy manager
        // did not count as its own: their entry is deleted without a copy. For any other address
        // the migration stops.
        if (must_move && !moved) {
            if (not_migrated_dests.count(dest) == 0) {
                error = TranslatedText("Error: Address book data in wallet cannot be identified to belong to migrated wallets");
                return std::nullopt;
            }
            dests_to_delete.push_back(dest);
        }
    }

    // The copies are committed before the caller deletes anything from the wallet, so a failure
    // here leaves the wallet's own entries in place.
    for (auto& [side, batch] : side_batches) {
        if (!batch->TxnCommit()) {
            error = strprintf(TranslatedText("Error: address book copy failed for wallet %s"), side->GetName());
            return std::nullopt;
        }
    }
    side_batches.clear();
    return dests_to_delete;
}
} // namespace

// Copies each record byte for byte, without interpreting it. Until the new database has committed,
// every failing return leaves m_database on the legacy database.
bool CWallet::MigrateToSQLite(bilingual_str& error)
{
    AssertLockHeld(m_wallet_mutex);
    WalletLogPrintf("Migrating wallet storage database from BerkeleyDB to SQLite.\n");

    if (m_database->Format() == "sqlite") {
        error = TranslatedText("Error: This wallet already uses SQLite");
        return false;
    }

    // The records can include key material; SerializeData wipes its memory when it is freed.
    std::vector<std::pair<SerializeData, SerializeData>> records;
    {
        std::unique_ptr<DatabaseBatch> batch{m_database->MakeBatch()};
        std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
        if (!cursor) {
            error = TranslatedText("Error: Unable to begin reading all records in the database");
            return false;
        }
        DatabaseCursor::Status status;
        while (true) {
            DataStream key;
            DataStream value;
            status = cursor->Next(key, value);
            // The end of the data and a read error both leave the loop here. The check of `status`
            // below tells them apart, so a partial read is not taken for a whole wallet.
            if (status != DatabaseCursor::Status::MORE) break;
            records.emplace_back(SerializeData{key.begin(), key.end()}, SerializeData{value.begin(), value.end()});
        }
        // The cursor is released before the batch it came from, and both are gone before the
        // database is closed further down.
        cursor.reset();
        batch.reset();
        if (status != DatabaseCursor::Status::DONE) {
            error = TranslatedText("Error: Unable to read all records in the database");
            return false;
        }
    }

    // The conversion runs on a database in memory that names the file it will become; nothing
    // of it reaches the disk before PlaceMigratedWallets writes it out whole. Until then the
    // legacy file stays as it is.
    const fs::path new_path{fsbridge::AbsPathJoin(GetWalletDir(), fs::PathFromString(m_wallet_name))};
    bilingual_str db_error;
    std::unique_ptr<WalletDatabase> new_db{MakeMigrationDatabase(new_path, db_error)};
    if (!new_db) {
        error = strprintf(TranslatedText("Error: Unable to create the SQLite database of the migrated wallet: %s"), db_error.original);
        return false;
    }

    // Shared exit for the write phase: aborts the transaction, sets the error and returns false,
    // so callers can return its result directly. The new database is then dropped along with
    // new_db.
    const auto fail = [&](std::unique_ptr<DatabaseBatch>& batch, const char* text) {
        batch->TxnAbort();
        error = TranslatedText(text);
        return false;
    };
    {
        std::unique_ptr<DatabaseBatch> batch{new_db->MakeBatch()};
        // An empty std::function tests false, so without a hook nothing runs here.
        if (g_migrate_new_batch_hook) g_migrate_new_batch_hook(*batch);
        if (!batch->TxnBegin()) return fail(batch, "Error: Unable to begin writing the records to the new database");
        for (const auto& [key, value] : records) {
            // The bytes as they are: a span serialises without a length prefix.
            if (!batch->Write(Span<const std::byte>{key}, Span<const std::byte>{value}, /*overwrite=*/true)) {
                return fail(batch, "Error: Unable to write all records to the new database");
            }
        }
        if (!batch->TxnCommit()) return fail(batch, "Error: Unable to commit the records to the new database");
    }
    // Reached only after the commit. No batch on the old database may be in use any more, as it is
    // closed and replaced here.
    m_database->Close();
    m_database = std::move(new_db);
    return true;
}

// Only computes the migration data; installing it is left to ApplyMigrationData. Returns nullopt
// with error set when there is no legacy manager or it cannot produce descriptors, for instance
// because the keys of an encrypted wallet are locked.
std::optional<MigrationData> CWallet::GetDescriptorsForLegacy(bilingual_str& error) const
{
    AssertLockHeld(m_wallet_mutex);
    LegacyDataSPKM* legacy{GetLegacyDataSPKM()};
    if (!legacy) {
        error = LegacyDataMissing(__LINE__, __func__);
        return std::nullopt;
    }
    std::optional<MigrationData> data{legacy->MigrateToDescriptor()};
    if (!data) {
        error = TranslatedText("Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the wallet's passphrase if it is encrypted.");
        return std::nullopt;
    }
    return data;
}

// Expects any side wallets to be set in `data` already; a null one is skipped. The steps are not
// undone on failure: after false, this wallet object may be partly converted and must not be used
// as a working wallet.
bool CWallet::ApplyMigrationData(MigrationData& data, bilingual_str& error)
{
    AssertLockHeld(m_wallet_mutex);
    LegacyDataSPKM* legacy{GetLegacyDataSPKM()};
    if (!legacy) {
        error = LegacyDataMissing(__LINE__, __func__);
        return false;
    }

    // Watched scripts the legacy manager itself rejected: their book entries may be dropped.
    std::set<CTxDestination> not_migrated_dests;
    // Read now because the legacy manager is erased below. A script with no destination form is
    // skipped, as the address book is keyed by destination.
    for (const CScript& script : legacy->GetNotMineScriptPubKeys()) {
        CTxDestination dest;
        if (ExtractDestination(script, dest)) not_migrated_dests.emplace(dest);
    }

    for (std::unique_ptr<DescriptorScriptPubKeyMan>& spkm : data.desc_spkms) {
        const uint256 id{spkm->GetID()};
        if (m_spk_managers.count(id) > 0) {
            error = TranslatedText("Error: Duplicate descriptors created during migration. Your wallet may be corrupted.");
            return false;
        }
        // The reference is taken before the move: afterwards the element of data.desc_spkms is
        // empty, while the object lives on in the wallet.
        DescriptorScriptPubKeyMan& registered{*spkm};
        RegisterScriptPubKeyMan(id, std::move(spkm));
        // Its scripts join the index only now that the wallet holds it.
        registered.FinishSetup();
    }

    // The legacy manager deletes its own records, so this must come before it is erased. The
    // pointer is then nulled, and the active lists are emptied so that they cannot still refer to
    // it.
    if (!legacy->DeleteRecords()) return false;
    m_spk_managers.erase(legacy->GetID());
    legacy = nullptr;
    m_external_spk_managers.clear();
    m_internal_spk_managers.clear();

    SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
    if (!IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        // A valid master key from the legacy wallet is reused for the new active managers; without
        // one they are set up without it. A wallet with private keys disabled gets no new active
        // managers here.
        if (data.master_key.key.IsValid()) {
            SetupDescriptorScriptPubKeyMans(data.master_key);
        } else {
            SetupDescriptorScriptPubKeyMans();
        }
    }

    WalletBatch local_batch(*m_database);
    CBlockLocator locator;
    // A missing record fails just like an unreadable one: the side wallets need this locator.
    if (local_batch.ReadBestBlock(locator) != DatabaseRead::FOUND) {
        error = TranslatedText("Error: Unable to read wallet's best block locator record");
        return false;
    }

    if (!MoveTransactionsToSideWallets(*this, data, locator, error)) return false;

    const std::optional<std::vector<CTxDestination>> dests_to_delete{CopyAddressBookToSideWallets(*this, data, not_migrated_dests, error)};
    if (!dests_to_delete) return false;

    // The removals share one batch and start only after the side wallets hold their copies.
    WalletBatch book_batch(*m_database);
    book_batch.TxnBegin();
    for (const CTxDestination& dest : *dests_to_delete) {
        if (!DelAddressBookWithDB(book_batch, dest)) {
            error = TranslatedText("Error: Unable to remove watchonly address book data");
            return false;
        }
    }
    book_batch.TxnCommit();

    ConnectScriptPubKeyManNotifiers();
    NotifyCanGetAddressesChanged();
    WalletLogPrintf("Wallet migration complete.\n");
    return true;
}

// Collects the extended keys of the active managers' descriptors. The set removes duplicates:
// eight managers built on the same extended key yield one entry. Plain public keys are gathered by
// GetPubKeys too, but not returned.
std::set<CExtPubKey> CWallet::GetActiveHDPubKeys() const
{
    AssertLockHeld(m_wallet_mutex);
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    std::set<CExtPubKey> out;
    for (ScriptPubKeyMan* spkm : GetActiveScriptPubKeyMans()) {
        const auto* desc_spkm{Assert(dynamic_cast<DescriptorScriptPubKeyMan*>(spkm))};
        WalletDescriptor w_desc;
        {
            // The lock covers only the copy of the descriptor; the keys are then extracted without
            // holding it.
            std::lock_guard<RecursiveMutex> lock(desc_spkm->cs_desc_man);
            w_desc = desc_spkm->GetWalletDescriptor();
        }
        std::set<CPubKey> pubkeys;
        std::set<CExtPubKey> xpubs;
        w_desc.descriptor->GetPubKeys(pubkeys, xpubs);
        out.merge(xpubs);
    }
    return out;
}

// Searches all managers, not just the active ones, so keys under descriptors migrated from legacy
// data are found too. The first match wins, and nullopt means that no manager supplied the key. A
// manager of another type trips the Assert.
std::optional<CKey> CWallet::GetKey(const CKeyID& keyid) const
{
    AssertLockHeld(m_wallet_mutex);
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    for (ScriptPubKeyMan* spkm : GetAllScriptPubKeyMans()) {
        const auto* desc_spkm{Assert(dynamic_cast<DescriptorScriptPubKeyMan*>(spkm))};
        std::lock_guard<RecursiveMutex> lock(desc_spkm->cs_desc_man);
        if (std::optional<CKey> key{desc_spkm->GetKey(keyid)}) return key;
    }
    return std::nullopt;
}
} // namespace wallet
