/*
 * Gathers the start options the GUI needs from the parsed arguments into one plain struct.
 */
#include <qt/guioptions.h>

#include <common/args.h>
#include <qt/optionsmodel.h>

GuiOptions GuiOptionsFromArgs(const ArgsManager& args)
{
    GuiOptions options;
    options.wallet_enabled = !args.GetBoolArg("-disablewallet", false);
    options.start_minimized = args.GetBoolArg("-min", false);
    // Uses start_minimized, so that must be set first: -min suppresses the splash even with
    // -splash=1.
    options.show_splash = args.GetBoolArg("-splash", true) && !options.start_minimized;
    options.reset_settings = args.GetBoolArg("-resetguisettings", false);
    options.data_dir = args.GetDataDir(/*net_specific=*/true);
    options.blocks_dir = args.GetBlocksDirPath();
    options.config_file = args.GetConfigFilePath();
    if (fs::path settings; args.GetSettingsPath(&settings)) options.settings_file = settings;
    options.options_help = args.GetHelpMessage();
    for (const std::string& name : OptionsModel::NodeSettingNames()) {
        // Every listed name gets an entry; one not given holds an empty string.
        options.node_settings[name] = args.GetArg("-" + name, "");
    }
    return options;
}
