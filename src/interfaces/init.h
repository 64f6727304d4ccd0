#ifndef VORLENT_INTERFACES_INIT_H
#define VORLENT_INTERFACES_INIT_H

#include <interfaces/chain.h>
#include <interfaces/echo.h>

#include <memory>

namespace interfaces {
class Ipc;
class Mining;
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
    //! The two defaults below are defined out of line: their bodies destroy a `Mining` or a
    //! `WalletLoader`, types that not every includer of this header sees complete.
    virtual std::unique_ptr<Mining> makeMining();
    //! Null where the process has no wallet.
    virtual std::unique_ptr<WalletLoader> makeWalletLoader(Chain&);
    virtual std::unique_ptr<Echo> makeEcho() { return nullptr; }
    //! Null: this executable has no multi-process mode.
    virtual Ipc* ipc() { return nullptr; }
};
} // namespace interfaces

#endif // VORLENT_INTERFACES_INIT_H
