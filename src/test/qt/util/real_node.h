#ifndef VORLENT_TEST_QT_UTIL_REAL_NODE_H
#define VORLENT_TEST_QT_UTIL_REAL_NODE_H

#include <common/args.h>
#include <interfaces/node.h>
#include <node/context.h>
#include <qt/guioptions.h>
#include <test/util/tempdir.h>
#include <util/fs.h>

#include <memory>
#include <string>
#include <vector>

namespace qt_test {

//! The options the GUI's option structs read, known to gArgs as the node's start-up makes them known.
void AddGuiReadOptions();
//! Every option the executable registers: the node's, then the GUI's own.
void AddStartOptions(ArgsManager& args);

/** The real node interface over a node context on regtest whose -datadir is a fresh
 *  directory: its settings operations write a real settings.json. The context's arguments
 *  are gArgs, read as start-up reads them (the command line, the directory's configuration
 *  file, which no test writes, and settings.json); extra_args are given as on the command line. It has the node's warnings, and
 *  with_banman the real ban manager on banlist.json, whose changes the node announces. The Qt store is cleared and named for the chain. */
class RealNode
{
public:
    explicit RealNode(const std::vector<std::string>& extra_args = {}, bool with_banman = false);
    ~RealNode();

    interfaces::Node& node() { return *m_node; }
    //! The GUI's options as start-up reads them from gArgs now.
    GuiOptions Options() const { return GuiOptionsFromArgs(gArgs); }
    //! The network-specific data directory (settings.json, banlist.json, the GUI backup).
    fs::path NetDir() const { return m_dir.path() / "regtest"; }
    //! The JSON text of a setting in settings.json as read back from the file; empty when absent.
    std::string Stored(const std::string& name) const;
    //! Every name=json; pair of settings.json, in name order.
    std::string StoredAll() const;

    node::NodeContext m_context;

private:
    test_util::TempDir m_dir;
    std::unique_ptr<interfaces::Node> m_node;
};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_REAL_NODE_H
