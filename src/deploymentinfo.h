#ifndef VORLENT_DEPLOYMENTINFO_H
#define VORLENT_DEPLOYMENTINFO_H

#include <consensus/params.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

struct VBDeploymentInfo {
    const char* const name;
    /** When false, block templates put '!' before the rule's name. */
    const bool template_may_ignore;
};

extern const std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentInfo;

/** The printed name of a buried deployment ("vip34", "vip65", "vip66", "csv", "segwit"). */
std::string DeploymentName(Consensus::BuriedDeployment dep);

inline std::string DeploymentName(Consensus::DeploymentPos pos)
{
    return VersionBitsDeploymentInfo[pos].name;
}

/** The buried deployment a name stands for, exact and case-sensitive; the
 *  accepted names are "vip34", "cltv", "dersig", "csv" and "segwit". */
std::optional<Consensus::BuriedDeployment> GetBuriedDeployment(std::string_view name);

#endif // VORLENT_DEPLOYMENTINFO_H
