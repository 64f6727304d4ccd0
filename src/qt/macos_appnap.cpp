/*
 * Holds at most one activity token from the platform layer: disabling App Nap begins an activity
 * and enabling it ends that activity. The public class only forwards to the private implementation
 * that owns the token.
 */
#include <qt/macos_appnap.h>

#include <qt/platform/desktop.h>

#include <optional>

namespace {
// User-initiated activity that still lets the system sleep when idle and end the process
// suddenly or automatically.
constexpr uint64_t ACTIVITY_OPTIONS = 0xEF3FFF;
const char* const ACTIVITY_REASON = "Temporarily disable App Nap for vorlent-qt.";
} // namespace

class CAppNapInhibitor::CAppNapImpl
{
public:
    // Ends an activity still held, so an owner may drop the inhibitor without calling enableAppNap
    // first.
    ~CAppNapImpl() { enableAppNap(); }

    void disableAppNap()
    {
        // Overwriting a held token would lose the handle that EndActivity needs.
        if (activityToken) return;
        activityToken = platform::BeginActivity(ACTIVITY_OPTIONS, QString::fromLatin1(ACTIVITY_REASON));
    }

    void enableAppNap()
    {
        if (!activityToken) return;
        platform::EndActivity(*activityToken);
        activityToken.reset();
    }

private:
    std::optional<platform::ActivityToken> activityToken;
};

CAppNapInhibitor::CAppNapInhibitor() : impl(new CAppNapImpl()) {}

CAppNapInhibitor::~CAppNapInhibitor() = default;

void CAppNapInhibitor::disableAppNap()
{
    impl->disableAppNap();
}

void CAppNapInhibitor::enableAppNap()
{
    impl->enableAppNap();
}
