/*
 * Ties deployments to their names: a table for version-bits deployments, read by position, and a
 * pair of conversions for buried ones that do not mirror each other, since CLTV prints as "vip65"
 * but is looked up as "cltv".
 */
#include <deploymentinfo.h>

#include <cassert>

// DeploymentName(DeploymentPos) indexes this table by the enum value, so the entries must stand in
// enum order.
const std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentInfo{
    VBDeploymentInfo{.name = "testdummy", .template_may_ignore = true},
    VBDeploymentInfo{.name = "taproot", .template_may_ignore = true},
};

std::string DeploymentName(Consensus::BuriedDeployment dep)
{
    assert(Consensus::ValidDeployment(dep));
    switch (dep) {
    case Consensus::DEPLOYMENT_HEIGHTINCB: return "vip34";
    case Consensus::DEPLOYMENT_CLTV: return "vip65";
    case Consensus::DEPLOYMENT_DERSIG: return "vip66";
    case Consensus::DEPLOYMENT_CSV: return "csv";
    case Consensus::DEPLOYMENT_SEGWIT: return "segwit";
    }
    return "";
}

std::optional<Consensus::BuriedDeployment> GetBuriedDeployment(std::string_view name)
{
    if (name == "segwit") return Consensus::DEPLOYMENT_SEGWIT;
    if (name == "vip34") return Consensus::DEPLOYMENT_HEIGHTINCB;
    if (name == "dersig") return Consensus::DEPLOYMENT_DERSIG;
    if (name == "cltv") return Consensus::DEPLOYMENT_CLTV;
    if (name == "csv") return Consensus::DEPLOYMENT_CSV;
    return std::nullopt;
}
