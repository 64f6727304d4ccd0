#!/usr/bin/env python3
"""Refuses includes that reach up the layers, and log lines whose level belies their words.

The layer table is src/CMakeLists.txt: every vk_layer_library, vk_layer_place,
vk_test_binary and vk_fuzz_binary call there names a LAYER and the DIRS and FILES it holds. Every
source file under src/ must be placed by that table (a FILES entry places the
files of its name, any extension, and wins over a directory; the longest directory
wins among directories), and may include only headers of its own layer or lower.

A log call of the system (LogMessage, LogCategoryMessage; tests aside) at Info level whose format
text says warning, error or failure (also "failed", "fails", "fail"; any case; a count such as
"%i succeeded, %i failed" aside, but not a value such as "port %i failed"), or "unable",
"cannot", "can't", "could not", "couldn't" or "corrupted", is a fault: such a line is logged at
the level it means, Warning or Error.

The GUI (src/qt) reaches the node and the wallet only through the in-process interfaces:
besides its own headers it includes only layers 0 to 3, src/interfaces/, the headers those
interfaces include themselves (the value types they name), and GUI_NAMED, the few headers of
values those types carry or the GUI must judge by the node's own rule. It reads no argument of
the process itself: the executable's entry reads them once into the GUI's option structs, so the
library never names the global argument manager.

Usage: check-layers.py [ROOT]   (ROOT: the source tree, by default this script's ../)
Prints one line per fault, file:line first; exit status 1 when there is any.
"""
import os
import re
import sys

CALL = re.compile(r"^\s*(vk_layer_library|vk_layer_place|vk_test_binary|vk_fuzz_binary)\s*\(", re.M)
KEYWORDS = {"LAYER", "DIRS", "FILES", "DEPS", "EXCLUDE", "THREAD_TESTS", "OWN_MAIN", "SHARED_PROCESS", "ENVIRONMENT"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCE = (".h", ".hpp", ".cpp", ".c", ".ipp")
GLOBAL_ARGS = re.compile(r"\bgArgs\b")
LOG_CALL = re.compile(r"\b(LogMessage|LogCategoryMessage|WalletLogPrintf)\s*\(")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
# A word that states a warning or a failure.
LEVEL_WORD = re.compile(r"\b(warning|error|fail(?:ed|ure|s)?|unable|cannot|can't|could not|couldn't|corrupted)\b", re.I)
# A number just before the word that starts the text or follows a punctuation mark counts what
# failed ("%i succeeded, %i failed") and states nothing; after a word it is that word's value
# ("port %i failed").
COUNT_BEFORE = re.compile(r"(?:^|[^\w\s]\s*)%[diu] $")
GUI_DIR = "qt"
# The GUI library's layer; the desktop executable's entry in GUI_DIR sits above it and composes
# the node's start-up with the GUI, as the daemon's entry composes the node.
GUI_LAYER = 9
# Connection kinds and service flags of the peer statistics, and the dust rule of outputs; the
# timer provider the node interface takes, and the console's conversion of typed arguments; the
# wallet's plain values the wallet interface takes (coin control, recipient, fee rate); the
# node's analysis of a PSVT, which the GUI shows by the node's own rule.
GUI_NAMED = {"node/connection_types.h", "protocol.h", "policy/policy.h", "rpc/server.h", "rpc/client.h",
             "wallet/coincontrol.h", "wallet/recipient.h", "policy/feerate.h", "node/psvt.h"}


def call_words(text, pos):
    """The arguments of the call opened just before pos, up to its closing parenthesis;
    quoted arguments are one word and may hold parentheses."""
    words, word, quoted = [], "", False
    while pos < len(text):
        c = text[pos]
        pos += 1
        if quoted:
            if c == "\\":
                word += c + text[pos : pos + 1]
                pos += 1
            elif c == '"':
                quoted = False
            else:
                word += c
        elif c == '"':
            quoted = True
        elif c == ")" or c.isspace():
            if word:
                words.append(word)
                word = ""
            if c == ")":
                return words
        else:
            word += c
    raise SystemExit("src/CMakeLists.txt: a layer call is not closed")


def read_table(cmake_text):
    """Returns (files, dirs): stem -> layer and directory -> layer."""
    files, dirs = {}, {}
    text = re.sub(r"#[^\n]*", "", cmake_text)
    for m in CALL.finditer(text):
        words = call_words(text, m.end())
        layer, key = None, None
        args = {"DIRS": [], "FILES": []}
        for w in words[1:] if m.group(1) != "vk_layer_place" else words:
            if w in KEYWORDS:
                key = w
            elif key == "LAYER":
                layer = int(w)
            elif key in args:
                args[key].append(w)
        if layer is None:
            raise SystemExit(f"src/CMakeLists.txt: {m.group(1)} call without LAYER: {words[:1]}")
        for d in args["DIRS"]:
            dirs[d.rstrip("/")] = layer
        for f in args["FILES"]:
            files[os.path.splitext(f)[0]] = layer
    return files, dirs


def layer_of(rel, files, dirs):
    stem = os.path.splitext(rel)[0]
    if stem in files:
        return files[stem]
    best = None
    for d, layer in dirs.items():
        if rel.startswith(d + "/") and (best is None or len(d) > len(best[0])):
            best = (d, layer)
    return best[1] if best else None


def call_args(text, pos):
    """The top-level arguments of the call opened just before pos, as source text."""
    args, depth, start, i, quoted = [], 0, pos, pos, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append(text[start:i])
                return args
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i])
            start = i + 1
        i += 1
    return args


