#include <deploymentinfo.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {
TEST(DeploymentInfo, Names)
{
    struct Case {
        Consensus::BuriedDeployment dep;
        std::string printed;
    };
    const std::vector<Case> printed{
        {Consensus::DEPLOYMENT_HEIGHTINCB, "vip34"}, {Consensus::DEPLOYMENT_CLTV, "vip65"},
        {Consensus::DEPLOYMENT_DERSIG, "vip66"},     {Consensus::DEPLOYMENT_CSV, "csv"},
        {Consensus::DEPLOYMENT_SEGWIT, "segwit"},
    };
    for (const Case& c : printed) EXPECT_EQ(DeploymentName(c.dep), c.printed);

    struct Lookup {
        std::string name;
        std::optional<Consensus::BuriedDeployment> dep;
    };
    const std::vector<Lookup> lookups{
        {"vip34", Consensus::DEPLOYMENT_HEIGHTINCB}, {"cltv", Consensus::DEPLOYMENT_CLTV},
        {"dersig", Consensus::DEPLOYMENT_DERSIG},    {"csv", Consensus::DEPLOYMENT_CSV},
        {"segwit", Consensus::DEPLOYMENT_SEGWIT},    {"vip65", std::nullopt},
        {"vip66", std::nullopt},                     {"Segwit", std::nullopt},
        {"taproot", std::nullopt},                   {"", std::nullopt},
    };
    for (const Lookup& l : lookups) EXPECT_EQ(GetBuriedDeployment(l.name), l.dep) << l.name;

    EXPECT_EQ(DeploymentName(Consensus::DEPLOYMENT_TESTDUMMY), "testdummy");
    EXPECT_EQ(DeploymentName(Consensus::DEPLOYMENT_TAPROOT), "taproot");
    EXPECT_TRUE(VersionBitsDeploymentInfo[Consensus::DEPLOYMENT_TAPROOT].template_may_ignore);
}

TEST(DeploymentInfoDeathTest, InvalidBuriedDeployment)
{
    EXPECT_DEATH(DeploymentName(static_cast<Consensus::BuriedDeployment>(Consensus::DEPLOYMENT_SEGWIT + 1)), "");
}
} // namespace
