#ifndef VORLENT_INTERFACES_INIT_H
#define VORLENT_INTERFACES_INIT_H

#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>

#include <memory>

namespace interfaces {
class Ipc;
class Node;
class WalletLoader;

/** The process's factory of the interfaces around its one node context; the process
 *  owns it, and the context points back at it. Each make* result belongs to the caller. */
class Init
{
public:
    virtual ~Init() = default;
    //! Null unless the process runs a node in it. Pure: a body would need the whole node
    //! interface, which the layers that include this header cannot see.
    virtual std::unique_ptr<Node> makeNode() = 0;
    virtual std::unique_ptr<Chain> makeChain() { return nullptr; }
    virtual std::unique_ptr<Mining> makeMining() { return nullptr; }
    //! Null where the process has no wallet. Pure, like `makeNode`: a body would destroy a
    //! `WalletLoader`, which the layers that include this header cannot see complete.
    virtual std::unique_ptr<WalletLoader> makeWalletLoader(Chain&) = 0;
    virtual std::unique_ptr<Echo> makeEcho() { return nullptr; }
    //! Null: this executable has no multi-process mode.
    virtual Ipc* ipc() { return nullptr; }
};
} // namespace interfaces

#endif // VORLENT_INTERFACES_INIT_H
