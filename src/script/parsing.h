#ifndef VORLENT_SCRIPT_PARSING_H
#define VORLENT_SCRIPT_PARSING_H

#include <span.h>

#include <string>

// Cursor helpers for the descriptor and miniscript parsers. They read from the front of a
// span into text the caller owns, compare bytes exactly (no case folding, no white space
// skipped), allocate nothing and never throw.
namespace script {

/** Consumes str from the front of sp when sp starts with it; otherwise sp is unchanged. */
bool Const(const std::string& str, Span<const char>& sp);

/**
 * When sp is exactly "str(...)" (by its first str.size() + 1 and its last character; the
 * inside is not checked for balance), narrows sp to the text between the parentheses.
 */
bool Func(const std::string& str, Span<const char>& sp);

/**
 * Cuts the leading expression off sp: everything up to the first ',', ')' or '}' outside
 * brackets. '(' and '{' share one nesting count. sp then starts at the stopping character.
 */
Span<const char> Expr(Span<const char>& sp);

} // namespace script

#endif // VORLENT_SCRIPT_PARSING_H
