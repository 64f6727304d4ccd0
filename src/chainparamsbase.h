#ifndef VORLENT_CHAINPARAMSBASE_H
#define VORLENT_CHAINPARAMSBASE_H

#include <util/chaintype.h>

#include <cstdint>
#include <memory>
#include <string>

class ArgsManager;

/** What a chain needs before its full parameters: the name of its
 *  subdirectory of the data directory ("" for the data directory itself) and
 *  the default JSON-RPC port. */
class CBaseChainParams
{
public:
    CBaseChainParams(std::string data_dir, uint16_t rpc_port) : m_rpc_port(rpc_port), m_data_dir(std::move(data_dir)) {}

    const std::string& DataDir() const { return m_data_dir; }
    uint16_t RPCPort() const { return m_rpc_port; }

private:
    uint16_t m_rpc_port;
    std::string m_data_dir;
};

std::unique_ptr<CBaseChainParams> CreateBaseChainParams(ChainType chain);

/** The selected base parameters; selecting comes first. */
const CBaseChainParams& BaseParams();

/** Select the base parameters and the configuration section of chain on gArgs. */
void SelectBaseParams(ChainType chain);

/** Register the chain-selection and chain-tuning options. */
void SetupChainParamsBaseOptions(ArgsManager& argsman);

#endif // VORLENT_CHAINPARAMSBASE_H
