#ifndef VORLENT_QT_TRANSACTIONRECORD_H
#define VORLENT_QT_TRANSACTIONRECORD_H

#include <consensus/amount.h>
#include <uint256.h>

#include <QList>
#include <QString>

#include <cstdint>
#include <string>

namespace interfaces {
struct WalletTx;
struct WalletTxStatus;
} // namespace interfaces

/** The status part of one history row, recomputed for each new tip. */
struct TransactionRecordStatus {
    bool countsTowardBalance{false};
    //! Sort value of the status column, compared as text.
    std::string sortKey;
    //! The status and date columns' sort values as the views compare them, made once per
    //! status (a sort asks for them on every comparison); empty until first asked for.
    QString statusSortKey;
    QString dateSortKey;
    int maturesIn{0};
    int code{1}; // TransactionRecord::StatusCode, Unconfirmed until the first refresh
    int64_t depth{0};
    //! The tip this status was computed for; null until the first refresh.
    uint256 blockHash;
    //! Set when the wallet reported a change of the transaction.
    bool needsUpdate{false};
};

/** One row of the transaction history: one wallet transaction becomes zero, one or several. */
class TransactionRecord
{
public:
    enum RecordType {
        Other = 0,
        Mined = 1,
        SentToAddress = 2,
        SentToOther = 3,
        ReceivedWithAddress = 4,
        ReceivedFromOther = 5,
    };

    enum StatusCode {
        Confirmed = 0,
        Unconfirmed = 1,
        Confirming = 2,
        Conflicted = 3,
        Abandoned = 4,
        Immature = 5,
        NotAccepted = 6,
    };

    static constexpr int RecommendedConfirmations{6};

    TransactionRecord() = default;
    TransactionRecord(const uint256& hash, int64_t time) : hash(hash), time(time) {}

    static bool showTransaction();
    //! Throws when an output value or their sum lies outside the money range.
    static QList<TransactionRecord> decomposeTransaction(const interfaces::WalletTx& wtx);

    void updateStatus(const interfaces::WalletTxStatus& wtx, const uint256& block_hash, int numBlocks, int64_t block_time);
    bool statusUpdateNeeded(const uint256& block_hash) const;
    //! Makes the sort values of the status when they are not made yet.
    void makeSortKeys();
    QString getTxHash() const;
    int getOutputIndex() const { return outputIndex; }

    uint256 hash;
    int64_t time{0};
    RecordType type{Other};
    std::string address;
    CAmount debit{0};
    CAmount credit{0};
    int outputIndex{0};
    TransactionRecordStatus status;
    bool involvesWatchOnly{false};
};

#endif // VORLENT_QT_TRANSACTIONRECORD_H
