#ifndef VORLENT_NODE_NOUI_H
#define VORLENT_NODE_NOUI_H

// Console handlers of the UI signals, for a process without a GUI window (yet).

#include <string>

struct bilingual_str;

/** Logs the message (unless SECURE) and prints it to standard error; never answers yes. */
bool noui_ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style);
/** Shows the non-interactive message; a question is always declined. */
bool noui_ThreadSafeQuestion(const bilingual_str& interactive_message, const std::string& message,
                             const std::string& caption, unsigned int style);
void noui_InitMessage(const std::string& message);

#endif // VORLENT_NODE_NOUI_H
