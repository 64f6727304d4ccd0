#include <node/context.h>

#include <addrman.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <banman.h>
#include <interfaces/chain.h>
#include <kernel/context.h>
#include <key.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <scheduler.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

namespace node {
NodeContext::NodeContext() = default;

NodeContext::~NodeContext()
{
    // The reverse of the members, which the members after chain_clients keep by themselves.
    // A vector destroys its elements first to last, so the clients go by hand, last first,
    // and what is declared after them must go before them.
    warnings.reset();
    validation_signals.reset();
    notifications.reset();
    rpc_interruption_point = nullptr;
    scheduler.reset();
    mining.reset();
    while (!chain_clients.empty()) chain_clients.pop_back();
}
} // namespace node
