#include <test/net/scripted_lookup.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Before any test: no name of a test may reach the system resolver.
    net_test::InstallScriptedLookup();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
