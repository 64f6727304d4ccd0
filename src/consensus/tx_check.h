#ifndef VORLENT_CONSENSUS_TX_CHECK_H
#define VORLENT_CONSENSUS_TX_CHECK_H

class CTransaction;
class TxValidationState;

/** The context-free checks of one transaction; the first failure marks the state invalid. */
bool CheckTransaction(const CTransaction& tx, TxValidationState& state);

#endif // VORLENT_CONSENSUS_TX_CHECK_H
