#ifndef VORLENT_INTERFACES_ECHO_H
#define VORLENT_INTERFACES_ECHO_H

#include <memory>
#include <string>

namespace interfaces {
/** A trivial interface for checking that calls across a process boundary arrive. */
class Echo
{
public:
    virtual ~Echo() = default;
    virtual std::string echo(const std::string& echo) = 0;
};

std::unique_ptr<Echo> MakeEcho();
} // namespace interfaces

#endif // VORLENT_INTERFACES_ECHO_H