def log_level_faults(rel, text):
    """Info-level log calls whose text says warning, error, failure, or that something could not be done."""
    faults = []
    for m in LOG_CALL.finditer(text):
        if text[: m.start()].rstrip().endswith("#define"):
            continue
        # A line kept at Info on purpose says why in a comment just above it.
        line_start = text.rfind("\n", 0, m.start())
        previous = text[text.rfind("\n", 0, max(line_start, 0)) + 1 : max(line_start, 0)]
        if "// Info level:" in previous:
            continue
        args = call_args(text, m.end())
        if m.group(1) == "WalletLogPrintf":
            # The wallet's logger takes its level first, and logs at Info without one.
            if not args or "Level::" in args[0] and not args[0].strip().endswith("Level::Info"):
                continue
            fmt = args[1] if "Level::" in args[0] else args[0]
        else:
            level_at = 0 if m.group(1) == "LogMessage" else 1
            if len(args) < level_at + 2 or not args[level_at].strip().endswith("Level::Info"):
                continue
            fmt = args[level_at + 1]
        fmt_text = "".join(STRING.findall(fmt))
        words = next((w for w in LEVEL_WORD.finditer(fmt_text) if not COUNT_BEFORE.search(fmt_text[: w.start()])), None)
        if words:
            line = text.count("\n", 0, m.start()) + 1
            faults.append(f"src/{rel}:{line}: an Info-level log line says \"{words.group(1)}\"; log it at Warning or Error")
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        files, dirs = read_table(f.read())
    faults = []
    gui_allowed = set(GUI_NAMED)
    iface_dir = os.path.join(src, "interfaces")
    for name in sorted(os.listdir(iface_dir)) if os.path.isdir(iface_dir) else []:
        if name.endswith(".h"):
            with open(os.path.join(iface_dir, name), encoding="utf-8", errors="replace") as f:
                gui_allowed.update(m.group(2) for m in INCLUDE.finditer(f.read()) if m.group(1) == "<")
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            own = layer_of(rel, files, dirs)
            if own is None:
                faults.append(f"src/{rel}: not placed in any layer of src/CMakeLists.txt")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            if not rel.startswith("test/"):
                faults.extend(log_level_faults(rel, text))
            if rel.startswith(GUI_DIR + "/") and own == GUI_LAYER:
                for m in GLOBAL_ARGS.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    faults.append(f"src/{rel}:{line}: the GUI reads the global gArgs; take the value from its options")
            for m in INCLUDE.finditer(text):
                target = m.group(2)
                if m.group(1) == '"' and os.path.exists(os.path.join(dirpath, target)):
                    target = os.path.relpath(os.path.normpath(os.path.join(dirpath, target)), src)
                elif not os.path.exists(os.path.join(src, target)):
                    continue  # a system or library header
                theirs = layer_of(target, files, dirs)
                line = text.count("\n", 0, m.start()) + 1
                if theirs is None:
                    faults.append(f"src/{rel}:{line}: includes {target}, which no layer places")
                elif theirs > own:
                    faults.append(f"src/{rel}:{line}: layer {own} includes {target} of layer {theirs}")
                elif (rel.startswith(GUI_DIR + "/") and own == GUI_LAYER and theirs > 3 and not target.startswith(GUI_DIR + "/")
                      and not target.startswith("interfaces/") and target not in gui_allowed):
                    faults.append(f"src/{rel}:{line}: the GUI includes {target} of layer {theirs}, "
                                  "not reached through interfaces/")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
