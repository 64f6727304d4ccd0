/*
 * Gives every event a default handler that reports success without acting, so a subclass overrides
 * just the events it publishes.
 */
#include <zmq/zmqabstractnotifier.h>

#include <util/check.h>

CZMQAbstractNotifier::~CZMQAbstractNotifier()
{
    // Shutdown must already have cleared the socket; a virtual call from here would no longer
    // reach the subclass.
    Assert(!psocket);
}

bool CZMQAbstractNotifier::NotifyBlock(const CBlockIndex*) { return true; }
bool CZMQAbstractNotifier::NotifyBlockConnect(const CBlockIndex*) { return true; }
bool CZMQAbstractNotifier::NotifyBlockDisconnect(const CBlockIndex*) { return true; }
bool CZMQAbstractNotifier::NotifyTransactionAcceptance(const CTransaction&, uint64_t) { return true; }
bool CZMQAbstractNotifier::NotifyTransactionRemoval(const CTransaction&, uint64_t) { return true; }
bool CZMQAbstractNotifier::NotifyTransaction(const CTransaction&) { return true; }
