// SPDX-License-Identifier: MIT
#include "cli/terminal.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
// Both definitions ask whether the C stream's file descriptor is a terminal; the Windows calls
// carry a leading underscore.
#define VARDELIN_ISATTY(stream) _isatty(_fileno(stream))
#else
#include <unistd.h>
#define VARDELIN_ISATTY(stream) isatty(fileno(stream))
#endif

namespace vardelin::cli {

bool stdinIsTerminal() { return VARDELIN_ISATTY(stdin); }
bool stderrIsTerminal() { return VARDELIN_ISATTY(stderr); }

} // namespace vardelin::cli
