/*
 * Hands the caller's string back unchanged; the implementing class stays local, so `MakeEcho` is
 * the way to obtain one.
 */
#include <interfaces/echo.h>

#include <memory>
#include <string>

namespace interfaces {
namespace {
class EchoImpl : public Echo
{
public:
    std::string echo(const std::string& echo) override { return echo; }
};
} // namespace

std::unique_ptr<Echo> MakeEcho() { return std::make_unique<EchoImpl>(); }
} // namespace interfaces
