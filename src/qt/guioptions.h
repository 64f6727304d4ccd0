#ifndef VORLENT_QT_GUIOPTIONS_H
#define VORLENT_QT_GUIOPTIONS_H

#include <util/fs.h>

#include <map>
#include <optional>
#include <string>

class ArgsManager;

/** What the GUI takes from the arguments, read once by the executable after the configuration
 *  file and the settings are read (GuiOptionsFromArgs) and handed to the application, which
 *  hands each window and model what it needs; the GUI library reads no argument itself. Plain
 *  values, copied freely. The first-run chooser runs before these are final and has options
 *  of its own (IntroOptions). What the options dialog changes while the GUI runs it reads and
 *  writes through the node's settings. */
struct GuiOptions {
    //! Not -disablewallet.
    bool wallet_enabled{true};
    //! -min.
    bool start_minimized{false};
    //! -splash, and not -min.
    bool show_splash{true};
    //! -resetguisettings (from the configuration file too, unlike the chooser's).
    bool reset_settings{false};
    //! The data directory of the selected chain (settings.json, the GUI settings' backup, debug.log).
    fs::path data_dir;
    //! The blocks directory of the selected chain.
    fs::path blocks_dir;
    //! The configuration file's path, whether or not it exists.
    fs::path config_file;
    //! The settings file's path; none under -nosettings.
    std::optional<fs::path> settings_file;
    //! The option list -help prints.
    std::string options_help;
    /** Each node setting the options model shows, by bare name ("signer"), with the value the
     *  arguments give it at start-up. The command line's value is final (the node then ignores
     *  the stored setting); any other may change through the dialog, which writes it to the node. */
    std::map<std::string, std::string> node_settings;
};

GuiOptions GuiOptionsFromArgs(const ArgsManager& args);

#endif // VORLENT_QT_GUIOPTIONS_H
