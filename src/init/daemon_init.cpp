#include <init/daemon_init.h>

#include <common/args.h>
#include <init/init.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <util/check.h>

#include <memory>

namespace init {
namespace {
/** The process's one node context and the factories of the interfaces around it. */
class VorlentdInit : public interfaces::Init
{
public:
    VorlentdInit()
    {
        InitContext(m_node);
        m_node.init = this;
    }
    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::MakeNode(m_node); }
    std::unique_ptr<interfaces::Chain> makeChain() override { return interfaces::MakeChain(m_node); }
    std::unique_ptr<interfaces::Mining> makeMining() override { return interfaces::MakeMining(m_node); }
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        return interfaces::MakeWalletLoader(chain, *Assert(m_node.args));
    }
    std::unique_ptr<interfaces::Echo> makeEcho() override { return interfaces::MakeEcho(); }

    node::NodeContext m_node;
};

/** The desktop application's: the same context and factories; it has no process of its own
 *  to hand work to either. */
class VorlentQtInit : public VorlentdInit
{
};
} // namespace
} // namespace init

namespace interfaces {
std::unique_ptr<Init> MakeDaemonInit(int, char*[]) { return std::make_unique<init::VorlentdInit>(); }
std::unique_ptr<Init> MakeGuiInit(int, char*[]) { return std::make_unique<init::VorlentQtInit>(); }
} // namespace interfaces
