/*
 * Registers the node's logging options and turns their parsed values into the state of the
 * process-wide logger. The work comes in stages: the options are added before parsing, the
 * switches are copied into the logger, levels and categories are applied, and the log is then
 * opened and given its first lines. The logger that LogInstance returns is the state the stages
 * share. A bad level or category comes back as an error result for the caller to show, while a
 * failure to open the log goes out through the callbacks passed in.
 */
#include <init/common.h>

#include <clientversion.h>
#include <common/args.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/string.h>
#include <util/time.h>
#include <util/translation.h>

#include <string>
#include <vector>

namespace init {
namespace {
// A relative name, so SetLoggingOptions resolves it through AbsPathForConfigVal in the same way as
// a relative path from the user.
constexpr const char* DEFAULT_DEBUGLOGFILE = "debug.log";
constexpr bool DEFAULT_LOGIPS = false;
constexpr bool DEFAULT_LOGTIMESTAMPS = true;
constexpr bool DEFAULT_LOGTHREADNAMES = false;
constexpr bool DEFAULT_LOGSOURCELOCATIONS = false;
constexpr bool DEFAULT_LOGTIMEMICROS = false;
constexpr bool DEFAULT_LOGLEVELALWAYS = false;
} // namespace

// The defaults printed in the help are the constants SetLoggingOptions falls back on, so text and
// behaviour change together. The lists of categories and levels are asked of the logger during
// registration, hence a new category shows up in the help without an edit here.
void AddLoggingArgs(ArgsManager& argsman)
{
    argsman.AddArg("-debuglogfile=<file>",
                   strprintf("Specify location of debug log file (default: %s). Relative paths will be prefixed by a "
                             "net-specific datadir location. Pass -nodebuglogfile to disable writing the log to a file.",
                             DEFAULT_DEBUGLOGFILE),
                   ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
    argsman.AddArg("-debug=<category>",
                   "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If "
                   "<category> is not supplied or if <category> is 1 or \"all\", output all debug logging. If "
                   "<category> is 0 or \"none\", any other categories are ignored. Other valid values for <category> "
                   "are: " +
                       LogInstance().LogCategoriesString() +
                       ". This option can be specified multiple times to output multiple categories.",
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_OPTIONS);
    argsman.AddArg("-debugexclude=<category>",
                   "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to output "
                   "debug and trace logging for all categories except the specified category. This option can be "
                   "specified multiple times to exclude multiple categories. This takes priority over \"-debug\"",
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_OPTIONS);
    argsman.AddArg("-logips", strprintf("Include IP addresses in debug output (default: %u)", DEFAULT_LOGIPS),
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_OPTIONS);
    // Negation is barred and a value required, because SetLoggingLevel reads each value as a level
    // or a category and level pair and has no meaning for a bare or negated option.
    argsman.AddArg(
        "-loglevel=<level>|<category>:<level>",
        strprintf("Set the global or per-category severity level for logging categories enabled with the -debug "
                  "configuration option or the logging RPC. Possible values are %s (default=%s). The following levels "
                  "are always logged: error, warning, info. If <category>:<level> is supplied, the setting will "
                  "override the global one and may be specified multiple times to set multiple category-specific "
                  "levels. <category> can be: %s.",
                  LogInstance().LogLevelsString(), VLLog::Logger::LogLevelToStr(VLLog::Level::Debug),
                  LogInstance().LogCategoriesString()),
        ArgsManager::NO_NEGATION | ArgsManager::VALUE_REQUIRED | ArgsManager::DEBUG_HELP_ONLY,
        OptionsCategory::DEBUG_OPTIONS);
    argsman.AddArg("-logtimestamps",
                   strprintf("Prepend debug output with timestamp (default: %u)", DEFAULT_LOGTIMESTAMPS),
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_OPTIONS);
    argsman.AddArg("-logthreadnames",
                   strprintf("Prepend debug output with name of the originating thread (default: %u)",
                             DEFAULT_LOGTHREADNAMES),
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_OPTIONS);
    argsman.AddArg("-logsourcelocations",
                   strprintf("Prepend debug output with name of the originating source location (source file, line "
                             "number and function name) (default: %u)",
                             DEFAULT_LOGSOURCELOCATIONS),
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_OPTIONS);
    argsman.AddArg("-logtimemicros",
                   strprintf("Add microsecond precision to debug timestamps (default: %u)", DEFAULT_LOGTIMEMICROS),
                   ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, OptionsCategory::DEBUG_OPTIONS);
    argsman.AddArg("-loglevelalways",
                   strprintf("Always prepend a category and level (default: %u)", DEFAULT_LOGLEVELALWAYS),
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_OPTIONS);
    // The default of this option and that of -shrinkdebugfile depend on other settings, so both
    // are written out by hand in the text and have to be kept in step with SetLoggingOptions and
    // StartLogging.
    argsman.AddArg("-printtoconsole",
                   "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set "
                   "-nodebuglogfile)",
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_OPTIONS);
    argsman.AddArg("-shrinkdebugfile", "Shrink debug.log file on client startup (default: 1 when no -debug)",
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_OPTIONS);
}

// Copies the switches into the logger's fields and into fLogIPs and opens nothing. StartLogging
// reads the file switch and the path afterwards, so this has to run before it.
void SetLoggingOptions(const ArgsManager& args)
{
    VLLog::Logger& logger = LogInstance();
    // With -nodebuglogfile the path below is still worked out, but StartLogging then skips the
    // shrinking of the file.
    logger.m_file_output = !args.IsArgNegated("-debuglogfile");
    logger.m_file_path = AbsPathForConfigVal(args, args.GetPathArg("-debuglogfile", DEFAULT_DEBUGLOGFILE));
    // The default depends on -daemon: with neither option given the console is on, -daemon alone
    // turns it off, and an explicit -printtoconsole=1 wins over -daemon.
    logger.m_console_output = args.GetBoolArg("-printtoconsole", !args.GetBoolArg("-daemon", false));
    logger.m_timestamps = args.GetBoolArg("-logtimestamps", DEFAULT_LOGTIMESTAMPS);
    logger.m_timestamp_micros = args.GetBoolArg("-logtimemicros", DEFAULT_LOGTIMEMICROS);
    logger.m_thread_names = args.GetBoolArg("-logthreadnames", DEFAULT_LOGTHREADNAMES);
    logger.m_source_locations = args.GetBoolArg("-logsourcelocations", DEFAULT_LOGSOURCELOCATIONS);
    logger.m_level_always = args.GetBoolArg("-loglevelalways", DEFAULT_LOGLEVELALWAYS);
    fLogIPs = args.GetBoolArg("-logips", DEFAULT_LOGIPS);
}

// Applies the values in the order given and stops at the first bad one; those before it stay in
// force. Without the option the logger keeps its own level.
util::Result<void> SetLoggingLevel(const ArgsManager& args)
{
    if (!args.IsArgSet("-loglevel")) return {};
    // A value such as debug has no colon and sets the global level. In net:trace the colon at
    // index 3 is found, so the value is split into a category and its level. A value like
    // net:debug:x gives three parts and is refused.
    for (const std::string& level_str : args.GetArgs("-loglevel")) {
        // A ':' within the first three characters cannot end a category name.
        if (level_str.find_first_of(':', 3) == std::string::npos) {
            if (!LogInstance().SetLogLevel(level_str)) {
                return util::Error{tinyformat::format(TranslatedText("Unsupported global logging level %s=%s. Valid values: %s."),
                                                      "-loglevel", level_str, LogInstance().LogLevelsString())};
            }
        } else {
            const std::vector<std::string> toks = SplitString(level_str, ':');
            if (!(toks.size() == 2 && LogInstance().SetCategoryLogLevel(toks[0], toks[1]))) {
                return util::Error{tinyformat::format(
                    TranslatedText("Unsupported category-specific logging level %1$s=%2$s. Expected "
                                   "%1$s=<category>:<loglevel>. Valid categories: %3$s. Valid loglevels: %4$s."),
                    "-loglevel", level_str, LogInstance().LogCategoriesString(), LogInstance().LogLevelsString())};
            }
        }
    }
    return {};
}

// Switches categories on first and off second, which is what gives -debugexclude its priority:
// -debug=1 with -debugexclude=net leaves net off. With -debug=net and -debug=0 together the first
// loop is skipped and nothing is switched on.
util::Result<void> SetLoggingCategories(const ArgsManager& args)
{
    if (args.IsArgSet("-debug")) {
        const std::vector<std::string> categories = args.GetArgs("-debug");
        // "0" or "none" anywhere cancels the whole list.
        if (std::none_of(categories.begin(), categories.end(),
                         [](const std::string& cat) { return cat == "0" || cat == "none"; })) {
            for (const std::string& cat : categories) {
                if (!LogInstance().EnableCategory(cat)) {
                    return util::Error{
                        tinyformat::format(TranslatedText("Unsupported logging category %s=%s."), "-debug", cat)};
                }
            }
        }
    }
    // Runs whether or not -debug was given, so a misspelt category is refused in either case.
    for (const std::string& cat : args.GetArgs("-debugexclude")) {
        if (!LogInstance().DisableCategory(cat)) {
            return util::Error{
                tinyformat::format(TranslatedText("Unsupported logging category %s=%s."), "-debugexclude", cat)};
        }
    }
    return {};
}

// Needs SetLoggingOptions to have run. It may shrink the old file, opens the log, and then writes
// the directories, the config file and the arguments, so that a log read on its own tells how the
// run was set up.
bool StartLogging(const ArgsManager& args, const InitReports& reports)
{
    VLLog::Logger& logger = LogInstance();
    // Shrinking comes before the file is opened for this run and is skipped when nothing goes to a
    // file. Unless the user decides, the logger says whether to shrink.
    if (logger.m_file_output && args.GetBoolArg("-shrinkdebugfile", logger.DefaultShrinkDebugFile())) {
        logger.ShrinkDebugFile();
    }
    std::string refusal;
    if (!logger.StartLogging(&refusal)) {
        reports.error(Untranslated(strprintf("Could not open debug log file %s", fs::PathToString(logger.m_file_path)) +
                                   (refusal.empty() ? std::string{} : ": -debuglogfile: " + refusal)));
        return false;
    }

    // When the lines carry no timestamps, this one line still tells when the run began.
    if (!logger.m_timestamps) LogMessage(VLLog::Level::Info, "Startup time: %s\n", FormatISO8601DateTime(GetTime()));
    LogMessage(VLLog::Level::Info, "Default data directory %s\n", fs::PathToString(GetDefaultDataDir()));
    LogMessage(VLLog::Level::Info, "Using data directory %s\n", fs::PathToString(args.GetDataDir(true)));

    const fs::path config_file_path = args.GetConfigFilePath();
    // A missing config file is normal at the default place and is just logged. If the user named
    // one with -conf, its absence is shown as a warning, since settings they count on are not in
    // force.
    if (fs::exists(config_file_path)) {
        LogMessage(VLLog::Level::Info, "Config file: %s\n", fs::PathToString(config_file_path));
    } else if (args.IsArgSet("-conf")) {
        reports.warning(tinyformat::format(TranslatedText("The specified config file %s does not exist"),
                                           fs::PathToString(config_file_path)));
    } else {
        LogMessage(VLLog::Level::Info, "Config file: %s (not found, skipping)\n", fs::PathToString(config_file_path));
    }

    args.LogArgs();
    return true;
}

void LogPackageVersion()
{
    LogMessage(VLLog::Level::Info, "Vorlent-Kiv Zuve (VKIV) version %s\n", FormatFullVersion() + " (release build)");
}
} // namespace init
